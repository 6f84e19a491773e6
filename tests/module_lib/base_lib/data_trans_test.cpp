/*
 * Tests the conversion helpers: hex text to bytes and integers, decimal text to int32, bytes to
 * hex text, BCD packing, 32-bit mask helpers, byte deletion and float rounding. Most tests run
 * under LogCapture, which collects log lines so that a refusal can be matched to its exact message
 * by count. The refusal cases check three things: the failure result, the logged line, and that
 * the output buffers keep their sentinel fill.
 */
#include "base_lib/data_trans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using tz9test::LogCapture;

int32_t hex_bytes(const std::string& text, uint8_t* out, int32_t out_len) {
    // The output buffer and its room come first and the text second; the text length is cast to
    // int32 as the helpers take it.
    return chars2uint8(out, out_len, text.data(), static_cast<int32_t>(text.size()));
}

TEST(Chars2Uint8, SkipsSpacesOnly) {
    uint8_t out[4] = {};
    // The space is dropped before digits are paired, so four digits give two bytes.
    EXPECT_EQ(hex_bytes("0a 1b", out, 4), 2);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x1B);
    EXPECT_EQ(hex_bytes("", out, 4), 0);
    EXPECT_EQ(hex_bytes("   ", out, 4), 0);
}

TEST(Chars2Uint8, RefusalsLogTheirLines) {
    LogCapture log;
    uint8_t out[300] = {};
    // Three kept digits are an odd count, so nothing converts and the result is 0.
    EXPECT_EQ(hex_bytes("0a1", out, 4), 0);
    EXPECT_EQ(log.count("assert_str(pos % 2 ==0, \"\")"), 1);
    EXPECT_EQ(log.count("pos  2 ==0 && dst_arr_len >= pos/2 else 3, 4\n\n"), 1);
    log.clear();
    EXPECT_EQ(hex_bytes("0a1b2c", out, 2), 0);
    EXPECT_EQ(log.count("assert_str(dst_arr_len >= pos/2, \"\")"), 1);
    EXPECT_EQ(log.count("assert_str(pos % 2"), 0);
    // 499 kept characters fit the work area, 500 do not.
    std::string long_text(498, 'a');
    // 498 digits 'a' give 249 bytes.
    EXPECT_EQ(hex_bytes(long_text, out, 300), 249);
    EXPECT_EQ(hex_bytes(long_text + "a ", out, 300), 0);  // 499: odd
    EXPECT_EQ(hex_bytes(long_text + "aa", out, 300), 0);  // 500: too many
    // Since the clear, only one of the refusals logs this line.
    EXPECT_EQ(log.count(": error chars2uint8\n\n"), 1);
}

TEST(Char2Uint8, BadDigitCountsAsZeroAndLogs) {
    LogCapture log;
    EXPECT_EQ(char2uint8('F', 'f'), 0xFF);
    // A non-hex character counts as 0, so 'g','1' gives 0x01 and logs a single line.
    EXPECT_EQ(char2uint8('g', '1'), 0x01);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" char2uint8_F: error in char2uint8 g 67\n\n"), std::string::npos);
}

// One row: the input text, whether charsHex2int succeeds, and the value expected when it does.
struct HexCase {
    const char* text;
    bool ok;
    uint64_t value;
};

