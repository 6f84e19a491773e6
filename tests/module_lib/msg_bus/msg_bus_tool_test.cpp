/*
 * Tests the message-bus byte-order and checksum helpers against memory layouts and fixed vectors,
 * independent of host endianness. mbu_htons and mbu_ntohs are compared with values built from
 * bytes in memory order. mbu_cal_checksum must return a one's-complement sum folded to 16 bits,
 * and it can be continued across calls by passing the earlier sum as its third argument.
 * mbu_wrapsum turns that sum into a stored checksum whose high byte comes first in memory, so
 * writing it into a header makes the whole header sum to 0xFFFF.
 */
#include "msg_bus/msg_bus_tool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies the two bytes into a uint16 in memory order, so the value depends on the host:
// from_memory(0x12, 0x34) is 0x3412 on a little-endian host and 0x1234 on a big-endian one, and
// the checks stay host-independent.
uint16_t from_memory(uint8_t first, uint8_t second) {
    const uint8_t bytes[2] = {first, second};
    uint16_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

TEST(MsgBusTool, HtonsReadsMemoryOrderAsBigEndianBothWays) {
    EXPECT_EQ(mbu_htons(from_memory(0x12, 0x34)), 0x1234);
    EXPECT_EQ(mbu_ntohs(from_memory(0xAB, 0x01)), 0xAB01);
    // Converting a host value gives the bytes high first in memory.
    const uint16_t wire = mbu_htons(0xBEEF);
    EXPECT_EQ(wire, from_memory(0xBE, 0xEF));
    EXPECT_EQ(mbu_ntohs(wire), 0xBEEF);
}

struct ChecksumCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t checksum;  // complement of the one's-complement sum
};

// Worked cases: a single 0x01 is padded as the word 0x0100, whose complement is 0xFEFF. 0x12 0x34
// 0x56 sums 0x1234 + 0x5600 = 0x6834, giving 0x97CB. Empty input sums to 0, giving 0xFFFF. Two
// 0xFFFF words give 0x1FFFE, which folds to 0xFFFF and complements to 0.
TEST(MsgBusTool, ChecksumVectors) {
    const ChecksumCase cases[] = {
        // RFC 1071's worked example.
        {"rfc1071", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
        // The textbook IPv4 header, its checksum field zero.
        {"ipv4 header",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8,
          0x00, 0xC7},
         0xB861},
        {"odd single byte is a high byte", {0x01}, 0xFEFF},
        {"odd length", {0x12, 0x34, 0x56}, 0x97CB},
        {"odd rfc1071", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6}, 0x2304},
        {"empty", {}, 0xFFFF},
        {"all ones sums to ffff, sent as zero", {0xFF, 0xFF, 0xFF, 0xFF}, 0x0000},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t sum = mbu_cal_checksum(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0);
        EXPECT_LE(sum, 0xFFFFu);
        EXPECT_EQ(static_cast<uint16_t>(~sum), c.checksum);
        // Stored as a host uint16, the wrapped sum puts the high byte first.
        const uint16_t stored = mbu_wrapsum(sum);
        uint8_t mem[2];
        memcpy(mem, &stored, sizeof mem);
        // Comparing memory bytes rather than the uint16 checks the stored order on any host.
        EXPECT_EQ(mem[0], c.checksum >> 8);
        EXPECT_EQ(mem[1], c.checksum & 0xFF);
    }
}

// Only even split points are used, because an odd split would pair bytes differently in the second
// call. The split at 300 leaves the single trailing byte for the continuation.
TEST(MsgBusTool, ContinuingAtEvenSplitsEqualsOnePass) {
    std::vector<uint8_t> data(301);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint32_t whole = mbu_cal_checksum(data.data(), 301, 0);
    for (uint32_t split : {0u, 2u, 20u, 300u}) {
        const uint32_t first = mbu_cal_checksum(data.data(), split, 0);
        EXPECT_EQ(mbu_cal_checksum(data.data() + split, 301 - split, first), whole) << split;
    }
}

TEST(MsgBusTool, CarriesFoldBackIntoTheSum) {
    // 0xFFFF + 0x0001 is 0x0001 in one's complement arithmetic, not 0x10000.
    const std::vector<uint8_t> data = {0xFF, 0xFF, 0x00, 0x01};
    EXPECT_EQ(mbu_cal_checksum(data.data(), 4, 0), 0x0001u);
    // A long run of large words never leaves 16 bits.
    std::vector<uint8_t> big(1000, 0xFE);
    EXPECT_LE(mbu_cal_checksum(big.data(), 1000, 0xFFFF), 0xFFFFu);
}

TEST(MsgBusTool, InsertedChecksumMakesTheBufferSumToAllOnes) {
    std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    const uint16_t stored = mbu_wrapsum(mbu_cal_checksum(header.data(), 20, 0));
    // The checksum goes into bytes 10-11, where the field was zero while summing. A sum plus its
    // own complement is 0xFFFF, so re-summing the filled header must give 0xFFFF.
    memcpy(&header[10], &stored, sizeof stored);
    EXPECT_EQ(header[10], 0xB8);
    EXPECT_EQ(header[11], 0x61);
    EXPECT_EQ(mbu_cal_checksum(header.data(), 20, 0), 0xFFFFu);
}

}  // namespace
