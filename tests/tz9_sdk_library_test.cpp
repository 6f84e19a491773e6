/*
 * Checks behaviour of the library that needs no box: the version text, the heart-rate export, how
 * log lines move between a print hook and standard output, and the binary layout of the exported
 * records. The logging test redirects std::cout and swaps the hook, so it flushes the asynchronous
 * logger around each step to keep lines from landing on the wrong side of a switch.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "cpp_log.h"
#include "kq_log.h"

namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
// The hook may run on the logger's worker thread, so g_lines is read and written only under
// g_mutex.
void hook(const char* text, size_t len) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(text, len);
}
}  // namespace

TEST(Tz9SdkLibrary, VersionIsAStaticText) {
    const char* first = tz9_sdk_get_version();
    EXPECT_STREQ(first, "1.2.0");
    // The same pointer on a second call shows the text is static storage, not a buffer made per
    // call.
    EXPECT_EQ(tz9_sdk_get_version(), first);
}

TEST(Tz9SdkLibrary, HeartRateIsAlwaysZero) {
    EXPECT_EQ(tz9_sdk_get_heart_rate(nullptr), 0.0f);
    EXPECT_EQ(tz9_sdk_get_heart_rate(reinterpret_cast<Tz9Handle*>(0x1)), 0.0f);  // never read
}

TEST(Tz9SdkLibrary, PrintHookTakesLinesAndNullGivesThemBackToStandardOutput) {
    // Earlier queued lines are flushed first so they do not end up in the redirected stream.
    AsyncLogger::get_ins()->flush();
    std::stringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());

    tz9_sdk_set_print_func(&hook);
    kq_log_out("to the hook\n");
    // Each line is flushed out before the hook changes, so it goes where the hook pointed when it
    // was logged.
    AsyncLogger::get_ins()->flush();
    tz9_sdk_set_print_func(nullptr);
    kq_log_out("to stdout\n");
    AsyncLogger::get_ins()->flush();

    // std::cout is restored before any expectation, so failure messages reach the real output.
    std::cout.rdbuf(saved);
    EXPECT_EQ(out.str(), "to stdout\n");
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_lines, std::vector<std::string>{"to the hook\n"});
}

TEST(Tz9SdkLibrary, RecordLayoutsMatchTheHeader) {
    // Size 56 with alignment 1 means the record is packed, with no padding between fields.
    EXPECT_EQ(sizeof(Tz9NotifyData), 56u);
    EXPECT_EQ(alignof(Tz9NotifyData), 1u);
    EXPECT_EQ(offsetof(Tz9Device, mac), 8u);
    EXPECT_EQ(sizeof(Tz9Device), 56u);
    EXPECT_EQ(sizeof(E_Tz9SdkStatus), 4u);
    EXPECT_EQ(static_cast<uint32_t>(e_tz9_sdk_invalid_arg), 3u);
}
