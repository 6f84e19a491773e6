/*
 * Runs kq_strptime over a table of input and format pairs and checks the returned end pointer and
 * eight struct tm fields. Every tm starts at kUnset, so a field the parse never writes must still
 * read kUnset. Fields written before a failing conversion are checked too. A second test checks
 * strp_atoi's range check and offset.
 */
#include "private/POSIX/kq_strptime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// No checked field can hold this value from a parse, so it marks a field as not written.
constexpr int kUnset = -99;

struct Fields {
    int year = kUnset, mon = kUnset, mday = kUnset, hour = kUnset, min = kUnset, sec = kUnset, wday = kUnset,
        yday = kUnset;
};

struct Case {
    const char* input;
    const char* format;
    int consumed;  // -1: the parse fails
    Fields want;
};

// Only the eight checked fields are set; no other member of tm is read.
struct tm unset_tm() {
    struct tm tm;
    tm.tm_year = tm.tm_mon = tm.tm_mday = tm.tm_hour = tm.tm_min = tm.tm_sec = tm.tm_wday = tm.tm_yday = kUnset;
    return tm;
}

// Builds expected fields from conversion letters: unlisted letters stay kUnset, and an unknown
// letter is ignored.
Fields F(std::initializer_list<std::pair<char, int>> set) {
    Fields f;
    for (auto [k, v] : set) {
        switch (k) {
            case 'Y': f.year = v; break;
            case 'm': f.mon = v; break;
            case 'd': f.mday = v; break;
            case 'H': f.hour = v; break;
            case 'M': f.min = v; break;
            case 'S': f.sec = v; break;
            case 'w': f.wday = v; break;
            case 'j': f.yday = v; break;
        }
    }
    return f;
}

TEST(KqStrptime, Table) {
    // The first row shows the offsets: "2024" gives tm_year 124 (years since 1900) and "03" gives
    // tm_mon 2 (months from 0). Two-digit years below 69 land in 20xx: "68" gives 168, "69" gives
    // 69 and "0" gives 100.
    const Case cases[] = {
        {"2024-03-01 10:20:30", "%Y-%m-%d %H:%M:%S", 19,
         F({{'Y', 124}, {'m', 2}, {'d', 1}, {'H', 10}, {'M', 20}, {'S', 30}})},
        {"Thu", "%a", 3, F({{'w', 4}})},
        {"thursday", "%a", 8, F({{'w', 4}})},
        {"SUNDAY x", "%A", 6, F({{'w', 0}})},
        {"Xyz", "%a", -1, F({{'w', -1}})},
        {"Mar", "%b", 3, F({{'m', 2}})},
        {"september", "%B", 9, F({{'m', 8}})},
        {"dec", "%h", 3, F({{'m', 11}})},
        {"12:05:00 am", "%r", 11, F({{'H', 0}, {'M', 5}, {'S', 0}})},
        {"01:05:00 PM", "%r", 11, F({{'H', 13}, {'M', 5}, {'S', 0}})},
        {"12:05:00 pm", "%r", 11, F({{'H', 12}, {'M', 5}, {'S', 0}})},
        {"01:05:00 xx", "%r", -1, F({{'H', 1}, {'M', 5}, {'S', 0}})},
        {"ab", "%H", 0, F({{'H', 0}})},  // no digits read as 0, nothing consumed
        {"24:00", "%H:%M", -1, F({})},
        {"23:59", "%R", 5, F({{'H', 23}, {'M', 59}})},
        {"23", "%R", 2, F({{'H', 23}})},
        {"07:08:60", "%T", 8, F({{'H', 7}, {'M', 8}, {'S', 60}})},
        {"07:08 rest", "%T", 5, F({{'H', 7}, {'M', 8}})},
        {"12/31/99", "%D", 8, F({{'Y', 99}, {'m', 11}, {'d', 31}})},
        {"01/02/68", "%D", 8, F({{'Y', 168}, {'m', 0}, {'d', 2}})},
        {"01/02", "%D", 5, F({{'m', 0}, {'d', 2}})},
        {"69", "%y", 2, F({{'Y', 69}})},
        {"0", "%y", 1, F({{'Y', 100}})},
        {"1899", "%Y", -1, F({})},
        {"366", "%j", 3, F({{'j', 365}})},
        {"0", "%j", -1, F({})},
        {"13", "%m", -1, F({})},
        {"0", "%d", -1, F({})},
        {"6", "%w", 1, F({{'w', 6}})},
        {"7", "%w", -1, F({})},
        {"5", "%I", 1, F({{'H', 5}})},
        {"13", "%I", -1, F({})},
        {"100%", "%S%%", -1, F({})},
        {"10%", "%S%%", 3, F({{'S', 10}})},
        {"10 \t\n 20", "%M %S", 8, F({{'M', 10}, {'S', 20}})},
        {"10   20", "%M%n%S", 7, F({{'M', 10}, {'S', 20}})},
        {"10-20", "%M:%S", -1, F({{'M', 10}})},
        {"10", "%M:%S", 2, F({{'M', 10}})},  // input ends first: success
        {"x", "%Q", -1, F({})},
        {"11 pm", "%I %p", 5, F({{'H', 23}})},
        {"11 zz", "%I %p", -1, F({{'H', 11}})},
    };
    for (const auto& c : cases) {
        struct tm tm = unset_tm();
        char* end = kq_strptime(c.input, c.format, &tm);
        std::string label = std::string("'") + c.input + "' / '" + c.format + "'";
        // A failure must return nullptr, while the fields below are still compared, so partial
        // writes such as tm_wday -1 for "Xyz" are pinned down.
        if (c.consumed < 0) {
            EXPECT_EQ(end, nullptr) << label;
        } else {
            ASSERT_NE(end, nullptr) << label;
            // The count consumed is the end pointer's distance from the input's start, for example
            // 19 for the full date-time row.
            EXPECT_EQ(end - c.input, c.consumed) << label;
        }
        EXPECT_EQ(tm.tm_year, c.want.year) << label;
        EXPECT_EQ(tm.tm_mon, c.want.mon) << label;
        EXPECT_EQ(tm.tm_mday, c.want.mday) << label;
        EXPECT_EQ(tm.tm_hour, c.want.hour) << label;
        EXPECT_EQ(tm.tm_min, c.want.min) << label;
        EXPECT_EQ(tm.tm_sec, c.want.sec) << label;
        EXPECT_EQ(tm.tm_wday, c.want.wday) << label;
        EXPECT_EQ(tm.tm_yday, c.want.yday) << label;
    }
}

TEST(KqStrptime, StrpAtoiLeavesEverythingOnARangeMiss) {
    const char* text = "42x";
    const char* s = text;
    int result = 7;
    // 42 is above the upper bound 41, so the call returns false and leaves both s and result as
    // they were.
    EXPECT_FALSE(strp_atoi(s, result, 0, 41, 0));
    EXPECT_EQ(s, text);
    EXPECT_EQ(result, 7);
    // With bound 42 and offset 100, result is 42 + 100 = 142, and s stops at the first non-digit.
    EXPECT_TRUE(strp_atoi(s, result, 0, 42, 100));
    EXPECT_EQ(result, 142);
    EXPECT_EQ(*s, 'x');
}

}  // namespace
