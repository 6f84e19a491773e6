/*
 * Computes MD5 digests in steps. mMD5Init loads the starting state, and mMD5Update buffers bytes
 * in the context and runs MD5Transform on each full 64-byte block. mMD5Final pads the message,
 * appends its bit length and writes the 16-byte little-endian digest. The context holds a 64-bit
 * bit count, low word in count[0] and high word in count[1], which also gives how many bytes wait
 * in buffer. Call Init, then any number of Updates, then Final; Final leaves the context padded,
 * so reuse needs a new Init.
 */
#include "base_lib/md5.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// 0x80 followed by zeros: the single 1 bit that starts MD5 padding.
const uint8_t PADDING[64] = {0x80};

// Every shift amount used is between 4 and 23, so neither side ever shifts by 32.
inline uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Takes bits of y where x is 1 and bits of z where x is 0. md5_g does the same with z as the
// selector.
inline uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step: a = b + ((a + f(b, c, d) + x + ac) <<< s).
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void md5_step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a += F(b, c, d) + x + ac;
    a = rotate_left(a, s) + b;
}

// Writes each 32-bit word as four bytes, lowest byte first. len is a byte count and is walked in
// steps of four.
void MD5Encode(unsigned char* output, const unsigned int* input, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

void MD5Decode(unsigned int* output, const unsigned char* input, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
        output[i] = static_cast<unsigned int>(input[j]) | (static_cast<unsigned int>(input[j + 1]) << 8) |
                    (static_cast<unsigned int>(input[j + 2]) << 16) | (static_cast<unsigned int>(input[j + 3]) << 24);
    }
}

