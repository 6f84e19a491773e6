// Freeing the library (FreeLibrary, dlclose) while one of its threads runs the
// application's code: the logger's worker inside the print hook, a connection's I/O
// thread inside the data callback. The unload waits for that code to return and
// writes out every queued line (through the hook) before the worker ends. A thread
// ended where it was would leave the application's lock, or the C runtime's lock of
// standard output, held for good (the unload itself then waits on the latter for ever),
// cut the hook off and lose the lines still queued.
//
// Each case runs in a child process of its own (the cases side by side), which loads
// the library as an application does, makes it busy, frees it from its main thread or
// from another one, checks what the application sees afterwards, and loads the library
// again to enumerate, connect a simulated box and receive its data.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "support/tz9_child_end.h"
#include "support/tz9_child_process.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"

namespace {

using tz9test::ChildEnd;
using tz9test::ChildProcess;
using tz9test::SdkLoaded;

using ConnectFn = Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime);
using HandleFn = void (*)(Tz9Handle*);
using SetPrintFn = void (*)(FuncTz9SDKPrint);

// What the application's code does while the library is freed.
enum class Busy {
    stdout_hook,     // the hook writes its line to standard output, whose reader sleeps
    lock_hook,       // the hook holds the application's own lock
    progress_hook,   // the hook works on, step by step
    waiting_hook,    // the hook waits
    stdout_blocked,  // no hook: the library's own lines go to that standard output
    data_callback,   // the data callback sleeps
};

struct UnloadCase {
    Busy busy;
    bool from_main;  // FreeLibrary (dlclose) on the main thread, else on another one
};

// The durations of the application's slow code.
constexpr int k_reader_sleep_ms = 12000;
constexpr int k_lock_hold_ms = 6000;
constexpr int k_progress_ms = 8000;
constexpr int k_progress_step_ms = 100;
constexpr int k_hook_wait_ms = 20000;
constexpr int k_callback_sleep_ms = 8000;

// Lines queued behind the slow one: a few through a hook; with no hook, many more than
// the C runtime's buffer of standard output holds, so that the worker's writes meet
// the full pipe.
constexpr int k_hooked_lines = 5;
constexpr int k_stdout_lines = 200;

// Far above what any case takes: only a stuck unload runs into it.
constexpr int k_child_limit_ms = 4 * tz9test::k_generous_ms;

const char k_refusal[] = "tz9_sdk_connect: ";  // the line an unknown box's connect logs
const char k_io_end[] = "serial_task: task end";  // a connection's I/O thread ends

bool writes_to_stdout(Busy busy) { return busy == Busy::stdout_hook || busy == Busy::stdout_blocked; }
// A hook is set in every case but one; in the data case it only counts the lines.
bool hooked(Busy busy) { return busy != Busy::stdout_blocked; }
bool slow_hook(Busy busy) { return hooked(busy) && busy != Busy::data_callback; }
int lines_of(Busy busy) { return busy == Busy::stdout_blocked ? k_stdout_lines : k_hooked_lines; }

const char* name_of(Busy busy) {
    switch (busy) {
        case Busy::stdout_hook: return "StdoutHook";
        case Busy::lock_hook: return "LockHook";
        case Busy::progress_hook: return "ProgressHook";
        case Busy::waiting_hook: return "WaitingHook";
        case Busy::stdout_blocked: return "StdoutBlocked";
        case Busy::data_callback: return "DataCallback";
    }
    return "";
}

std::string name_of(const UnloadCase& c) { return std::string(name_of(c.busy)) + (c.from_main ? "Main" : "Thread"); }

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- the child: the application

Busy the_busy = Busy::lock_hook;
std::mutex app_lock;                     // the application's own lock
std::atomic<bool> hook_armed{false};      // the next hook call is the slow one
std::atomic<bool> callback_armed{false};  // the next data call is the slow one
std::atomic<bool> slow_entered{false};
std::atomic<bool> slow_returned{false};
std::atomic<int> hook_entered{0};
std::atomic<int> hook_returned{0};
std::atomic<int> refusals_hooked{0};
std::atomic<int> io_ends_hooked{0};
std::atomic<int> progress_steps{0};
std::atomic<int> packets_after_reload{0};
tz9test::SimBoxOnPort* left_running = nullptr;

