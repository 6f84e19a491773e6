/*
 * Tests CStrView, a length-counted view of bytes with a flag (is_end0) telling whether a NUL
 * follows the viewed bytes. The tests cover construction, sub-views with negative starts and
 * lengths, searches, prefix and suffix checks, character classes, int32 limits, and end0 forms
 * that copy only when a terminator is missing. Every bad request gives the invalid view: null
 * pointer, zero length and the flag false.
 */
#include "base_lib/c_str_view.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Prints "<null>" for the invalid view, so failure messages tell it apart from a valid empty view.
std::string text(CStrView v) { return v.c_str ? std::string(v.c_str, static_cast<size_t>(v.len)) : "<null>"; }

TEST(CStrView, Construction) {
    CStrView null_view = c_str_view(nullptr);
    EXPECT_FALSE(null_view.is_end0);
    EXPECT_EQ(null_view.len, 0);
    EXPECT_EQ(null_view.c_str, nullptr);
    // A negative length given to c_str_view_arr becomes 0.
    EXPECT_EQ(c_str_view_arr("abc", -5).len, 0);
    CStrView v = AUTOSTR("hello");
    EXPECT_TRUE(v.is_end0);
    EXPECT_EQ(v.len, 5);
    // Passing a view to AUTOSTR gives back the same data pointer.
    EXPECT_EQ(AUTOSTR(v).c_str, v.c_str);
}

// A negative start counts from the end (-3 on "hello" is index 2), and any negative length means
// "to the end" (2, -7 gives "llo"). A view reaching the end keeps is_end0. A start at or past the
// length, an overlong length, or a start before the first byte gives the invalid view.
TEST(CStrView, SubViews) {
    const CStrView hello = c_str_view("hello");
    struct {
        int32_t start, len;
        const char* expect;  // null: invalid view
        bool end0;
    } cases[] = {
        {-3, -1, "llo", true}, {1, 2, "el", false}, {0, 5, "hello", true}, {4, -1, "o", true},
        {5, 0, nullptr, false}, {0, 6, nullptr, false}, {-6, 1, nullptr, false}, {2, -7, "llo", true},
    };
    for (const auto& c : cases) {
        CStrView s = c_str_sub(hello, c.start, c.len);
        if (c.expect == nullptr) {
            EXPECT_EQ(s.c_str, nullptr) << c.start << "," << c.len;
            EXPECT_EQ(s.len, 0);
            EXPECT_FALSE(s.is_end0);
        } else {
            EXPECT_EQ(text(s), c.expect) << c.start << "," << c.len;
            EXPECT_EQ(s.is_end0, c.end0) << c.start << "," << c.len;
        }
    }
    // An empty view has no valid sub-view, not even at 0,0.
    EXPECT_EQ(c_str_sub(c_str_view(""), 0, 0).c_str, nullptr);
    EXPECT_EQ(c_str_sub(c_str_view(nullptr), 0, 0).c_str, nullptr);
}

TEST(CStrView, Searches) {
    const CStrView v = c_str_view("abcabc");
    // A find returns the offset of the first occurrence and a find_last returns the offset of the
    // last one. An empty needle or one longer than the text gives -1.
    EXPECT_EQ(c_str_view_find_str(v, c_str_view("abc")), 0);
    EXPECT_EQ(c_str_view_find_str(v, c_str_view("cab")), 2);
    EXPECT_EQ(c_str_view_find_str(v, c_str_view("abcabcd")), -1);
    EXPECT_EQ(c_str_view_find_str(v, c_str_view("")), -1);
    EXPECT_EQ(c_str_view_find_str(v, c_str_view("abd")), -1);
    EXPECT_EQ(c_str_view_find_str_last(v, c_str_view("abc")), 3);
    EXPECT_EQ(c_str_view_find_str_last(v, c_str_view("bca")), 1);
    EXPECT_EQ(c_str_view_find_str_last(v, c_str_view("")), -1);
    EXPECT_EQ(c_str_view_find_char(v, 'c'), 2);
    EXPECT_EQ(c_str_view_find_char_last(v, 'a'), 3);
    EXPECT_EQ(c_str_view_find_char(v, 'z'), -1);
    EXPECT_EQ(c_str_view_find_char_last(c_str_view(""), 'a'), -1);
    // A NUL inside a view is an ordinary byte.
    const char bin[] = {'x', '\0', 'y', '\0', 'z'};
    // In bin the pair NUL, 'z' begins at index 3, and the first NUL is at index 1.
    EXPECT_EQ(c_str_view_find_str(c_str_view_arr(bin, 5), c_str_view_arr("\0z", 2)), 3);
    EXPECT_EQ(c_str_view_find_char(c_str_view_arr(bin, 5), '\0'), 1);
}

