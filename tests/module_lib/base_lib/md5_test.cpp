/*
 * Tests the MD5 routines against known digests. The same input is fed in many different chunk
 * sizes so that buffering across the 64-byte block edges is exercised. digest_in_chunks is the
 * only driver: it runs init, a sequence of updates and final, then formats the result as hex. The
 * reference inputs are generated deterministically by reference_data from an mt19937 seeded with
 * the input size.
 */
#include "base_lib/md5.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Produces two lowercase hex characters per byte, 32 characters for the 16-byte digest.
std::string to_hex(const unsigned char* digest) {
    std::string out;
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

std::string digest_in_chunks(const std::vector<unsigned char>& data, const std::vector<unsigned int>& chunks) {
    MD5_CTX ctx;
    memset(&ctx, 0xA5, sizeof ctx);  // init must not rely on a zeroed record
    mMD5Init(&ctx);
    size_t pos = 0;
    size_t k = 0;
    // Empty input skips the loop entirely, so final runs straight after init. That is how the ""
    // case gets its digest.
    while (pos < data.size()) {
        // An empty chunk list means a single update with everything. Otherwise the chunk sizes are
        // cycled, and the last piece is clamped to what remains. For example, 200 bytes with {64}
        // are fed as 64, 64, 64 and 8.
        unsigned int n = chunks.empty() ? static_cast<unsigned int>(data.size()) : chunks[k++ % chunks.size()];
        if (n > data.size() - pos) n = static_cast<unsigned int>(data.size() - pos);
        mMD5Update(&ctx, data.data() + pos, n);
        pos += n;
    }
    unsigned char digest[16];
    mMD5Final(&ctx, digest);
    return to_hex(digest);
}

std::vector<unsigned char> bytes_of(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// The byte stream the reference digests below were computed over (md5sum of the same bytes).
std::vector<unsigned char> reference_data(unsigned size) {
    std::mt19937 gen(size);
    std::vector<unsigned char> data(size);
    // Each byte is taken from the top 8 bits of one 32-bit draw.
    for (auto& c : data) c = static_cast<unsigned char>(gen() >> 24);
    return data;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_in_chunks(bytes_of(c.input), {}), c.digest) << '"' << c.input << '"';
    }
}

// The sizes sit on padding edges. At 55 bytes, the 0x80 pad byte and the 8-byte length still fit
// in one block (55 + 1 + 8 = 64). At 56 bytes they need a second block, and the same happens again
// at 119 and 120.
TEST(Md5, RandomDataInRandomChunksMatchesReference) {
    struct Case {
        unsigned size;
        const char* digest;
    } cases[] = {
        {1, "363b122c528f54df4a0446b6bab05515"},      {55, "2c853f893d852e91e89cf358750d991b"},
        {56, "70b987eaef81899e8c5197729cc65d9a"},     {63, "dab7bf9c017cb71a1005ffa6b0841f43"},
        {64, "8470ba9df68809b7b1b84f535d49080b"},     {65, "1801cab571b17be3bd36542e5ac42b7e"},
        {119, "133c1aabf239673dd734c3b56f8c1e43"},    {120, "1e4968d28bf5fbda2851a4e10a0bc5fb"},
        {127, "b9082f23a41c077e51be3734c545a9d4"},    {128, "fede53fcdf12c88ecedc66e8223c9414"},
        {1000, "9ca17c91e1001700b7bd8513b9bb759e"},   {4096, "90679252ab7dbafe539a50a641103b18"},
        {65537, "6e37eba45e32e3020459379cb453c79f"},  {1000003, "ab9e3af5bbcc207ae025accc64dd2a77"},
    };
    // The fixed seed makes the chunk sequences reproducible. The generator is shared across cases,
    // so each case gets different chunk sizes.
    std::mt19937 chunk_gen(20240301);
    for (const auto& c : cases) {
        std::vector<unsigned char> data = reference_data(c.size);
        EXPECT_EQ(digest_in_chunks(data, {}), c.digest) << "one update, size " << c.size;
        for (int round = 0; round < 4; ++round) {
            // Chunk sizes from 0 to 200 bytes, so block edges fall everywhere.
            std::vector<unsigned int> chunks(37);
            for (auto& n : chunks) n = chunk_gen() % 201;
            chunks.push_back(1);  // guarantees progress even if every draw was 0
            EXPECT_EQ(digest_in_chunks(data, chunks), c.digest) << "size " << c.size << " round " << round;
        }
    }
}

TEST(Md5, FixedChunkSizesGiveTheSameDigest) {
    std::vector<unsigned char> data = reference_data(200);
    std::string whole = digest_in_chunks(data, {});
    // The sizes 1, 63, 64 and 72 are below, just below, exactly at, and beyond one block.
    for (unsigned int n : {1u, 63u, 64u, 72u}) EXPECT_EQ(digest_in_chunks(data, {n}), whole) << n;
}

TEST(Md5, FinalTakesAtLeastOneMillisecond) {
    MD5_CTX ctx;
    mMD5Init(&ctx);
    unsigned char digest[16];
    auto start = std::chrono::steady_clock::now();
    // The test asserts that final on an empty context takes at least one millisecond of
    // steady_clock time.
    mMD5Final(&ctx, digest);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
}

}  // namespace