void write_marked_to_stdout(const char* text, size_t len) {
    const std::string marked = "HOOK[" + std::string(text, len) + "]HOOK\n";
    std::fwrite(marked.data(), 1, marked.size(), stdout);
    std::fflush(stdout);
}

void be_slow_in_hook(const char* text, size_t len) {
    switch (the_busy) {
        case Busy::stdout_hook:
            write_marked_to_stdout(text, len);  // waits for the reader, under stdout's lock
            break;
        case Busy::lock_hook: {
            std::lock_guard<std::mutex> hold(app_lock);
            std::this_thread::sleep_for(std::chrono::milliseconds(k_lock_hold_ms));
            break;
        }
        case Busy::progress_hook:
            for (int step = 0; step < k_progress_ms / k_progress_step_ms; ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(k_progress_step_ms));
                ++progress_steps;
            }
            break;
        default:
            std::this_thread::sleep_for(std::chrono::milliseconds(k_hook_wait_ms));
            break;
    }
}

void print_hook(const char* text, size_t len) {
    ++hook_entered;
    const std::string line(text, len);
    if (line.find(k_refusal) != std::string::npos) ++refusals_hooked;
    if (line.find(k_io_end) != std::string::npos) ++io_ends_hooked;
    if (hook_armed.exchange(false)) {
        slow_entered = true;
        be_slow_in_hook(text, len);
        slow_returned = true;
    } else if (the_busy == Busy::stdout_hook) {
        write_marked_to_stdout(text, len);
    }
    ++hook_returned;
}

void slow_data_callback(Tz9Handle*, Tz9NotifyData*) {
    if (!callback_armed.exchange(false)) return;
    slow_entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(k_callback_sleep_ms));
    slow_returned = true;
}

void count_packet(Tz9Handle*, Tz9NotifyData*) { ++packets_after_reload; }

// Connects the box through the loaded library, with `on_data` as its data callback,
// and starts an acquisition once its recorder is linked; null when that fails.
Tz9Handle* acquire_from(const SdkLoaded& sdk, tz9test::SimBoxOnPort& box, FuncTz9DataNotify on_data) {
    if (box.import(sdk.fn<tz9test::ImportScanListFn>("user_update_scan_list")) != 0) return nullptr;
    Tz9Handle* handle = sdk.fn<ConnectFn>("tz9_sdk_connect")(box.mac(), nullptr);
    if (handle == nullptr) return nullptr;
    sdk.fn<void (*)(Tz9Handle*, FuncTz9DataNotify)>("tz9_sdk_register_data_notify")(handle, on_data);
    auto linked = sdk.fn<bool (*)(Tz9Handle*)>("tz9_sdk_get_record_conn_state");
    if (!tz9test::wait_until([&] { return linked(handle); }) ||
        sdk.fn<E_Tz9SdkStatus (*)(Tz9Handle*)>("tz9_sdk_start_acq")(handle) != e_tz9_sdk_ok) {
        sdk.fn<HandleFn>("tz9_sdk_disconnect")(handle);
        return nullptr;
    }
    return handle;
}

