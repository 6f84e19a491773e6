// A process exit never waits for the application's code: a callback that waits for a
// lock the exiting thread holds, callbacks of several connections that end the process
// at the same moment, and a callback that sleeps while another ends the process. And
// an exit on one thread while another unloads the library leaves the teardown to the
// unloading thread. Each
// child loads the shared library as an application does, runs simulated boxes on
// pseudo-terminals and ends by exit(0);
// the parent runs many at once and requires each to end in time with status 0, with
// no sanitizer report, and with the lines the library queued before the exit written.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "support/tz9_child_end.h"
#include "support/tz9_child_process.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"

namespace {

using tz9test::ChildProcess;
using tz9test::SdkLoaded;
using tz9test::SimBoxOnPort;

constexpr int k_end_limit_ms = 30000;  // a hang is for good; a loaded machine still ends far sooner
constexpr int k_boxes = 4;
constexpr int k_lines_before = 6;  // library lines queued just before the exit
const char k_case_variable[] = "TZ9_TEST_EXIT_CALLBACK_CASE";
const char k_refusal[] = "tz9_sdk_connect: ";  // the line an unknown box's connect logs

struct ExitCase {
    std::string what;  // the child's scenario
};

ExitCase case_from_environment() {
    ExitCase c;
    if (const char* text = std::getenv(k_case_variable)) c.what = text;
    return c;
}

// Never destroyed: the library's threads may still read these while the process ends.
ExitCase& the_case = *new ExitCase{};
std::mutex& app_lock = *new std::mutex;
std::atomic<bool> waiting_for_app_lock{false};
std::atomic<bool> sleeper_asleep{false};
std::atomic<int> at_barrier{0};
const SdkLoaded* sdk_in_use = nullptr;

template <typename Fn>
Fn sdk_fn(const char* name) {
    return sdk_in_use->fn<Fn>(name);
}

void log_lines(int n) {
    for (int i = 0; i < n; ++i)
        if (sdk_fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect")(0x0BADB0C5ULL, nullptr) != nullptr)
            std::abort();
}

// Every callback of the case's kind ends the process, all at one moment: each waits
// until all of them have arrived (or a while has passed), then calls exit.
void exit_with_the_others() {
    ++at_barrier;
    tz9test::wait_until([] { return at_barrier.load() >= k_boxes; }, 5000, 0);
    std::exit(0);
}

std::atomic<bool> first_data{false};
std::atomic<int> data_boxes{0};

void on_data(Tz9Handle* handle, Tz9NotifyData*) {
    const std::string& what = the_case.what;
    if (what == "several_data") {
        static thread_local bool seen = false;
        if (!seen) {
            seen = true;
            exit_with_the_others();
        }
    } else if (what == "held_lock") {
        waiting_for_app_lock = true;
        std::lock_guard<std::mutex> hold(app_lock);
        waiting_for_app_lock = false;
    } else if (what == "exit_during_unload") {
        data_boxes = 1;
    } else if (what == "other_sleeps") {
        // The first box's callback sleeps; another box's ends the process meanwhile.
        static std::atomic<Tz9Handle*> sleeper{nullptr};
        Tz9Handle* none = nullptr;
        if (sleeper.compare_exchange_strong(none, handle) || sleeper.load() == handle) {
            sleeper_asleep = true;
            std::this_thread::sleep_for(std::chrono::seconds(600));
        } else if (sleeper_asleep) {
            std::exit(0);
        }
    }
}

void on_record_start(Tz9Handle*) {
    if (the_case.what == "several_record") exit_with_the_others();
}
void on_record_stop(Tz9Handle*) {}
void on_box_link(Tz9Handle*) {
    if (the_case.what == "several_box_link") exit_with_the_others();
}
void on_box_unlink(Tz9Handle*) {}
void on_recorder_link(Tz9Handle* handle) { sdk_fn<E_Tz9SdkStatus (*)(Tz9Handle*)>("tz9_sdk_start_acq")(handle); }
void on_recorder_unlink(Tz9Handle*) {}

Tz9Handle* connect_with_callbacks(Tz9Mac mac) {
    Tz9Handle* handle = sdk_fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect")(mac, nullptr);
    if (handle == nullptr) return nullptr;
    using Pair = void (*)(Tz9Handle*, FuncTz9RecorderConnected, FuncTz9RecorderDisconnected);
    sdk_fn<void (*)(Tz9Handle*, FuncTz9DataNotify)>("tz9_sdk_register_data_notify")(handle, &on_data);
    sdk_fn<Pair>("tz9_sdk_register_record_state_notify")(handle, &on_record_start, &on_record_stop);
    sdk_fn<Pair>("tz9_sdk_register_box_conn_notify")(handle, &on_box_link, &on_box_unlink);
    sdk_fn<Pair>("tz9_sdk_register_conn_notify")(handle, &on_recorder_link, &on_recorder_unlink);
    return handle;
}

// ---- an exit while another thread unloads the library
//
// The main thread unloads the library with a connection left open; the print hook
// holds the logger's worker on the first line it writes during the unload, so the
// unload stops at the logger's end, the last of its objects, joining that worker:
// everything newer (the thread registry among them) is already gone. Another thread
// then calls exit(), which runs the library's older exit-time calls on that thread.

std::atomic<bool> unloading{false};
std::atomic<bool> hook_held{false};
pthread_t held_hook_thread;
// The thread the library joined last: the unload's join of the held worker never
// returns, and may begin before the worker has taken the line it is held on.
std::mutex& join_lock = *new std::mutex;
bool joined_any = false;
pthread_t last_joined;

void on_print(const char*, size_t) {
    if (!unloading) return;
    held_hook_thread = pthread_self();
    hook_held = true;
    for (;;) pause();
}

bool unload_joins_held_hook() {
    if (!hook_held) return false;
    std::lock_guard<std::mutex> lock(join_lock);
    return joined_any && pthread_equal(last_joined, held_hook_thread);
}

}  // namespace

// The program's own pthread_join, exported, so that the library's join of the logger's
// worker comes here first: it shows when the unload has reached the logger's end.
extern "C" __attribute__((visibility("default"))) int pthread_join(pthread_t thread, void** result) {
    using Join = int (*)(pthread_t, void**);
    static const Join next = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
    {
        std::lock_guard<std::mutex> lock(join_lock);
        joined_any = true;
        last_joined = thread;
    }
    return next(thread, result);
}

namespace {

// Registered before the library is loaded, so it runs after the library's own exit
// work: the application's later exit handlers must still run. After an exit that met
// an unload the process ends here: what the C library does next with a module whose
// unload is under way (its finalisers and its list of exit calls, walked by both
// threads) is its own.
void app_exit_handler() {
    tz9test::child_write_now("\nTZ9:app-exit-handler\n");
    if (unloading) _exit(0);
}

// Never reached when the process ends as asked: a status no case gives.
[[noreturn]] void ended_too_late() { tz9test::child_exit_now(5); }

TEST(ExitCallbackChild, DISABLED_Run) {
    std::atexit(app_exit_handler);
    the_case = case_from_environment();
    // Kept through the exit: the library's threads may still use the boxes' ports.
    auto& boxes = *new std::vector<std::unique_ptr<SimBoxOnPort>>;
    for (int i = 0; i < k_boxes; ++i) {
        tz9test::BoxConfig config;
        config.box_mac = "A1B2C3D4E5F" + std::to_string(i);
        config.box_id = "2101A1B2C3D4E5F" + std::to_string(i);
        boxes.push_back(std::make_unique<SimBoxOnPort>(config));
        if (!boxes.back()->available()) {
            tz9test::child_say("nobox");
            std::exit(0);
        }
    }
    auto* sdk = new SdkLoaded(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk->loaded());
    sdk_in_use = sdk;
    for (const auto& box : boxes) ASSERT_EQ(box->import(sdk->fn<tz9test::ImportScanListFn>("user_update_scan_list")), 0);
    const std::string& what = the_case.what;
    if (what == "exit_during_unload") {
        sdk->fn<void (*)(FuncTz9SDKPrint)>("tz9_sdk_set_print_func")(&on_print);
        ASSERT_NE(connect_with_callbacks(boxes[0]->mac()), nullptr);
        ASSERT_TRUE(tz9test::wait_until([] { return data_boxes.load() > 0; }, k_end_limit_ms));
        std::thread([] {
            if (!tz9test::wait_until([] { return unload_joins_held_hook(); }, k_end_limit_ms)) ended_too_late();
            std::exit(0);
        }).detach();
        unloading = true;
        sdk->unload();  // returns only when the unload never met the exit
        ended_too_late();
    }
    if (what == "held_lock") {
        std::unique_lock<std::mutex> hold(app_lock);
        ASSERT_NE(connect_with_callbacks(boxes[0]->mac()), nullptr);
        ASSERT_TRUE(tz9test::wait_until([] { return waiting_for_app_lock.load(); }, k_end_limit_ms));
        log_lines(k_lines_before);
        std::exit(0);  // still holding the lock the data callback waits for
    }
    log_lines(k_lines_before);
    const int connections = what == "other_sleeps" ? 2 : k_boxes;
    for (int i = 0; i < connections; ++i) ASSERT_NE(connect_with_callbacks(boxes[i]->mac()), nullptr);
    tz9test::wait_until([] { return false; }, k_end_limit_ms);
    ended_too_late();
}

// ---- the parent side

const char* const k_failure_marks[] = {"Sanitizer", "runtime error:", "terminate called", "LeakSanitizer",
                                       "ThreadSanitizer", "AddressSanitizer"};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs every case, several children at once, and checks each end. Children without a
// box skip the test.
void run_all(const std::vector<ExitCase>& cases, size_t at_once = 6) {
    std::deque<ExitCase> waiting(cases.begin(), cases.end());
    int hung = 0;
    while (!waiting.empty()) {
        std::vector<std::pair<ExitCase, std::unique_ptr<ChildProcess>>> runs;
        for (; !waiting.empty() && runs.size() < at_once; waiting.pop_front()) {
            const ExitCase& c = waiting.front();
            setenv(k_case_variable, c.what.c_str(), 1);
            runs.emplace_back(c, std::make_unique<ChildProcess>("ExitCallbackChild.DISABLED_Run", true));
        }
        for (auto& run : runs) {
            int code = -1;
            const tz9test::ChildEnd end = tz9test::watch_child_end(*run.second, k_end_limit_ms, &code);
            const std::string& out = run.second->output();
            const std::string what = run.first.what + "\n" + out;
            if (out.find("TZ9:nobox") != std::string::npos) GTEST_SKIP() << "no pty for a box here:\n" << out;
            if (end != tz9test::ChildEnd::in_time) {
                ++hung;
                ADD_FAILURE() << "hung: " << what;
                continue;
            }
            EXPECT_EQ(code, 0) << what;
            for (const char* mark : k_failure_marks) EXPECT_EQ(out.find(mark), std::string::npos) << what;
            EXPECT_NE(out.find("TZ9:app-exit-handler"), std::string::npos) << what;
            // Every line queued before the exit is written (the library's own lines of
            // the connections come on top).
            if (run.first.what != "exit_during_unload") {
                EXPECT_GE(count(out, k_refusal), k_lines_before) << what;
            }
        }
    }
    EXPECT_EQ(hung, 0);
}

std::vector<ExitCase> repeated(const std::string& what, int times) { return std::vector<ExitCase>(times, {what}); }

TEST(LibraryExitCallbacks, ExitWhileADataCallbackWaitsForTheExitingThreadsLock) {
    run_all(repeated("held_lock", 24));
}

TEST(LibraryExitCallbacks, ExitFromTheCallbacksOfSeveralConnectionsAtOnce) {
    std::vector<ExitCase> cases;
    for (int i = 0; i < 20; ++i)
        for (const char* what : {"several_data", "several_box_link", "several_record"}) cases.push_back({what});
    run_all(cases);
}

TEST(LibraryExitCallbacks, ExitFromACallbackWhileAnotherSleeps) { run_all(repeated("other_sleeps", 24)); }

// Before, the exiting thread took the process exit for its own and stopped the thread
// registry that the unloading thread had already destroyed.
TEST(LibraryExitCallbacks, ExitWhileAnotherThreadUnloadsTheLibrary) { run_all(repeated("exit_during_unload", 12)); }

}  // namespace