TEST(CStrView, PrefixSuffixAndCharClasses) {
    const CStrView v = c_str_view("netPort_1");
    // An empty prefix always matches, and the comparison is case-sensitive.
    EXPECT_TRUE(c_str_startswith_str(v, c_str_view("")));
    EXPECT_TRUE(c_str_startswith_str(v, c_str_view("netPort")));
    EXPECT_FALSE(c_str_startswith_str(v, c_str_view("netport")));
    EXPECT_FALSE(c_str_startswith_str(c_str_view("ne"), c_str_view("net")));
    EXPECT_TRUE(c_str_endswith_str(v, c_str_view("_1")));
    EXPECT_FALSE(c_str_endswith_str(c_str_view("1"), c_str_view("_1")));
    EXPECT_TRUE(c_char_is_hex('F'));
    EXPECT_FALSE(c_char_is_hex('g'));
    EXPECT_TRUE(c_char_is_letter('Z'));
    EXPECT_FALSE(c_char_is_letter('\xE9'));
    EXPECT_TRUE(c_char_is_range('\x80', '\x80', '\x10'));  // signed compare: -128..16
}

// Starts and lengths at the int32 limits, and views whose length is negative, give the
// invalid view or -1 like any other bad request, without an overflow on the way.
TEST(CStrView, ExtremeAndNegativeCountsAreInvalidRequests) {
    constexpr int32_t k_min = std::numeric_limits<int32_t>::min();
    constexpr int32_t k_max = std::numeric_limits<int32_t>::max();
    const char* hello = "hello";
    const CStrView whole = c_str_view(hello);
    struct Case {
        CStrView view;
        int32_t start, len;
    };
    // These cases include starts at INT32_MIN and INT32_MAX, lengths where start plus length would
    // overflow, and views whose own len is negative.
    const Case subs[] = {
        {whole, k_min, 1},  {whole, k_min, -1}, {whole, k_min + 5, 1}, {whole, k_max, 1}, {whole, k_max, -1},
        {whole, 1, k_max},  {whole, -1, k_max}, {whole, -5, k_max},
        {CStrView{false, -5, hello}, -1, 1},    {CStrView{false, k_min, hello}, -1, -1},
        {CStrView{false, k_min, hello}, k_min, 1},                     {CStrView{false, -1, hello}, k_max, k_max},
    };
    for (const Case& c : subs) {
        SCOPED_TRACE(::testing::Message() << c.view.len << " " << c.start << " " << c.len);
        const CStrView s = c_str_sub(c.view, c.start, c.len);
        EXPECT_EQ(s.c_str, nullptr);
        EXPECT_EQ(s.len, 0);
        EXPECT_FALSE(s.is_end0);
    }
    // Searches through views of negative length find nothing.
    for (const int32_t bad : {-1, -5, k_min}) {
        SCOPED_TRACE(bad);
        const CStrView v{false, bad, hello};
        EXPECT_EQ(c_str_view_find_char(v, 'h'), -1);
        EXPECT_EQ(c_str_view_find_char_last(v, 'h'), -1);
        EXPECT_EQ(c_str_view_find_str(v, c_str_view("h")), -1);
        EXPECT_EQ(c_str_view_find_str_last(v, c_str_view("h")), -1);
        EXPECT_EQ(c_str_view_find_str(whole, v), -1);
        EXPECT_EQ(c_str_view_find_str_last(whole, v), -1);
        EXPECT_FALSE(c_str_endswith_str(v, c_str_view("o")));
        EXPECT_FALSE(c_str_startswith_str(v, c_str_view("h")));
        // end0 of a negative-length view yields an empty result and allocates nothing.
        const CStrViewEnd0 end0 = c_str_view_end0(v);
        EXPECT_FALSE(end0.is_alloc);
        EXPECT_EQ(end0.str_view.len, 0);
    }
}

// When no NUL follows the bytes, end0 makes a terminated copy (is_alloc true) that must be
// released with c_str_view_end0_del. A view that is already terminated is returned with its own
// pointer.
TEST(CStrView, End0Forms) {
    const char raw[] = {'a', 'b', 'c', 'd'};
    CStrViewEnd0 copy = c_str_view_end0(c_str_view_arr(raw, 3));
    EXPECT_TRUE(copy.is_alloc);
    EXPECT_STREQ(copy.str_view.c_str, "abc");
    EXPECT_EQ(copy.str_view.len, 3);
    c_str_view_end0_del(&copy);

    CStrView hello = c_str_view("hello");
    CStrViewEnd0 same = c_str_view_end0(hello);
    EXPECT_FALSE(same.is_alloc);
    EXPECT_EQ(same.str_view.c_str, hello.c_str);
    c_str_view_end0_del(&same);

    // raw has no terminator, but zero bytes need no copy: the result is an empty terminated string
    // and nothing is allocated.
    CStrViewEnd0 empty = c_str_view_end0(c_str_view_arr(raw, 0));
    EXPECT_FALSE(empty.is_alloc);
    EXPECT_TRUE(empty.str_view.is_end0);
    EXPECT_STREQ(empty.str_view.c_str, "");
}

}  // namespace