// Runs the 64 steps over one block and then adds the result into state.
void MD5Transform(unsigned int* state, const unsigned char* block) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    unsigned int x[16];
    MD5Decode(x, block, 64);

    // Round 1
    md5_step<md5_f>(a, b, c, d, x[0], 7, 0xd76aa478);
    // Each step shifts the register roles from a, b, c, d to d, a, b, c, so every four steps
    // update each register once.
    md5_step<md5_f>(d, a, b, c, x[1], 12, 0xe8c7b756);
    md5_step<md5_f>(c, d, a, b, x[2], 17, 0x242070db);
    md5_step<md5_f>(b, c, d, a, x[3], 22, 0xc1bdceee);
    md5_step<md5_f>(a, b, c, d, x[4], 7, 0xf57c0faf);
    md5_step<md5_f>(d, a, b, c, x[5], 12, 0x4787c62a);
    md5_step<md5_f>(c, d, a, b, x[6], 17, 0xa8304613);
    md5_step<md5_f>(b, c, d, a, x[7], 22, 0xfd469501);
    md5_step<md5_f>(a, b, c, d, x[8], 7, 0x698098d8);
    md5_step<md5_f>(d, a, b, c, x[9], 12, 0x8b44f7af);
    md5_step<md5_f>(c, d, a, b, x[10], 17, 0xffff5bb1);
    md5_step<md5_f>(b, c, d, a, x[11], 22, 0x895cd7be);
    md5_step<md5_f>(a, b, c, d, x[12], 7, 0x6b901122);
    md5_step<md5_f>(d, a, b, c, x[13], 12, 0xfd987193);
    md5_step<md5_f>(c, d, a, b, x[14], 17, 0xa679438e);
    md5_step<md5_f>(b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    md5_step<md5_g>(a, b, c, d, x[1], 5, 0xf61e2562);
    // Round 2 takes the words at (1 + 5i) mod 16.
    md5_step<md5_g>(d, a, b, c, x[6], 9, 0xc040b340);
    md5_step<md5_g>(c, d, a, b, x[11], 14, 0x265e5a51);
    md5_step<md5_g>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    md5_step<md5_g>(a, b, c, d, x[5], 5, 0xd62f105d);
    md5_step<md5_g>(d, a, b, c, x[10], 9, 0x02441453);
    md5_step<md5_g>(c, d, a, b, x[15], 14, 0xd8a1e681);
    md5_step<md5_g>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    md5_step<md5_g>(a, b, c, d, x[9], 5, 0x21e1cde6);
    md5_step<md5_g>(d, a, b, c, x[14], 9, 0xc33707d6);
    md5_step<md5_g>(c, d, a, b, x[3], 14, 0xf4d50d87);
    md5_step<md5_g>(b, c, d, a, x[8], 20, 0x455a14ed);
    md5_step<md5_g>(a, b, c, d, x[13], 5, 0xa9e3e905);
    md5_step<md5_g>(d, a, b, c, x[2], 9, 0xfcefa3f8);
    md5_step<md5_g>(c, d, a, b, x[7], 14, 0x676f02d9);
    md5_step<md5_g>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    md5_step<md5_h>(a, b, c, d, x[5], 4, 0xfffa3942);
    // Round 3 takes the words at (5 + 3i) mod 16.
    md5_step<md5_h>(d, a, b, c, x[8], 11, 0x8771f681);
    md5_step<md5_h>(c, d, a, b, x[11], 16, 0x6d9d6122);
    md5_step<md5_h>(b, c, d, a, x[14], 23, 0xfde5380c);
    md5_step<md5_h>(a, b, c, d, x[1], 4, 0xa4beea44);
    md5_step<md5_h>(d, a, b, c, x[4], 11, 0x4bdecfa9);
    md5_step<md5_h>(c, d, a, b, x[7], 16, 0xf6bb4b60);
    md5_step<md5_h>(b, c, d, a, x[10], 23, 0xbebfbc70);
    md5_step<md5_h>(a, b, c, d, x[13], 4, 0x289b7ec6);
    md5_step<md5_h>(d, a, b, c, x[0], 11, 0xeaa127fa);
    md5_step<md5_h>(c, d, a, b, x[3], 16, 0xd4ef3085);
    md5_step<md5_h>(b, c, d, a, x[6], 23, 0x04881d05);
    md5_step<md5_h>(a, b, c, d, x[9], 4, 0xd9d4d039);
    md5_step<md5_h>(d, a, b, c, x[12], 11, 0xe6db99e5);
    md5_step<md5_h>(c, d, a, b, x[15], 16, 0x1fa27cf8);
    md5_step<md5_h>(b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    md5_step<md5_i>(a, b, c, d, x[0], 6, 0xf4292244);
    // Round 4 takes the words at 7i mod 16.
    md5_step<md5_i>(d, a, b, c, x[7], 10, 0x432aff97);
    md5_step<md5_i>(c, d, a, b, x[14], 15, 0xab9423a7);
    md5_step<md5_i>(b, c, d, a, x[5], 21, 0xfc93a039);
    md5_step<md5_i>(a, b, c, d, x[12], 6, 0x655b59c3);
    md5_step<md5_i>(d, a, b, c, x[3], 10, 0x8f0ccc92);
    md5_step<md5_i>(c, d, a, b, x[10], 15, 0xffeff47d);
    md5_step<md5_i>(b, c, d, a, x[1], 21, 0x85845dd1);
    md5_step<md5_i>(a, b, c, d, x[8], 6, 0x6fa87e4f);
    md5_step<md5_i>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    md5_step<md5_i>(c, d, a, b, x[6], 15, 0xa3014314);
    md5_step<md5_i>(b, c, d, a, x[13], 21, 0x4e0811a1);
    md5_step<md5_i>(a, b, c, d, x[4], 6, 0xf7537e82);
    md5_step<md5_i>(d, a, b, c, x[11], 10, 0xbd3af235);
    md5_step<md5_i>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    md5_step<md5_i>(b, c, d, a, x[9], 21, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void mMD5Init(MD5_CTX* context) {
    context->count[0] = 0;
    context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
}

void mMD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputlen) {
    // Bytes already buffered, taken from the bit count before it grows.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    uint32_t added_bits = inputlen << 3;
    context->count[0] += added_bits;
    // If the unsigned sum comes out smaller than what was added, the low word wrapped, so the
    // carry goes to the high word. inputlen >> 29 then adds the bits of inputlen * 8 that did not
    // fit. For example, 0x20000000 bytes add 0 to the low word and 1 to the high word.
    if (context->count[0] < added_bits) ++context->count[1];
    context->count[1] += inputlen >> 29;

    // Example: with 60 bytes buffered and 10 new ones, 4 fill the buffer and it is hashed. No
    // whole block follows, so the last 6 bytes start a new buffer.
    unsigned int part_len = 64 - index;
    unsigned int i = 0;
    if (inputlen >= part_len) {
        memcpy(&context->buffer[index], input, part_len);
        MD5Transform(context->state, context->buffer);
        // Whole blocks straight from the caller's input: no copy.
        for (i = part_len; i + 63 < inputlen; i += 64) MD5Transform(context->state, &input[i]);
        index = 0;
    }
    if (inputlen > i) memcpy(&context->buffer[index], &input[i], inputlen - i);
}

void mMD5Final(MD5_CTX* context, unsigned char* digest) {
    unsigned char bits[8];
    // The length is encoded before padding because the padding Updates raise the count.
    MD5Encode(bits, context->count, 8);
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    // Pads so the length ends 8 bytes short of a block boundary. With 60 bytes buffered, 60 pad
    // bytes give 120, which is 56 mod 64.
    unsigned int pad_len = index < 56 ? 56 - index : 120 - index;
    mMD5Update(context, PADDING, pad_len);
    mMD5Update(context, bits, 8);
    // Every digest costs at least 1 ms, as on the device this code comes from.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MD5Encode(digest, context->state, 16);
}