TEST(CharsHex2int, Table) {
    LogCapture log;
    // A leading "0x" is stripped. Up to 16 digits fit a uint64, and 17 are refused with or without
    // the prefix. An empty text and a bare "0x" succeed with 0, and odd digit counts such as "abc"
    // succeed.
    const HexCase cases[] = {
        {"0x", true, 0},
        {"", true, 0},
        {"abc", true, 0xABC},
        {"0x1234", true, 0x1234},
        {"7", true, 7},
        {"ffffffffffffffff", true, 0xFFFFFFFFFFFFFFFFull},
        {"123456789abcdef", true, 0x123456789ABCDEFull},
        {"12345678901234567", false, 0},  // 17 digits
        {"0x12345678901234567", false, 0},
    };
    for (const auto& c : cases) {
        // Preset to 99 so that a success must overwrite it; on failure the value is not checked.
        uint64_t v = 99;
        EXPECT_EQ(charsHex2int(&v, c.text, static_cast<int32_t>(strlen(c.text))), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // An odd text whose spaces leave an odd count for the byte conversion fails.
    uint64_t v = 0;
    EXPECT_FALSE(charsHex2int(&v, "1 23", 4));
    // "0X12" is not stripped: X is a bad digit and counts as 0.
    log.clear();
    EXPECT_TRUE(charsHex2int(&v, "0X12", 4));
    // The digits read as 0,0,1,2, giving 0x0012.
    EXPECT_EQ(v, 0x0012u);
    EXPECT_EQ(log.count("error in char2uint8 X"), 1);
}

struct DecCase {
    const char* text;
    bool ok;
    int32_t value;
    const char* line;  // expected log text, or null
};

TEST(CharsDec2int, Table) {
    // The accepted range is ±2147483647; -2147483648 is refused as too large like 2147483648. A
    // lone sign gives 0 with success.
    const DecCase cases[] = {
        {"-42", true, -42, nullptr},
        {"+7", true, 7, nullptr},
        {"2147483647", true, 2147483647, nullptr},
        {"-2147483647", true, -2147483647, nullptr},
        {"-", true, 0, nullptr},
        {"2147483648", false, 0, ": chars large 9\n"},
        {"-2147483648", false, 0, ": chars large 9\n"},
        {"12a", false, 0, ": chars 97 a not integer 2\n"},
        {"", false, 0, ": src_str_len 0\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so each row's log is checked on its own.
        LogCapture log;
        int32_t v = 1234;
        EXPECT_EQ(charsDec2int(&v, c.text, static_cast<int32_t>(strlen(c.text))), c.ok) << c.text;
        // On failure the output must keep its preset 1234.
        EXPECT_EQ(v, c.ok ? c.value : 1234) << c.text;
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1) << c.text;
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.text;
        }
    }
}

TEST(Uint82chars, WritesLowerCaseAndRefusesShortBuffers) {
    LogCapture log;
    const uint8_t src[3] = {0x0A, 0xBC, 0xFF};
    char out[7];
    EXPECT_EQ(uint82chars(out, 7, src, 3), 6);
    EXPECT_STREQ(out, "0abcff");
    EXPECT_EQ(uint82chars(out, 6, src, 3), -1);
    EXPECT_EQ(log.count("assert(dst_str_len >= src_arr_len * 2 + 1, return -1)"), 1);
    // The second argument picks the letter case: 'x' gives 'b', 'X' gives 'B'; digits are
    // unaffected.
    EXPECT_EQ(uint82char(11, 'x'), 'b');
    EXPECT_EQ(uint82char(11, 'X'), 'B');
    EXPECT_EQ(uint82char(9, 'X'), '9');
}

// Counts that are negative, or whose derived text length does not fit an int32, are
// refused like a short buffer: the refusal result, its line, and no byte written.
// The buffers are on the heap so that a write outside them is caught.
TEST(DataTransCounts, NegativeAndOversizedCountsAreRefused) {
    // Each buffer holds 8 entries, pre-filled with '#' or 0xEE, and must be unchanged after every
    // call.
    constexpr int32_t k_room = 8;
    constexpr int32_t k_max = std::numeric_limits<int32_t>::max();
    const uint8_t src[4] = {0x12, 0x34, 0x56, 0x78};
    struct Case {
        const char* what;
        // Results are widened to int64 so counts, bools and parsed values share one column, with
        // -1 for refusal.
        std::function<int64_t(char* text, uint8_t* bytes)> call;
        int64_t want;
        const char* line;  // expected log text
    };
    const Case cases[] = {
        {"uint82chars count -3", [&](char* t, uint8_t*) { return uint82chars(t, k_room, src, -3); }, -1,
         "assert(src_arr_len >= 0 && src_arr_len <= k_max_text_bytes, return -1)"},
        {"uint82chars count -1", [&](char* t, uint8_t*) { return uint82chars(t, k_room, src, -1); }, -1,
         "assert(src_arr_len >= 0 && src_arr_len <= k_max_text_bytes, return -1)"},
        // Twice the count wraps to a negative length that any buffer would pass.
        {"uint82chars count INT32_MAX", [&](char* t, uint8_t*) { return uint82chars(t, k_room, src, k_max); }, -1,
         "assert(src_arr_len >= 0 && src_arr_len <= k_max_text_bytes, return -1)"},
        {"uint82chars count 2^30", [&](char* t, uint8_t*) { return uint82chars(t, k_room, src, 1 << 30); }, -1,
         "assert(src_arr_len >= 0 && src_arr_len <= k_max_text_bytes, return -1)"},
        {"uint82chars buffer -1", [&](char* t, uint8_t*) { return uint82chars(t, -1, src, 0); }, -1,
         "assert(dst_str_len >= src_arr_len * 2 + 1, return -1)"},
        {"uint82chars buffer INT32_MIN",
         [&](char* t, uint8_t*) { return uint82chars(t, std::numeric_limits<int32_t>::min(), src, 2); }, -1,
         "assert(dst_str_len >= src_arr_len * 2 + 1, return -1)"},
        {"chars2uint8 text -2", [&](char*, uint8_t* b) { return chars2uint8(b, k_room, "0a1b", -2); }, 0, nullptr},
        {"chars2uint8 bytes -1", [&](char*, uint8_t* b) { return chars2uint8(b, -1, "0a1b", 4); }, 0,
         "assert_str(dst_arr_len >= pos/2, \"\")"},
        {"charsHex2int text -4",
         [&](char*, uint8_t*) {
             uint64_t v = 99;
             const bool ok = charsHex2int(&v, "0x12", -4);
             // A failure maps to -1 and a success to the parsed value, so a wrongly accepted call
             // shows up as 18.
             return ok ? static_cast<int64_t>(v) : -1;
         },
         -1, ": src_str_len -4\n"},
        {"charsDec2int text -1",
         [&](char*, uint8_t*) {
             int32_t v = 99;
             return charsDec2int(&v, "12", -1) ? int64_t{v} : int64_t{-1};
         },
         -1, ": src_str_len -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // New sentinel buffers for each case, so a write by one case cannot hide behind another.
        std::vector<char> text(k_room, '#');
        std::vector<uint8_t> bytes(k_room, 0xEE);
        EXPECT_EQ(c.call(text.data(), bytes.data()), c.want);
        EXPECT_EQ(std::string(text.begin(), text.end()), std::string(k_room, '#'));
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(k_room, 0xEE));
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1);
        }
    }
}

