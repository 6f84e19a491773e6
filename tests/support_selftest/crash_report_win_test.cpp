// A crash fails a Windows test program with its own status every time, wherever it
// happens (the test's thread, another thread, before main), although Wine alone gives
// such a process status 0 now and then. The children here crash on purpose, each kind
// many times over; the Wine runner's own test runs this program as well
// (wine_run/wine_run_test.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tz9_child_process.h"
#include "support/tz9_wait.h"

namespace {

const char k_kind_variable[] = "TZ9_TEST_CRASH_KIND";

std::string crash_kind() {
    const char* kind = std::getenv(k_kind_variable);
    return kind != nullptr ? kind : "";
}

void write_through_null() {
    int* volatile null = nullptr;
    *null = 1;
}

// Never true: the compiler cannot know, so each call keeps a frame of its own.
volatile bool stop_recursing = false;

// Each frame is written after the deeper call returns, so none can be reused.
int recurse(volatile char* caller) {
    volatile char frame[1024];
    frame[0] = caller[0];
    if (stop_recursing) return 0;
    frame[1] = static_cast<char>(recurse(frame));
    return frame[1];
}

void overflow_the_stack() {
    volatile char base[1] = {1};
    recurse(base);
}

void divide_by_zero() {
    volatile int one = 1;
    volatile int zero = 0;
    volatile int quotient = one / zero;
    (void)quotient;
}

DWORD WINAPI write_through_null_thread(LPVOID) {
    write_through_null();
    return 0;
}

// Each kind of crash, run in the child's test body unless said.
void crash_as(const std::string& kind) {
    if (kind == "null-write") write_through_null();
    if (kind == "null-write-std-thread") std::thread(write_through_null).join();
    if (kind == "null-write-windows-thread") {
        HANDLE thread = CreateThread(nullptr, 0, write_through_null_thread, nullptr, 0, nullptr);
        if (thread != nullptr) WaitForSingleObject(thread, INFINITE);
    }
    if (kind == "abort") std::abort();
    if (kind == "terminate") std::terminate();
    if (kind == "throw-in-std-thread") std::thread([] { throw std::runtime_error("thrown in a thread"); }).join();
    if (kind == "illegal-instruction") __builtin_trap();
    if (kind == "stack-overflow-in-std-thread") std::thread(overflow_the_stack).join();
    if (kind == "divide-by-zero") divide_by_zero();
}

// The program's own load-time code crashes when asked: after the earliest constructor,
// as the library's load-time code would.
const bool crashed_at_start = [] {
    if (crash_kind() == "null-write-at-start") write_through_null();
    return false;
}();

}  // namespace

TEST(CrashReportChild, DISABLED_Crash) {
    tz9test::child_say("crashing");
    crash_as(crash_kind());
    tz9test::child_say("no crash: " + crash_kind());
}

TEST(CrashReportChild, DISABLED_Pass) { tz9test::child_say("passed"); }

TEST(CrashReport, EveryKindOfCrashFailsTheChildEveryTime) {
    struct Case {
        const char* kind;
        DWORD status;
    };
    const DWORD k_abort = 3;  // the C runtime's status for an abort
    const Case cases[] = {
        {"null-write", EXCEPTION_ACCESS_VIOLATION},
        {"null-write-std-thread", EXCEPTION_ACCESS_VIOLATION},
        {"null-write-windows-thread", EXCEPTION_ACCESS_VIOLATION},
        {"null-write-at-start", EXCEPTION_ACCESS_VIOLATION},
        {"abort", k_abort},
        {"terminate", k_abort},
        {"throw-in-std-thread", k_abort},
        {"illegal-instruction", EXCEPTION_ILLEGAL_INSTRUCTION},
        {"stack-overflow-in-std-thread", EXCEPTION_STACK_OVERFLOW},
        {"divide-by-zero", EXCEPTION_INT_DIVIDE_BY_ZERO},
    };
    // Wine alone gave status 0 about one time in three: a dozen runs of each kind.
    const int k_runs = 12;
    for (const Case& c : cases) {
        _putenv_s(k_kind_variable, c.kind);
        std::vector<std::unique_ptr<tz9test::ChildProcess>> children;
        for (int run = 0; run < k_runs; ++run)
            children.push_back(std::make_unique<tz9test::ChildProcess>("CrashReportChild.DISABLED_Crash", true));
        _putenv_s(k_kind_variable, "");
        for (auto& child : children) {
            int code = 0;
            ASSERT_TRUE(child->ends_within(tz9test::k_generous_ms, &code)) << c.kind << ": " << child->output();
            EXPECT_EQ(static_cast<DWORD>(code), c.status) << c.kind << ": " << child->output();
            EXPECT_NE(child->output().find("\nTZ9 crash: "), std::string::npos) << c.kind << ": " << child->output();
            EXPECT_EQ(child->output().find("TZ9:no crash"), std::string::npos) << c.kind << ": " << child->output();
        }
    }
}

// Without a crash nothing is reported and the status is the program's own.
TEST(CrashReport, AChildThatDoesNotCrashPasses) {
    tz9test::ChildProcess child("CrashReportChild.DISABLED_Pass", true);
    int code = -1;
    ASSERT_TRUE(child.ends_within(tz9test::k_generous_ms, &code)) << child.output();
    EXPECT_EQ(code, 0) << child.output();
    EXPECT_EQ(child.output().find("TZ9 crash"), std::string::npos) << child.output();
}

// The runner's mark is left by the program that the runner started, not by its children.
TEST(CrashReport, TheRunnersMarkIsNotPassedToChildren) {
    EXPECT_EQ(std::getenv("TZ9_WINE_RUN_STARTED"), nullptr);
    wchar_t value[8];
    EXPECT_EQ(GetEnvironmentVariableW(L"TZ9_WINE_RUN_STARTED", value, 8), 0u);
}
