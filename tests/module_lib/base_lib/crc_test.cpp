/*
 * Tests the CRC-16 helpers against fixed vectors and against a bitwise CRC-16/MODBUS reference.
 * kq_get_crc16 must equal that reference with its two bytes exchanged for every length from 0 to
 * 1100. kq_crc_check treats the last two bytes as the trailer and must refuse lengths below two,
 * negative lengths and a null buffer.
 */
#include "base_lib/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Bitwise CRC-16/MODBUS, the reference the table code must match.
uint16_t reference_modbus(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // Per bit: shift right, and when the bit shifted out was 1 also XOR the reflected
        // polynomial 0xA001.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Crc, KnownVectors) {
    EXPECT_EQ(kq_get_crc16(bytes("123456789"), 9), 0x374B);
    EXPECT_EQ(kq_get_crc16(bytes(""), 0), 0xFFFF);
    EXPECT_EQ(kq_get_crc16(bytes("abc"), 3), 0x4957);
}

TEST(Crc, MatchesBitwiseModbusWithBytesExchangedForEveryLength) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(1100);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t n = 0; n <= data.size(); ++n) {
        uint16_t ref = reference_modbus(data.data(), n);
        ASSERT_EQ(kq_get_crc16(data.data(), static_cast<uint16_t>(n)), static_cast<uint16_t>(ref << 8 | ref >> 8))
            << "length " << n;
    }
}

TEST(Crc, CheckReadsTrailerMostSignificantByteFirst) {
    uint8_t frame[11];
    memcpy(frame, "123456789", 9);
    // The accepted trailer puts 0x4B first and 0x37 second, which is the reference value 0x4B37
    // read high byte first; the reversed order must fail.
    frame[9] = 0x4B;
    frame[10] = 0x37;
    EXPECT_TRUE(kq_crc_check(frame, 11));
    frame[9] = 0x37;
    frame[10] = 0x4B;
    EXPECT_FALSE(kq_crc_check(frame, 11));
}

TEST(Crc, CheckOfEmptyBodyAndShortLengths) {
    const uint8_t only_trailer[2] = {0xFF, 0xFF};
    EXPECT_TRUE(kq_crc_check(only_trailer, 2));
    // Below two bytes there is no trailer; the check must not read past the buffer.
    const uint8_t one[1] = {0xFF};
    EXPECT_FALSE(kq_crc_check(one, 1));
    EXPECT_FALSE(kq_crc_check(one, 0));
    EXPECT_FALSE(kq_crc_check(one, -5));
    EXPECT_FALSE(kq_crc_check(nullptr, 4));
}

}  // namespace