class UnloadBusyChild : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(UnloadBusyChild, DISABLED_FreeWhileBusy) {
    const UnloadCase c = GetParam();
    the_busy = c.busy;
    tz9test::BoxConfig later_config;  // the box of the reload, never connected before it
    later_config.box_mac = "A1B2C3D4E5F7";
    later_config.box_id = "2101A1B2C3D4E5F7";
    tz9test::SimBoxOnPort later(later_config);
    std::unique_ptr<tz9test::SimBoxOnPort> busy_box;
    if (c.busy == Busy::data_callback) busy_box = std::make_unique<tz9test::SimBoxOnPort>();
    if (!later.available() || (busy_box && !busy_box->available())) {
        tz9test::child_say("nobox");
        return;
    }

    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    if (hooked(c.busy)) {
        sdk.fn<SetPrintFn>("tz9_sdk_set_print_func")(&print_hook);
        hook_armed = slow_hook(c.busy);
    }
    if (c.busy == Busy::data_callback) {
        // Left open at the unload: the application forgot it (the unload stops its thread
        // and closes it).
        Tz9Handle* forgotten = acquire_from(sdk, *busy_box, &slow_data_callback);
        ASSERT_NE(forgotten, nullptr);
        callback_armed = true;
    }
    if (writes_to_stdout(c.busy)) {
        // The parent stops reading, then lets this child go on.
        tz9test::child_say("ready");
        tz9test::child_wait_for_parent();
        ASSERT_TRUE(tz9test::child_fill_stdout_pipe());
    }
    // A connect to a box no scan found logs one line. With a slow hook, the first line's
    // call is the slow one and the others are queued while it runs; with no hook the
    // worker's writes meet the full pipe on their own.
    auto log_line = [&] { EXPECT_EQ(sdk.fn<ConnectFn>("tz9_sdk_connect")(0x0BADB0C5ULL, nullptr), nullptr); };
    int logged = 0;
    if (slow_hook(c.busy)) {
        log_line();
        ++logged;
    }
    if (c.busy != Busy::stdout_blocked) {
        ASSERT_TRUE(tz9test::wait_until([] { return slow_entered.load(); }));
    }
    for (; logged < lines_of(c.busy); ++logged) log_line();

    bool freed = false;
    if (c.from_main) {
        freed = sdk.unload();
    } else {
        std::thread([&] { freed = sdk.unload(); }).join();
    }
    ASSERT_TRUE(freed);
    // Standard output works (the parent finds every line written before this one).
    tz9test::child_say("freed");
    if (c.busy != Busy::stdout_blocked) {
        EXPECT_TRUE(slow_returned.load()) << "the slow call was cut off";
    }
    if (hooked(c.busy)) {
        EXPECT_EQ(hook_entered.load(), hook_returned.load()) << "a hook call was cut off";
        EXPECT_EQ(refusals_hooked.load(), k_hooked_lines) << "queued lines were lost";
    }
    // The forgotten connection's I/O thread logs as the unload stops it, once the callback
    // has returned: that line too reaches the hook before the unload is over.
    if (c.busy == Busy::data_callback) {
        EXPECT_EQ(io_ends_hooked.load(), 1) << "the line logged during the unload was lost";
    }
    EXPECT_EQ(progress_steps.load(), c.busy == Busy::progress_hook ? k_progress_ms / k_progress_step_ms : 0);
    EXPECT_TRUE(app_lock.try_lock()) << "the application's lock stays held";
    app_lock.unlock();

    // Loaded again, the library works: it enumerates, connects and delivers data.
    SdkLoaded again(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(again.loaded());
    // The scan service's owner may be another child, freeing its library just then: its
    // answer fails, and this one enumerates again, as an application would.
    auto enumerate = again.fn<const Tz9Device* (*)()>("tz9_sdk_enum_device");
    auto scan_status = again.fn<int (*)()>("tz9_sdk_scan_service_status");
    EXPECT_TRUE(tz9test::wait_until([&] { return enumerate() != nullptr && scan_status() == 0; },
                                    tz9test::k_generous_ms, tz9test::k_enumeration_pause_ms))
        << "no enumeration succeeded";
    Tz9Handle* handle = acquire_from(again, later, &count_packet);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(tz9test::wait_until([] { return packets_after_reload.load() > 0; }));
    again.fn<HandleFn>("tz9_sdk_disconnect")(handle);
    EXPECT_TRUE(again.unload());
    tz9test::child_say("reloaded");
    // The box whose connection was left open streams on into a port that nobody reads
    // any more: its writes may block for good, so it is left running until the process
    // ends.
    if (busy_box) left_running = busy_box.release();
}

std::vector<UnloadCase> all_cases() {
    std::vector<UnloadCase> cases;
    for (Busy busy : {Busy::stdout_hook, Busy::lock_hook, Busy::progress_hook, Busy::waiting_hook,
                      Busy::stdout_blocked, Busy::data_callback})
        for (bool from_main : {true, false}) cases.push_back({busy, from_main});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Case, UnloadBusyChild, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<UnloadCase>& info) { return name_of(info.param); });