TEST(Bcd, PacksTheLastEightDigits) {
    // Decimal digits are packed as BCD nibbles. 4123456789 has ten digits, so only the last eight,
    // 23456789, are kept.
    EXPECT_EQ(dec2hex(1234), 0x1234u);
    EXPECT_EQ(dec2hex(99999999), 0x99999999u);
    EXPECT_EQ(dec2hex(4123456789u), 0x23456789u);
    EXPECT_EQ(hex2dec(0x1234), 1234u);
    EXPECT_EQ(hex2dec(0x99999999u), 99999999u);
}

TEST(Bits, MasksAndIndices) {
    // The mask sets the low n bits, and n is clamped to 0..32.
    EXPECT_EQ(get_int32_low_mask(0), 0u);
    EXPECT_EQ(get_int32_low_mask(5), 0x1Fu);
    EXPECT_EQ(get_int32_low_mask(32), 0xFFFFFFFFu);
    EXPECT_EQ(get_int32_low_mask(-3), 0u);          // clamped
    EXPECT_EQ(get_int32_low_mask(40), 0xFFFFFFFFu);  // clamped
    EXPECT_EQ(get_int32_num_of1(0), 0);
    EXPECT_EQ(get_int32_num_of1(0xFFFFFFFFu), 32);
    // Bits 31, 8 and 0 are set, giving 3.
    EXPECT_EQ(get_int32_num_of1(0x80000101u), 3);
    // Zero has no set bit, so both index helpers return -1.
    EXPECT_EQ(get_int32_index_of_mask(0), -1);
    EXPECT_EQ(get_int32_first_index_of1(0), -1);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(get_int32_index_of_mask(1u << i), i);
        EXPECT_EQ(get_int32_first_index_of1(0xFFFFFFFFu << i), i);
    }
    EXPECT_EQ(get_int32_first_index_of1(12), 2);
}

TEST(Uint8Delete, MovesTailDownAndChecksRange) {
    LogCapture log;
    uint8_t a[5] = {0, 1, 2, 3, 4};
    // Start 1, length 2 removes {1,2}. The tail {3,4} moves down to index 1, and the last two
    // bytes are left as they were.
    EXPECT_TRUE(uint8_delete(a, 5, 1, 2));
    const uint8_t expect[5] = {0, 3, 4, 3, 4};
    EXPECT_EQ(memcmp(a, expect, 5), 0);
    EXPECT_TRUE(uint8_delete(a, 5, 3, 2));
    EXPECT_FALSE(uint8_delete(a, 5, 3, 3));
    EXPECT_EQ(log.count("uint8_delete srclen < dellen + delstart \n\n"), 1);
    EXPECT_FALSE(uint8_delete(a, 5, -1, 1));
    EXPECT_EQ(log.count("uint8_delete dellen < 0 || delstart < 0 \n\n"), 1);
    // The sum of these two values is beyond the int32 range, and the call must still return false.
    EXPECT_FALSE(uint8_delete(a, 5, 0x7FFFFFFF, 0x7FFFFFFF));
}

TEST(FloatRound, HalvesAwayFromZeroClampedNaNZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Halves round away from zero (2.5 to 3, -2.5 to -3). Results clamp to the target type's
    // range, infinities clamp the same way, and NaN gives 0. Negative inputs give 0 for uint8.
    struct {
        float in;
        int16_t i16;
        uint8_t u8;
    } cases[] = {
        {40000.0f, 32767, 255}, {-2.5f, -3, 0},      {2.5f, 3, 3},         {-1.0f, -1, 0},
        {254.5f, 255, 255},     {0.49f, 0, 0},       {-32768.6f, -32768, 0}, {1e20f, 32767, 255},
        {-1e20f, -32768, 0},    {inf, 32767, 255},   {-inf, -32768, 0},    {nan, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float2int16(c.in), c.i16) << c.in;
        EXPECT_EQ(float2uint8(c.in), c.u8) << c.in;
    }
}

}  // namespace
