// Command names longer than an int32 can count, through a text mapped from one small
// block (see support/tz9_huge_text.h).
#include "base_lib/at_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/scoped_fake_monotonic.h"
#include "support/tz9_huge_text.h"

namespace {

int g_runs = 0;
void count_run(AtCmd* cmd) {
    ++g_runs;
    at_parser_echo_ok(cmd);
}
int32_t quiet_print(const void*, int32_t len) { return len; }

// A name of 2^32 + 5 bytes is no name of 5 bytes: it is not registered at all.
TEST(AtParserHugeText, ANameAnInt32CannotCountIsNotRegistered) {
    if (tz9test::k_huge_text_scan_too_costly) GTEST_SKIP() << tz9test::k_huge_text_skip_reason;
    tz9test::ScopedFakeMonotonic clock{1000 * 1000};
    AtCallback cb = {quiet_print, nullptr, malloc, free};
    AtParser* parser = at_parser_init(&cb, e_at_mode_at_only);
    ASSERT_NE(parser, nullptr);
    {
        const tz9test::HugeText name((uint64_t{1} << 32) + 5);
        at_parser_add_cmd(parser, name.c_str(), count_run, nullptr);
    }
    for (const std::string line : {"AT+aaaaa=1\r\n", "AT+=1\r\n"}) {
        SCOPED_TRACE(line);
        CStrView in = c_str_view_arr(line.data(), static_cast<int32_t>(line.size()));
        CStrView served{false, 0, nullptr};
        at_parser_run_input(parser, &in, &served);
        EXPECT_EQ(g_runs, 0);
    }
    at_parser_delete(parser);
}

}  // namespace
