// The parent's side of a child process: a child's tag counts only as a line of its own
// (a library line written into the middle of it, or a longer tag, is not the child
// saying it), and waiting for a child's end never leaves it stuck on a full pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bounded_run.h"
#include "support/tz9_child_process.h"

namespace {

struct TagCase {
    const char* what;
    std::string output;
    size_t said_up_to;  // npos: not said
};

constexpr size_t k_not_said = std::string::npos;

}  // namespace

TEST(ChildProcess, TagsArriveWholeOnALineOfTheirOwn) {
    const std::string log = "(1767225600000) listen_hub_task: {\"devices\":[]}\n";
    const TagCase cases[] = {
        {"a line of its own", "gtest\nTZ9:owner\nmore", 16},
        {"the first line", "TZ9:owner\n", 10},
        {"a text-mode line end", "\r\nTZ9:owner\r\n", 13},
        {"a later line after a cut one", "\nTZ9:" + log + "owner\nTZ9:owner\n",
         ("\nTZ9:" + log + "owner\n").size() + 10},
        {"a log line inside the tag's line", "\nTZ9:" + log + "owner\n", k_not_said},
        {"a longer tag", "\nTZ9:owners\n", k_not_said},
        {"the tag inside another line", "\nsaid TZ9:owner\n", k_not_said},
        {"a line not yet ended", "\nTZ9:owner", k_not_said},
        {"a line end of only a carriage return so far", "\nTZ9:owner\r", k_not_said},
    };
    for (const TagCase& c : cases) {
        EXPECT_EQ(tz9test::end_of_tag_line(c.output, "owner"), c.said_up_to) << c.what;
    }
}

// Writes far more than a pipe holds once the parent has stopped reading.
TEST(ChildProcessChild, DISABLED_WritesMuchThenEnds) {
    tz9test::child_say("writing");
    tz9test::child_wait_for_parent();
    const std::string line(1000, 'w');
    for (int i = 0; i < 2000; ++i) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::exit(0);
}

// Writes less than a pipe holds, so that it ends without the parent reading any of it.
constexpr int k_unread_lines = 40;
TEST(ChildProcessChild, DISABLED_WritesALittleThenEnds) {
    const std::string line(1000, 'u');
    for (int i = 0; i < k_unread_lines; ++i) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::exit(0);
}

// A child found ended once the time to read has run out still has all it wrote read.
TEST(ChildProcess, AnEndFoundAfterTheReadingTimeKeepsTheUnreadOutput) {
    tz9test::run_bounded([] {
        tz9test::ChildProcess child("ChildProcessChild.DISABLED_WritesALittleThenEnds");
        int code = -1;
        while (!child.ended_within(0, &code)) {
        }
        EXPECT_EQ(code, 0);
        EXPECT_GE(child.output().size(), k_unread_lines * 1001u) << child.output().size();
    });
}

TEST(ChildProcess, WaitingForTheEndReadsWhatTheChildStillWrites) {
    tz9test::run_bounded([] {
        tz9test::ChildProcess child("ChildProcessChild.DISABLED_WritesMuchThenEnds");
        ASSERT_TRUE(child.wait_for("writing")) << child.output();
        child.release();
        EXPECT_EQ(child.wait(), 0);
        EXPECT_GE(child.output().size(), 2000u * 1000u);
    });
}
