/*
 * Tests the static Regex helpers built on std::regex. search returns the whole match followed by
 * each group, with an unmatched group as an empty string, or an empty result when nothing matches.
 * findall returns one entry per match and can report the offset just past the last match, so a
 * caller can keep an incomplete tail of streamed text for the next call. Bad patterns throw
 * std::regex_error, and one pattern is used from several threads at once.
 */
#include "base_lib/c_regex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Matches "AT OK", CRLF, then a lazily captured run of non-CR bytes, then CRLF. A reply without
// its closing CRLF does not match.
const std::string k_reply = "AT OK\r\n([^\r]+?)\r\n";

TEST(Regex, SearchGivesWholeMatchAndGroups) {
    auto r = Regex::search("(\\d+)-(x)?(\\w+)", "id 12-ab end");
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0], "12-ab");
    EXPECT_EQ((*r)[1], "12");
    EXPECT_EQ((*r)[2], "");
    EXPECT_EQ((*r)[3], "ab");
    EXPECT_TRUE(Regex::search("zzz", "abc")->empty());
    EXPECT_EQ(Regex::search("ABC", "xabcx", std::regex::icase)->at(0), "abc");
}

TEST(Regex, FindallRepliesKeepsIncompleteTail) {
    const std::string first = "AT OK\r\nbox_info:{\"a\":1}\r\n";
    const std::string second = "noise AT OK\r\nline two\r\n";
    const std::string text = first + second + "AT OK\r\nhalf";
    size_t last = 99;
    // Each entry holds the groups only, here one each. `last` lands at the end of the second
    // complete reply, so the unfinished "AT OK\r\nhalf" stays after it. The noise before the
    // second reply is skipped.
    auto r = Regex::findall(k_reply, text, {}, &last);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], std::vector<std::string>{"box_info:{\"a\":1}"});
    EXPECT_EQ((*r)[1], std::vector<std::string>{"line two"});
    EXPECT_EQ(last, first.size() + second.size());
}

TEST(Regex, FindallWithoutGroupsAndAnchorsAtEveryCut) {
    size_t last = 0;
    // "^ab" matches at 0 and again at 2, so the anchor applies at each point where the search
    // resumes. The "x" then stops it, and `last` is 4. Without groups, each entry holds the whole
    // match.
    auto r = Regex::findall("^ab", "ababxab", {}, &last);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0][0], "ab");
    EXPECT_EQ(last, 4u);
    // When nothing matches, `last` is set to 0.
    auto none = Regex::findall("q", "abc", {}, &last);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(last, 0u);
    // The position pointer is left out here.
    EXPECT_EQ(Regex::findall("b", "abcb")->size(), 2u);  // null position pointer
}

// An empty match still counts as an entry, after which findall steps one byte so it ends. For "a*"
// on "b": an empty match at 0, then an empty match at 1 (the end), giving 2 entries with `last` =
// 1. For "a*" on "aab": "aa", then empty at 2 and at 3, giving 3 entries.
TEST(Regex, FindallEmptyMatchesStopAtTheEnd) {
    struct {
        const char* pattern;
        const char* text;
        size_t entries;
        size_t last;
    } cases[] = {
        {"a*", "", 1, 0},
        {"a*", "b", 2, 1},
        {"a*", "aab", 3, 3},
        {"x?", "abc", 4, 3},
        {"(a)|", "ba", 3, 2},
    };
    for (const auto& c : cases) {
        size_t last = 99;
        auto r = Regex::findall(c.pattern, c.text, {}, &last);
        EXPECT_EQ(r->size(), c.entries) << c.pattern << " on " << c.text;
        EXPECT_EQ(last, c.last) << c.pattern << " on " << c.text;
        EXPECT_LE(last, strlen(c.text));
    }
}

// The same malformed pattern throws from both search and findall.
TEST(Regex, BadPatternThrowsEveryTime) {
    EXPECT_THROW(Regex::search("(", "x"), std::regex_error);
    EXPECT_THROW(Regex::findall("(", "x"), std::regex_error);
}

// Four threads make 200 calls each with the same pattern, and every call must find both replies,
// so the atomic tally must reach 800.
TEST(Regex, SharedPatternFromManyThreads) {
    const std::string text = "AT OK\r\nhello\r\nAT OK\r\nworld\r\n";
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (Regex::findall(k_reply, text)->size() == 2) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 800);
}

}  // namespace
