// A program that uses the shared library (loaded as an application loads it) and ends
// without closing it: by exit() (a return from main ends the same way), with lines
// still queued, while its print hook runs, and with a connection, a direct connection
// and the scan service open. Each must end promptly with its own exit code.
// On Windows the process exit ends every other thread before the DLL hears of it, so
// nothing there may wait for the library's threads.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Tz9SDK.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "support/tz9_child_end.h"
#include "support/tz9_child_process.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"
#include "support/tz9_wine.h"

namespace {

using tz9test::ChildProcess;
using tz9test::SdkLoaded;

#ifdef _WIN32
// The exiting process's other threads are gone when the DLL is told: the lines not yet
// written out go to standard output then (the one the worker was cut short in, again),
// but none to a hook.
constexpr bool k_worker_survives_exit = false;
#else
constexpr bool k_worker_survives_exit = true;
#endif

constexpr int k_exit_limit_ms = tz9test::k_generous_ms;
const char k_refusal[] = "tz9_sdk_connect: ";  // the line an unknown box's connect logs

using ConnectFn = Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime);
using SetPrintFn = void (*)(FuncTz9SDKPrint);

// Queues one library line: a connect to a box no scan has found logs why it refuses.
void log_one_line(const SdkLoaded& sdk) {
    if (sdk.fn<ConnectFn>("tz9_sdk_connect")(0x0BADB0C5ULL, nullptr) != nullptr) std::abort();
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each hooked line goes to standard output between markers, so the parent can check it
// whole (and once: not through a buffer that a cut-short thread leaves for the runtime).
void print_marked(const char* text, size_t len) {
    tz9test::child_write_now("HOOK[" + std::string(text, len) + "]HOOK\n");
}

std::atomic<bool> hook_entered{false};
void slow_hook(const char* text, size_t len) {
    if (!hook_entered.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    print_marked(text, len);
}

// ---- lines queued just before exit(), with no hook: each must reach standard output,
// whole and in order, wherever the exit finds the logger's worker (not started yet,
// idle, or in the middle of a write) and whichever thread logged them.

// Two lines told apart, so that the order shows: a connect to a box no scan has found
// (A), and one to a box imported on a port whose name no lease takes (B).
const char k_line_a[] = "tz9_sdk_connect: tz9_handle413give mac is empty\n\n";
const char k_line_b[] =
    "tz9_sdk_connect: TZ9 device port name is too long for a port lease (at most 120 bytes)\n\n";

// The kinds logged: A and B by turns, so that a line written twice shows as a repeat.
std::string line_pattern(int lines) {
    std::string kinds;
    for (int i = 0; i < lines; ++i) kinds.push_back(i % 2 == 0 ? 'A' : 'B');
    return kinds;
}

void log_pattern(const SdkLoaded& sdk, Tz9Mac b_mac, const std::string& kinds) {
    auto connect = sdk.fn<ConnectFn>("tz9_sdk_connect");
    for (char kind : kinds) {
        if (connect(kind == 'A' ? 0x0BADB0C5ULL : b_mac, nullptr) != nullptr) std::abort();
    }
}

std::atomic<int> warm_up_lines{0};
void count_warm_up(const char*, size_t) { ++warm_up_lines; }

enum class Logger { not_started, idle };
enum class From { main_thread, other_thread };

void log_then_exit(Logger logger, From from, int lines) {
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    if (!sdk.loaded()) std::exit(3);
    tz9test::BoxSimulator box;
    auto import = sdk.fn<tz9test::ImportScanListFn>("user_update_scan_list");
    if (tz9test::import_sim_box(box, std::string(200, 'P'), import) != 0) std::exit(3);
    if (logger == Logger::idle) {
        // A line through a hook starts the worker; once the hook is gone the worker
        // waits for the next line.
        auto set_print = sdk.fn<SetPrintFn>("tz9_sdk_set_print_func");
        set_print(&count_warm_up);
        log_one_line(sdk);
        if (!tz9test::wait_until([] { return warm_up_lines.load() == 1; })) std::exit(3);
        set_print(nullptr);
    }
    const std::string kinds = line_pattern(lines);
    if (from == From::main_thread) {
        log_pattern(sdk, tz9test::sim_box_mac(box), kinds);
    } else {
        std::atomic<bool> logged{false};
        std::thread([&] {
            log_pattern(sdk, tz9test::sim_box_mac(box), kinds);
            logged = true;
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
        while (!logged) std::this_thread::yield();
    }
    std::exit(0);
}

// A few lines leave the worker waking or idle at the exit, many leave it writing.
constexpr int k_few_lines = 8;
constexpr int k_many_lines = 400;

TEST(ExitChild, DISABLED_FewLinesBeforeTheFirstWorker) {
    log_then_exit(Logger::not_started, From::main_thread, k_few_lines);
}
TEST(ExitChild, DISABLED_FewLinesToAnIdleWorker) { log_then_exit(Logger::idle, From::main_thread, k_few_lines); }
TEST(ExitChild, DISABLED_ManyLinesToAnIdleWorker) { log_then_exit(Logger::idle, From::main_thread, k_many_lines); }
TEST(ExitChild, DISABLED_FewLinesFromAnotherThread) {
    log_then_exit(Logger::not_started, From::other_thread, k_few_lines);
}
TEST(ExitChild, DISABLED_FewLinesFromAnotherThreadToAnIdleWorker) {
    log_then_exit(Logger::idle, From::other_thread, k_few_lines);
}
TEST(ExitChild, DISABLED_ManyLinesFromAnotherThread) {
    log_then_exit(Logger::idle, From::other_thread, k_many_lines);
}

// The kinds of the library's lines in the output, in order; a line that is not whole
// (its stamp, the text, its two line ends) shows as '?'.
std::string line_kinds(const std::string& output) {
    std::string kinds;
    const std::string name = "tz9_sdk_connect: ";
    for (size_t at = output.find(name); at != std::string::npos; at = output.find(name, at + 1)) {
        // "(stamp) " at a line start before it.
        size_t open = output.rfind('(', at);
        bool whole = open != std::string::npos && (open == 0 || output[open - 1] == '\n') && at >= open + 3 &&
                     output.compare(at - 2, 2, ") ") == 0;
        for (size_t i = open + 1; whole && i + 2 < at; ++i) whole = output[i] >= '0' && output[i] <= '9';
        if (whole && output.compare(at, sizeof k_line_a - 1, k_line_a) == 0) {
            kinds.push_back('A');
        } else if (whole && output.compare(at, sizeof k_line_b - 1, k_line_b) == 0) {
            kinds.push_back('B');
        } else {
            kinds.push_back('?');
        }
    }
    return kinds;
}

// All the lines in their order, one of them at most written twice (the one the ended
// worker may have been writing).
bool all_in_order(const std::string& kinds, const std::string& logged) {
    if (kinds == logged) return true;
    if (kinds.size() != logged.size() + 1) return false;
    for (size_t i = 1; i < kinds.size(); ++i) {
        if (kinds[i] == kinds[i - 1] && kinds.substr(0, i) + kinds.substr(i + 1) == logged) return true;
    }
    return false;
}

// ---- children: each runs in a process of its own and ends by exit()

TEST(ExitChild, DISABLED_LinesThenExit) {
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    log_one_line(sdk);
    log_one_line(sdk);
    tz9test::child_say("logged");
    std::exit(0);
}

TEST(ExitChild, DISABLED_HookedLinesThenExit) {
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    sdk.fn<SetPrintFn>("tz9_sdk_set_print_func")(&print_marked);
    for (int i = 0; i < 5; ++i) log_one_line(sdk);
    std::exit(0);
}

TEST(ExitChild, DISABLED_ExitWhileHookRuns) {
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    sdk.fn<SetPrintFn>("tz9_sdk_set_print_func")(&slow_hook);
    log_one_line(sdk);
    if (!tz9test::wait_until([] { return hook_entered.load(); })) std::exit(3);
    log_one_line(sdk);
    log_one_line(sdk);
    tz9test::child_say("hook-running");
    std::exit(0);
}

// A thread that holds standard output's stream lock for good, as one ended by the
// system inside a write to that stream leaves it. Returns once the lock is held.
void hold_stdout_lock_for_good() {
    static std::atomic<bool> held{false};
    std::thread([] {
#ifdef _WIN32
        _lock_file(stdout);
#else
        flockfile(stdout);
#endif
        held = true;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    if (!tz9test::wait_until([] { return held.load(); })) std::exit(3);
}

std::atomic<int> hooked_lines{0};
void counted_hook(const char* text, size_t len) {
    print_marked(text, len);
    ++hooked_lines;
}

// Everything logged has been written (through the hook) when the lock is taken.
TEST(ExitChild, DISABLED_StreamLockedWithNothingQueued) {
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    sdk.fn<SetPrintFn>("tz9_sdk_set_print_func")(&counted_hook);
    log_one_line(sdk);
    if (!tz9test::wait_until([] { return hooked_lines.load() == 1; })) std::exit(3);
    hold_stdout_lock_for_good();
    tz9test::child_write_now("\nTZ9:locked\n");
    std::exit(0);
}

// Lines are logged once the lock is held: the worker's write to the stream waits for
// it for good.
TEST(ExitChild, DISABLED_StreamLockedWithLinesQueued) {
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    hold_stdout_lock_for_good();
    for (int i = 0; i < 3; ++i) log_one_line(sdk);
    tz9test::child_write_now("\nTZ9:locked\n");
    std::exit(0);
}

// Imports a simulated box into the loaded library's registry, as a scan would have found it.
bool import_into(const SdkLoaded& sdk, tz9test::SimBoxOnPort& box) {
    return box.import(sdk.fn<tz9test::ImportScanListFn>("user_update_scan_list")) == 0;
}

TEST(ExitChild, DISABLED_ConnectionsOpenAtExit) {
    tz9test::SimBoxOnPort streamed;
    tz9test::BoxConfig other;
    other.box_mac = "A1B2C3D4E5F7";
    tz9test::SimBoxOnPort direct(other);
    if (!streamed.available() || !direct.available()) {
        tz9test::child_say("nobox");
        std::exit(0);
    }
    // Serial reads are in flight at the exit: Wine may stick in its own exit then.
    tz9test::report_library_detach_end();
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    tz9test::report_process_detach();
    ASSERT_EQ(sdk.fn<int (*)()>("tz9_sdk_scan_service_start")(), 0);
    ASSERT_TRUE(import_into(sdk, streamed));
    ASSERT_TRUE(import_into(sdk, direct));
    Tz9Handle* handle = sdk.fn<ConnectFn>("tz9_sdk_connect")(streamed.mac(), nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(tz9test::wait_until([&] { return sdk.fn<bool (*)(Tz9Handle*)>("tz9_sdk_get_record_conn_state")(handle); }));
    ASSERT_EQ(sdk.fn<E_Tz9SdkStatus (*)(Tz9Handle*)>("tz9_sdk_start_acq")(handle), e_tz9_sdk_ok);
    DeviceDirectHandle* raw = sdk.fn<DeviceDirectHandle* (*)(Tz9Mac)>("tz9_sdk_connect_direct")(direct.mac());
    ASSERT_NE(raw, nullptr);
    tz9test::child_say("open");
    // Neither handle is closed: the process ends with both open, and with the boxes'
    // simulators still running beside them.
    tz9test::report_exiting_thread();
    std::exit(0);
}

// Unloads the library with a connection still open: the unload stops and joins the
// connection's I/O thread, which would otherwise go on running in code that is no
// longer there. (A child process: the forgotten connection keeps its port leased.)

TEST(ExitChild, DISABLED_UnloadWithAConnectionOpen) {
    tz9test::SimBoxOnPort box;
    if (!box.available()) {
        tz9test::child_say("nobox");
        std::exit(0);
    }
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    ASSERT_TRUE(import_into(sdk, box));
    Tz9Handle* forgotten = sdk.fn<ConnectFn>("tz9_sdk_connect")(box.mac(), nullptr);
    ASSERT_NE(forgotten, nullptr);
    ASSERT_TRUE(tz9test::wait_until(
        [&] { return sdk.fn<bool (*)(Tz9Handle*)>("tz9_sdk_get_record_conn_state")(forgotten); }));
    ASSERT_EQ(sdk.fn<E_Tz9SdkStatus (*)(Tz9Handle*)>("tz9_sdk_start_acq")(forgotten), e_tz9_sdk_ok);
#if defined(__SANITIZE_ADDRESS__)
    // The connection left open stays allocated for good once the library's memory is
    // gone: the application's leak, by design, not one to report.
    __lsan_disable();
#endif
    ASSERT_TRUE(sdk.unload());
    tz9test::child_say("unloaded");
    // The box goes on streaming into a port nobody reads; the process must not notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::exit(0);
}

// ---- the parent side


struct Ended {
    bool in_time;
    int code;
    std::string output;
};

// A child stuck inside Wine's own exit, or one Wine could not start (see tz9_wine.h),
// is run again; one that does so every time counts as hung.
constexpr int k_runs_per_child = 6;

Ended run_child(const std::string& test) {
    for (int run = 1;; ++run) {
        ChildProcess child(test);
        Ended e{false, -1, {}};
        const tz9test::ChildEnd end = tz9test::watch_child_end(child, k_exit_limit_ms, &e.code);
        if (tz9test::ran_into_wine(end) && run < k_runs_per_child) continue;
        e.in_time = end == tz9test::ChildEnd::in_time;
        // Without the carriage returns a Windows text-mode stream adds.
        for (char c : child.output())
            if (c != '\r') e.output.push_back(c);
        return e;
    }
}

TEST(LibraryExit, QueuedLinesAreWrittenAndTheProcessEnds) {
    Ended e = run_child("ExitChild.DISABLED_LinesThenExit");
    ASSERT_TRUE(e.in_time) << "the exit hung\n" << e.output;
    EXPECT_EQ(e.code, 0) << e.output;
    EXPECT_GE(count(e.output, k_refusal), 2) << e.output;
    EXPECT_LE(count(e.output, k_refusal), k_worker_survives_exit ? 2 : 3) << e.output;
}

TEST(LibraryExit, LinesQueuedJustBeforeTheExitAllArriveWholeAndInOrder) {
    const struct {
        const char* child;
        int lines;
    } cases[] = {
        {"ExitChild.DISABLED_FewLinesBeforeTheFirstWorker", k_few_lines},
        {"ExitChild.DISABLED_FewLinesToAnIdleWorker", k_few_lines},
        {"ExitChild.DISABLED_ManyLinesToAnIdleWorker", k_many_lines},
        {"ExitChild.DISABLED_FewLinesFromAnotherThread", k_few_lines},
        {"ExitChild.DISABLED_FewLinesFromAnotherThreadToAnIdleWorker", k_few_lines},
        {"ExitChild.DISABLED_ManyLinesFromAnotherThread", k_many_lines},
    };
    // Where the exit ends the worker it finds, each run meets it at another moment.
    constexpr int k_runs = 20;
    for (const auto& c : cases) {
        for (int run = 0; run < k_runs; ++run) {
            Ended e = run_child(c.child);
            ASSERT_TRUE(e.in_time) << c.child << ": the exit hung\n" << e.output;
            ASSERT_EQ(e.code, 0) << c.child << "\n" << e.output;
            const std::string kinds = line_kinds(e.output);
            ASSERT_TRUE(all_in_order(kinds, line_pattern(c.lines)))
                << c.child << " run " << run << ": " << kinds.size() << " of " << c.lines << " lines: " << kinds
                << "\n" << e.output;
        }
    }
}

TEST(LibraryExit, HookedLinesReachTheHookWholeBeforeTheEnd) {
    Ended e = run_child("ExitChild.DISABLED_HookedLinesThenExit");
    ASSERT_TRUE(e.in_time) << "the exit hung\n" << e.output;
    EXPECT_EQ(e.code, 0) << e.output;
    // Lines only through the hook, each whole, none twice.
    const int hooked = count(e.output, std::string("HOOK[("));
    EXPECT_EQ(count(e.output, k_refusal), hooked) << e.output;
    EXPECT_EQ(count(e.output, "\n\n]HOOK"), hooked) << e.output;
    if (k_worker_survives_exit) {
        EXPECT_EQ(hooked, 5) << e.output;
    } else {
        EXPECT_LE(hooked, 5) << e.output;
    }
}

TEST(LibraryExit, AHookRunningAtExitDoesNotHoldTheProcess) {
    Ended e = run_child("ExitChild.DISABLED_ExitWhileHookRuns");
    ASSERT_TRUE(e.in_time) << "the exit hung\n" << e.output;
    EXPECT_EQ(e.code, 0) << e.output;
    ASSERT_NE(e.output.find("TZ9:hook-running"), std::string::npos) << e.output;
    // Lines are never written outside the hook, and never cut.
    EXPECT_EQ(count(e.output, k_refusal), count(e.output, "]HOOK")) << e.output;
    if (k_worker_survives_exit) {
        EXPECT_EQ(count(e.output, "]HOOK"), 3) << e.output;
    }
}

// Where the runtime's own exit flushes standard output under its stream lock, a
// program whose stream lock is held for good hangs at its exit with or without this
// library, and these cases show nothing. The C runtime's exit does not wait for that
// lock, neither glibc's nor msvcrt's under Wine; nor do this program's own C++
// streams, whose start-up object the library's core linked into it keeps.
const char* stream_lock_blocks_runtime_exit() {
#if defined(__SANITIZE_THREAD__)
    return "ThreadSanitizer's exit flushes standard output under its stream lock";
#else
    return nullptr;
#endif
}

TEST(LibraryExit, AStreamLockHeldForGoodDoesNotHoldTheExit) {
    if (const char* why = stream_lock_blocks_runtime_exit()) GTEST_SKIP() << why;
    const struct {
        const char* child;
        int lines;  // written by the exit, past the stream
    } cases[] = {
        {"ExitChild.DISABLED_StreamLockedWithNothingQueued", 0},
        // Where the worker survives the exit, the first line is the one it is stuck
        // writing and the other two are left; on Windows the exit writes all three, the
        // worker never got the stream.
        {"ExitChild.DISABLED_StreamLockedWithLinesQueued", k_worker_survives_exit ? 2 : 3},
    };
    for (const auto& c : cases) {
        Ended e = run_child(c.child);
        ASSERT_TRUE(e.in_time) << c.child << ": the exit hung\n" << e.output;
        EXPECT_EQ(e.code, 0) << c.child << "\n" << e.output;
        const size_t locked = e.output.find("TZ9:locked");
        ASSERT_NE(locked, std::string::npos) << c.child << "\n" << e.output;
        EXPECT_EQ(count(e.output.substr(locked), k_refusal), c.lines) << c.child << "\n" << e.output;
    }
}

TEST(LibraryExit, UnloadingWithAConnectionOpenStopsItsThread) {
    Ended e = run_child("ExitChild.DISABLED_UnloadWithAConnectionOpen");
    ASSERT_TRUE(e.in_time) << "the unload or the exit hung\n" << e.output;
    if (e.output.find("TZ9:nobox") != std::string::npos) GTEST_SKIP() << "no serial port link for a box here";
    EXPECT_NE(e.output.find("TZ9:unloaded"), std::string::npos) << e.output;
    EXPECT_EQ(e.code, 0) << e.output;
}

TEST(LibraryExit, ConnectionsAndTheScanServiceOpenAtExit) {
    for (int round = 0; round < 2; ++round) {
        Ended e = run_child("ExitChild.DISABLED_ConnectionsOpenAtExit");
        ASSERT_TRUE(e.in_time) << "the exit hung\n" << e.output;
        if (e.output.find("TZ9:nobox") != std::string::npos) GTEST_SKIP() << "no serial port link for a box here";
        EXPECT_NE(e.output.find("TZ9:open"), std::string::npos) << e.output;
        EXPECT_EQ(e.code, 0) << e.output;
    }
}

}  // namespace
