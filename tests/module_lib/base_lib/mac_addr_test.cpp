/*
 * Tests MAC conversions between text, six-byte arrays and the MacAddr integer, as well as text
 * validation and the null check. The expected values fix the byte order: the first byte of the
 * text or array lands in the lowest byte of the integer. For example, "AA:bb:CC:dd:EE:ff" gives
 * 0x0000FFEEDDCCBBAA, and mixed-case digits are accepted.
 */
#include "base_lib/mac_addr.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using tz9test::LogCapture;

TEST(MacAddr, FromTextBothFormsAndCases) {
    EXPECT_EQ(Mac_from_str("AA:bb:CC:dd:EE:ff"), 0x0000FFEEDDCCBBAAull);
    EXPECT_EQ(Mac_from_str("aabbccddeeff"), 0x0000FFEEDDCCBBAAull);
    // Null text converts to 0.
    EXPECT_EQ(Mac_from_str(nullptr), 0u);
}

TEST(MacAddr, TextsThatAreNotMacs) {
    // Valid texts have exactly twelve hex digits, with colons allowed at any position. The table
    // rejects wrong digit counts, a non-hex digit, colons only, and the empty string.
    struct {
        const char* text;
        bool is_mac;
    } cases[] = {
        {"aabbccddeeff", true},
        {"aa:bb:cc:dd:ee:ff", true},
        {"aabb:ccdd:eeff:::", true},    // colons anywhere, twelve digits
        {"aabbccddeef", false},         // 11
        {"aabbccddeeff0", false},       // 13
        {"aabbccddeeffaabb", false},    // 16
        {"aa:bb:cc:dd:ee:fg", false},
        {"::::::::::::", false},        // 12 colons, no digits
        {"aa:bb:cc:dd:e:::", false},    // 17 characters, 9 digits
        {"aabbccddeeff01234", false},   // 17 digits
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Mac_str_is_mac(c.text), c.is_mac) << c.text;
    EXPECT_FALSE(Mac_str_is_mac(nullptr));

    LogCapture log;
    // Text that is not a MAC converts to 0 and logs one line. The two expected lines show the text
    // right-aligned so that it fills 19 characters after "mac": 3 spaces before 16 characters, and
    // 7 spaces before 12.
    EXPECT_EQ(Mac_from_str("aabbccddeeffaabb"), 0u);
    EXPECT_EQ(Mac_from_str("::::::::::::"), 0u);
    EXPECT_EQ(log.count(": in str is not mac   aabbccddeeffaabb\n"), 1);
    EXPECT_EQ(log.count(": in str is not mac       ::::::::::::\n"), 1);
}

TEST(MacAddr, ArraysAndTextRoundTrip) {
    const uint8_t arr[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
    MacAddr mac = Mac_from_arr(arr);
    // arr[0] (0x01) becomes the lowest byte and arr[5] (0xAB) the highest of the six.
    EXPECT_EQ(mac, 0x0000AB8967452301ull);
    uint8_t back[6] = {};
    Mac_to_arr(mac, back);
    EXPECT_EQ(0, memcmp(arr, back, 6));

    // The buffers hold 12 or 17 characters plus the terminator. The expected strings show the
    // output is lowercase.
    char s12[13];
    char s17[18];
    Mac_to_str_len12(mac, s12);
    Mac_to_str_len17(mac, s17);
    EXPECT_STREQ(s12, "0123456789ab");
    EXPECT_STREQ(s17, "01:23:45:67:89:ab");
    EXPECT_EQ(Mac_from_str(s12), mac);
    EXPECT_EQ(Mac_from_str(s17), mac);
}

TEST(MacAddr, NullLooksAtSixLowBytesOnly) {
    EXPECT_TRUE(Mac_is_null(0));
    // The two top bytes are ignored, so a value set only there still counts as null.
    EXPECT_TRUE(Mac_is_null(0xFFFF000000000000ull));
    // A single bit in byte 5 (bit 40) is enough to make the address non-null.
    EXPECT_FALSE(Mac_is_null(0x0000010000000000ull));
}

}  // namespace