// ---- the parent

struct Ended {
    UnloadCase c;
    ChildEnd end = ChildEnd::hung;
    int code = -1;
    std::string output;  // without the filler of the pipe and the carriage returns
};

// A child's inheritable pipe ends exist while it is being started: two started at once
// (on Windows) would each inherit the other's, and hold its input open.
std::mutex starting;

// A child Wine could not start is started again, a few times at most.
constexpr int k_starts = 4;

Ended run_case(const UnloadCase& c) {
    Ended e;
    e.c = c;
    for (int start = 1; start <= k_starts; ++start) {
        std::unique_ptr<ChildProcess> child;
        {
            std::lock_guard<std::mutex> hold(starting);
            child = std::make_unique<ChildProcess>("Case/UnloadBusyChild.DISABLED_FreeWhileBusy/" + name_of(c));
        }
        if (writes_to_stdout(c.busy) && child->wait_for("ready", k_child_limit_ms)) {
            // The reader sleeps: the child fills the pipe and frees the library meanwhile.
            child->release();
            std::this_thread::sleep_for(std::chrono::milliseconds(k_reader_sleep_ms));
        }
        e.end = tz9test::watch_child_end(*child, k_child_limit_ms, &e.code);
        e.output.clear();
        for (char ch : child->output())
            if (ch != '\r' && ch != '~') e.output.push_back(ch);
        if (e.end != ChildEnd::wine_no_start) break;
    }
    return e;
}

// The lines the library wrote before the child said it had freed it.
int count_before_freed(const std::string& output, const std::string& mark) {
    const size_t freed = output.find("TZ9:freed");
    return count(output.substr(0, freed), mark);
}

TEST(LibraryUnloadBusy, HookOrCallbackInProgressCompletesAndEveryLineIsWritten) {
    const std::vector<UnloadCase> cases = all_cases();
    std::vector<Ended> ended(cases.size());
    std::vector<std::thread> parents;
    for (size_t i = 0; i < cases.size(); ++i) parents.emplace_back([&, i] { ended[i] = run_case(cases[i]); });
    for (std::thread& parent : parents) parent.join();

    for (const Ended& e : ended) {
        const std::string what = name_of(e.c) + ":\n" + e.output;
        if (e.output.find("TZ9:nobox") != std::string::npos) GTEST_SKIP() << "no serial port link for a box here";
        if (e.end != ChildEnd::in_time) {
            ADD_FAILURE() << (e.end == ChildEnd::hung ? "the unload (or the child) hung: " : "the child never ran: ")
                          << what;
            continue;
        }
        EXPECT_EQ(e.code, 0) << what;
        EXPECT_NE(e.output.find("TZ9:freed"), std::string::npos) << what;
        EXPECT_NE(e.output.find("TZ9:reloaded"), std::string::npos) << what;
        if (e.c.busy == Busy::stdout_hook) {
            // Each line through the hook, whole.
            EXPECT_EQ(count_before_freed(e.output, std::string("HOOK[(")), k_hooked_lines) << what;
            EXPECT_EQ(count_before_freed(e.output, k_refusal), k_hooked_lines) << what;
            EXPECT_EQ(count_before_freed(e.output, "\n]HOOK"), count_before_freed(e.output, "HOOK[")) << what;
        } else if (e.c.busy == Busy::stdout_blocked) {
            EXPECT_EQ(count_before_freed(e.output, k_refusal), k_stdout_lines) << what;
        }
    }
}

}  // namespace
