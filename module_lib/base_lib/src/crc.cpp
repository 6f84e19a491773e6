#include "base_lib/crc.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// The two published Modbus tables (auchCRCHi begins 00 C1 81 40, auchCRCLo 00 C0 C1 01),
// derived from the reflected polynomial 0xA001 instead of being typed in.
constexpr uint16_t modbus_entry(uint32_t idx) {
    uint16_t crc = static_cast<uint16_t>(idx);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
    return crc;
}

constexpr int k_slices = 16;

struct CrcTables {
    uint8_t hi[256];
    uint8_t lo[256];
    // Slice-by-16 tables over the standard (reflected) CRC value: the frame path checks
    // every received byte, and sixteen independent lookups per step keep the CPU busy.
    uint16_t slice[k_slices][256];
};

constexpr CrcTables make_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t e = modbus_entry(i);
        t.hi[i] = static_cast<uint8_t>(e & 0xFF);
        t.lo[i] = static_cast<uint8_t>(e >> 8);
        t.slice[0][i] = e;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (int k = 1; k < k_slices; ++k) {
            uint16_t prev = t.slice[k - 1][i];
            t.slice[k][i] = static_cast<uint16_t>((prev >> 8) ^ t.slice[0][prev & 0xFF]);
        }
    }
    return t;
}

constexpr CrcTables tables = make_tables();
const uint8_t* const auchCRCHi = tables.hi;
const uint8_t* const auchCRCLo = tables.lo;

// Standard reflected CRC-16/MODBUS from register `crc`, sixteen bytes per step; equal
// to the two-table loop.
uint32_t crc16_table(uint32_t crc, const uint8_t* p, uint32_t n) {
    while (n >= k_slices) {
        uint32_t next = tables.slice[k_slices - 1][p[0] ^ (crc & 0xFF)] ^ tables.slice[k_slices - 2][p[1] ^ (crc >> 8)];
        for (int k = 2; k < k_slices; ++k) next ^= tables.slice[k_slices - 1 - k][p[k]];
        crc = next;
        p += k_slices;
        n -= k_slices;
    }
    while (n--) crc = (crc >> 8) ^ tables.slice[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__) || defined(__i386__)

// Carry-less multiplication folding. A 16-byte block, bit-reversed as a whole, is the
// polynomial of its bits in transmission order (first bit = x^127). Four accumulators
// fold 64 bytes per step; the last 128 bits and the tail go through the table with its
// register at 0, so no reduction step is needed here.
constexpr uint32_t k_poly = 0x18005;  // x^16 + x^15 + x^2 + 1

constexpr uint64_t xpow_mod(unsigned k) {
    uint32_t r = 1;
    for (unsigned i = 0; i < k; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= k_poly;
    }
    return r;
}

#define TZ9_CLMUL __attribute__((target("pclmul,ssse3")))

TZ9_CLMUL inline __m128i bit_reverse128(__m128i v) {
    const __m128i byte_swap = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i rev_low = _mm_setr_epi8(0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0,
                                          0x30, 0xB0, 0x70, 0xF0);  // reversed nibble in the high half
    const __m128i rev_high = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB,
                                           0x7, 0xF);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    v = _mm_shuffle_epi8(v, byte_swap);
    const __m128i lo = _mm_and_si128(v, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    return _mm_or_si128(_mm_shuffle_epi8(rev_low, lo), _mm_shuffle_epi8(rev_high, hi));
}

TZ9_CLMUL inline __m128i load_block(const uint8_t* p) {
    return bit_reverse128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// x * x^d mod P, up to a congruent 80-bit value: k holds x^(d+64) and x^d mod P.
TZ9_CLMUL inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

constexpr uint32_t k_clmul_min = 64;

TZ9_CLMUL uint32_t crc16_clmul(const uint8_t* p, uint32_t n) {
    constexpr uint64_t k192 = xpow_mod(192), k128_lo = xpow_mod(128), k576 = xpow_mod(576), k512_lo = xpow_mod(512);
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(k192), static_cast<long long>(k128_lo));
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(k576), static_cast<long long>(k512_lo));
    uint8_t first[16];
    memcpy(first, p, sizeof first);
    first[0] ^= 0xFF;  // the initial register 0xFFFF
    first[1] ^= 0xFF;
    __m128i x0 = load_block(first);
    __m128i x1 = load_block(p + 16);
    __m128i x2 = load_block(p + 32);
    __m128i x3 = load_block(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load_block(p));
        x1 = _mm_xor_si128(fold(x1, k512), load_block(p + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load_block(p + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load_block(p + 48));
    }
    __m128i x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
    for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, k128), load_block(p));
    // The last block and the tail, led by zeros (which do not change a CRC whose register
    // starts at 0), make exactly two table steps.
    uint8_t rest[32] = {};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest + 16 - n), bit_reverse128(x));
    memcpy(rest + 32 - n, p, n);
    return crc16_table(0, rest, sizeof rest);
}

bool has_clmul() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    }();
    return has;
}

uint16_t crc16_modbus(const uint8_t* p, uint32_t n) {
    if (n >= k_clmul_min && has_clmul()) return static_cast<uint16_t>(crc16_clmul(p, n));
    return static_cast<uint16_t>(crc16_table(0xFFFF, p, n));
}

#else

uint16_t crc16_modbus(const uint8_t* p, uint32_t n) { return static_cast<uint16_t>(crc16_table(0xFFFF, p, n)); }

#endif

}  // namespace

uint16_t kq_get_crc16(const uint8_t* puchMsg, uint16_t usDataLen) {
    if (usDataLen > 16 && puchMsg) {
        uint16_t crc = crc16_modbus(puchMsg, usDataLen);
        return static_cast<uint16_t>((crc << 8) | (crc >> 8));
    }
    uint8_t hi = 0xFF;
    uint8_t lo = 0xFF;
    for (uint16_t i = 0; i < usDataLen; ++i) {
        uint8_t idx = static_cast<uint8_t>(puchMsg[i] ^ hi);
        hi = static_cast<uint8_t>(auchCRCHi[idx] ^ lo);
        lo = auchCRCLo[idx];
    }
    return static_cast<uint16_t>(hi << 8 | lo);
}

bool kq_crc_check(const uint8_t* msg, int32_t msg_len) {
    // A shorter message has no trailer; computing over msg_len - 2 would wrap to ~64 KB.
    if (msg == nullptr || msg_len < 2) return false;
    uint16_t stored = static_cast<uint16_t>(msg[msg_len - 2] | msg[msg_len - 1] << 8);
    return kq_get_crc16(msg, static_cast<uint16_t>(msg_len - 2)) == stored;
}
