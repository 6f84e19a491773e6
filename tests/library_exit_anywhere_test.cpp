// A program may end its process from any thread at any moment: inside one of the
// library's callbacks (on a library thread), or from a thread of its own while another
// connects, records and disconnects. Each child below loads the shared library as an
// application does, runs several simulated boxes and ends by one way (exit or
// quick_exit) at one moment; the parent runs many of them with spread moments and
// requires each to end in time with the status it gave, with no sanitizer report and
// no abort. The moments include the reopen of a box's port: a serial link gone silent,
// and a network link whose TCP connection is cut.
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Tz9SDK.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_child_end.h"
#include "support/tz9_child_process.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"
#include "support/tz9_wine.h"

namespace {

using tz9test::ChildEnd;
using tz9test::ChildProcess;
using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::SdkLoaded;
using tz9test::SimBoxOnPort;

constexpr int k_boxes = 3;
constexpr int k_end_limit_ms = 60000;  // far above the prompt end asked of the product
const char k_case_variable[] = "TZ9_TEST_EXIT_CASE";

// ---- what a child does, told by its parent through the environment

struct EndCase {
    std::string way;    // "exit", "quick_exit", or "main_ends": the main thread ends alone
    std::string where;  // the callback that ends the process, "thread", or what main did
    int nth;            // ends in the callback's nth call (from 1)
    int delay_ms;       // "thread": how long the other thread lets the main one work
    std::string link = "serial";  // a reopen: the port that is reopened, "serial" or "network"
};

// "exit" and the end of the main thread give 0.
int status_of(const std::string& way) { return way == "quick_exit" ? 7 : 0; }

EndCase case_from_environment() {
    EndCase c{"exit", "data", 1, 0};
    if (const char* text = std::getenv(k_case_variable)) {
        std::istringstream in(text);
        in >> c.way >> c.where >> c.nth >> c.delay_ms >> c.link;
    }
    return c;
}

void set_case_for_children(const EndCase& c) {
    const std::string text = c.way + " " + c.where + " " + std::to_string(c.nth) + " " + std::to_string(c.delay_ms) +
                             " " + c.link;
#ifdef _WIN32
    _putenv_s(k_case_variable, text.c_str());
#else
    setenv(k_case_variable, text.c_str(), 1);
#endif
}

// Never destroyed: the library's threads may still read it while the process ends.
EndCase& the_case = *new EndCase{};
std::atomic<int> calls{0};
std::atomic<bool> ending{false};
std::atomic<int> packets{0};
std::atomic<int> box_links{0};
std::atomic<int> box_unlinks{0};

[[noreturn]] void end_process() {
    const int status = status_of(the_case.way);
    tz9test::report_exiting_thread();
#if defined(_WIN32) && !defined(_UCRT)
    std::exit(status);  // the old C runtime has no quick_exit
#else
    if (the_case.way == "quick_exit") std::quick_exit(status);
    std::exit(status);
#endif
}

// Another thread ends the process at the case's delay from now.
void end_from_another_thread_later() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(the_case.delay_ms));
        end_process();
    }).detach();
}

// Counts a call of the callback named `where`; the nth ends the process. Once one
// thread is ending it, the others carry on as if nothing happened.
void count_call(const char* where) {
    if (the_case.where != where) return;
    if (calls.fetch_add(1) + 1 != the_case.nth || ending.exchange(true)) return;
    end_process();
}

const SdkLoaded* sdk_in_use = nullptr;

template <typename Fn>
Fn sdk_fn(const char* name) {
    return sdk_in_use->fn<Fn>(name);
}

void on_data(Tz9Handle*, Tz9NotifyData*) {
    ++packets;
    count_call("data");
}
void on_record_start(Tz9Handle*) { count_call("record_start"); }
void on_record_stop(Tz9Handle*) {}
void on_box_link(Tz9Handle*) {
    ++box_links;
    count_call("box_link");
}
void on_box_unlink(Tz9Handle*) {
    ++box_unlinks;
    count_call("box_unlink");
}
void on_print(const char*, size_t) { count_call("print"); }
void on_trigger(Tz9Handle*, int64_t, int32_t, uint32_t) { count_call("trigger"); }
void on_data_timeout(Tz9Handle*, int64_t) { count_call("data_timeout"); }
bool on_pkg_lost(Tz9Handle*, int64_t, int64_t, int64_t) {
    count_call("pkg_lost");
    return false;
}
// The recorder link starts acquisition, as an application does; for the time-out case
// with a time-out shorter than the packets' spacing.
void on_recorder_link(Tz9Handle* handle) {
    count_call("recorder_link");
    if (the_case.where == "data_timeout")
        sdk_fn<void (*)(Tz9Handle*, uint32_t, FuncTz9RecorderTimeout)>("tz9_sdk_set_data_timeout")(handle, 1,
                                                                                                  &on_data_timeout);
    sdk_fn<E_Tz9SdkStatus (*)(Tz9Handle*)>("tz9_sdk_start_acq")(handle);
}
void on_recorder_unlink(Tz9Handle*) {}

Tz9Handle* connect_with_callbacks(Tz9Mac mac) {
    Tz9Handle* handle = sdk_fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect")(mac, nullptr);
    if (handle == nullptr) return nullptr;
    sdk_fn<void (*)(Tz9Handle*, FuncTz9DataNotify)>("tz9_sdk_register_data_notify")(handle, &on_data);
    sdk_fn<void (*)(Tz9Handle*, FuncTz9RecorderConnected, FuncTz9RecorderDisconnected)>(
        "tz9_sdk_register_record_state_notify")(handle, &on_record_start, &on_record_stop);
    sdk_fn<void (*)(Tz9Handle*, FuncTz9RecorderConnected, FuncTz9RecorderDisconnected)>(
        "tz9_sdk_register_box_conn_notify")(handle, &on_box_link, &on_box_unlink);
    sdk_fn<void (*)(Tz9Handle*, FuncTz9RecorderConnected, FuncTz9RecorderDisconnected)>(
        "tz9_sdk_register_conn_notify")(handle, &on_recorder_link, &on_recorder_unlink);
    sdk_fn<void (*)(Tz9Handle*, FuncTz9TriggerNotify)>("tz9_sdk_register_trigger_notify")(handle, &on_trigger);
    sdk_fn<void (*)(Tz9Handle*, FuncTz9RecorderPkgLost)>("tz9_sdk_set_pkg_lost_notify")(handle, &on_pkg_lost);
    return handle;
}

struct Boxes {
    std::vector<std::unique_ptr<SimBoxOnPort>> all;

    explicit Boxes(int count) {
        for (int i = 0; i < count; ++i) {
            tz9test::BoxConfig config;
            config.box_mac = "A1B2C3D4E5F" + std::to_string(i);
            config.box_id = "2101A1B2C3D4E5F" + std::to_string(i);
            all.push_back(std::make_unique<SimBoxOnPort>(config));
        }
    }
    bool available() const {
        for (const auto& box : all)
            if (!box->available()) return false;
        return true;
    }
    bool import_into(const SdkLoaded& sdk) {
        for (const auto& box : all)
            if (box->import(sdk.fn<tz9test::ImportScanListFn>("user_update_scan_list")) != 0) return false;
        return true;
    }
};

// Under Wine the library's process-exit notification shows between two probe lines
// (see tz9_wine.h): the first probe is loaded before the library.
struct DetachReportedAround {
    DetachReportedAround() { tz9test::report_library_detach_end(); }
};

// A child with nothing to work with ends as the others do, so that its parent tells
// its end by the same rule.
[[noreturn]] void end_without_a_box() {
    tz9test::child_say("nobox");
    tz9test::report_exiting_thread();
    std::exit(0);
}

// The library is loaded before the boxes are imported into its registry.
struct ChildSetup {
    DetachReportedAround detach_report;
    SdkLoaded sdk{TZ9_SDK_LIBRARY};
    Boxes boxes;
    bool ready = false;

    explicit ChildSetup(int box_count = k_boxes) : boxes(box_count) {
        the_case = case_from_environment();
        tz9test::report_process_detach();
        if (!boxes.available()) end_without_a_box();
        sdk_in_use = &sdk;
        if (the_case.where == "print") sdk_fn<void (*)(FuncTz9SDKPrint)>("tz9_sdk_set_print_func")(&on_print);
        ready = sdk.loaded() && boxes.import_into(sdk);
    }
};

// Never reached when the process ends as asked: a status no case gives.
[[noreturn]] void ended_too_late() {
    tz9test::child_exit_now(5);
}

TEST(ExitAnywhereChild, DISABLED_EndInACallback) {
    ChildSetup setup;
    ASSERT_TRUE(setup.ready);
    tz9test::BoxFaults lossy;
    lossy.drop = 0.2;
    for (const auto& box : setup.boxes.all) {
        if (the_case.where == "pkg_lost") box->box.set_faults(lossy);
        ASSERT_NE(connect_with_callbacks(box->mac()), nullptr);
    }
    // The print hook's lines: each connect to a box no scan found logs why it refuses.
    for (int i = 0; i < 20 && the_case.where == "print"; ++i)
        sdk_fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect")(0x0BADB0C5ULL, nullptr);
    // A trigger on each box now and then (each is logged: a flood would only fill the
    // output pipe).
    int polls = 0;
    tz9test::wait_until(
        [&setup, &polls] {
            if (the_case.where == "trigger" && ++polls % 20 == 0)
                for (const auto& box : setup.boxes.all) box->box.fire_trigger(4, 200, box->now_ms() * 1000);
            return false;
        },
        k_end_limit_ms);
    ended_too_late();
}

// The main thread connects, records a little and disconnects, box after box (or scans
// for boxes and hubs), until the other thread ends the process.
TEST(ExitAnywhereChild, DISABLED_EndFromAnotherThread) {
    ChildSetup setup;
    ASSERT_TRUE(setup.ready);
    end_from_another_thread_later();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_end_limit_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        if (the_case.where == "scan") {
            sdk_fn<const Tz9Device* (*)()>("tz9_sdk_enum_device")();
            sdk_fn<const Tz9Name* (*)()>("tz9_sdk_enum_hub")();
            continue;
        }
        for (const auto& box : setup.boxes.all) {
            Tz9Handle* handle = connect_with_callbacks(box->mac());
            if (handle == nullptr) continue;
            const int before = packets.load();
            tz9test::wait_until([before] { return packets.load() > before; }, 2000);
            sdk_fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect")(handle);
        }
    }
    ended_too_late();
}

// ---- connections cycled while others stay open

// Several boxes, each connection closing and opening again while the others run: the
// I/O threads of old and new connections end and start side by side, and the runtime
// hands the id of an ended one to a new one.
constexpr int k_cycled_boxes = 4;

// Once the library's exit handler has stopped and joined its threads, the main thread
// starts no more disconnects: ThreadSanitizer would report as leaked an I/O thread that
// ended on a disconnect whose join had not returned when the process ended. Registered
// before the library is loaded, this handler runs after the library's, and waits for a
// disconnect under way. (A connect under way leaves a running thread, never reported.)
std::atomic<bool> park_asked{false};
std::atomic<bool> main_disconnecting{false};

void park_main_at_exit() {
    park_asked = true;
    tz9test::wait_until([] { return !main_disconnecting.load(); }, k_end_limit_ms);
}

// Main's side, before each disconnect: either the handler sees it disconnecting and
// waits, or it sees the handler's request and parks.
void disconnect_unless_parked(Tz9Handle* handle) {
    main_disconnecting = true;
    if (park_asked) {
        main_disconnecting = false;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    sdk_fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect")(handle);  // NULL (a refused connect) does nothing
    main_disconnecting = false;
}

// Every box is connected; the main thread then disconnects and connects them again,
// one after the other, round and round, until the process ends: by another thread at
// the case's delay after the cycling began, or in the case's nth box-up callback (on a
// new connection's I/O thread, or on main when its registration reports the link).
TEST(ExitAnywhereChild, DISABLED_EndWhileCyclingConnections) {
    std::atexit(park_main_at_exit);
    ChildSetup setup(k_cycled_boxes);
    ASSERT_TRUE(setup.ready);
    std::vector<Tz9Handle*> handles;
    for (const auto& box : setup.boxes.all) {
        handles.push_back(connect_with_callbacks(box->mac()));
        ASSERT_NE(handles.back(), nullptr);
    }
    if (the_case.where == "thread") {
        end_from_another_thread_later();
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_end_limit_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        for (size_t i = 0; i < handles.size(); ++i) {
            disconnect_unless_parked(handles[i]);
            handles[i] = connect_with_callbacks(setup.boxes.all[i]->mac());
        }
    }
    ended_too_late();
}

// ---- a reopen: each connection's I/O thread closes its port and opens it again

// The shared library hears hubs on the fixed discovery port only: it has no seam for
// another, so the hubs of these children announce there, each on an address of its own.
constexpr uint16_t k_library_discovery_port = 54366;
constexpr int k_cut_apart_ms = 100;

// The boxes whose links fail: once cut, each connection reports its box down and
// reopens its port; once mended, the box answers the reopened port.
struct ReopenRig {
    std::vector<Tz9Mac> macs;
    std::function<void(size_t)> cut;
    std::function<void(size_t)> mend;
};

// Serial boxes that fall silent: the connection's heartbeat runs out, it reports the
// box down and closes and reopens the port.
ReopenRig serial_rig(Boxes& boxes) {
    ReopenRig rig;
    for (const auto& box : boxes.all) rig.macs.push_back(box->mac());
    rig.cut = [&boxes](size_t i) {
        tz9test::BoxFaults silent;
        silent.silent = true;
        boxes.all[i]->box.set_faults(silent);
    };
    rig.mend = [&boxes](size_t i) { boxes.all[i]->box.set_faults(tz9test::BoxFaults()); };
    return rig;
}

// Several such children run at once, and other runs beside them: hub address, hub
// device ids and box MACs are drawn at random so that none is another's.
std::string random_hex(std::mt19937& random, int digits) {
    static const char k_digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < digits; ++i) text += k_digits[random() % 16];
    return text;
}

bool all_listed(const Tz9Device* list, const std::vector<Tz9Mac>& macs) {
    return std::all_of(macs.begin(), macs.end(),
                       [list](Tz9Mac mac) { return tz9test::find_listed(list, mac) != nullptr; });
}

// Network boxes behind a hub: cutting a box's TCP link makes the connection reopen its
// network port (through the scan service) to the box's endpoint, which takes the new
// link at once. Empty when the boxes never get listed.
ReopenRig network_rig(std::unique_ptr<HubSimulator>& hub) {
    std::mt19937 random(std::random_device{}());
    const std::string ip = "127.86." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
    const std::string tag = random_hex(random, 8);
    hub = std::make_unique<HubSimulator>("hub-exit-" + tag, k_library_discovery_port, ip);
    ReopenRig rig;
    std::vector<std::string> ids;
    for (int i = 0; i < k_boxes; ++i) {
        HubBox box;
        box.id = "exit-" + tag + "-" + std::to_string(i);
        box.interface = i;
        box.box.box_mac = "B7" + tag + "0" + std::to_string(i);
        box.box.box_id = "2101" + box.box.box_mac;
        hub->add_box(box);
        ids.push_back(box.id);
        rig.macs.push_back(strtoull(box.box.box_mac.c_str(), nullptr, 16));
    }
    hub->start_announcing(100);
    const auto listed = [&rig](const Tz9Device* list) { return all_listed(list, rig.macs); };
    if (!listed(tz9test::enumerate_until(sdk_fn<const Tz9Device* (*)()>("tz9_sdk_enum_device"), listed,
                                         k_end_limit_ms)))
        return ReopenRig();
    HubSimulator* h = hub.get();
    rig.cut = [h, ids](size_t i) { h->runner(ids[i]).link().drop_peer(); };
    return rig;
}

// A scan of another process (another child's, say) may be probing a network box just
// then, and the connect refuses: an application retries, paced.
Tz9Handle* connect_when_free(Tz9Mac mac) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_end_limit_ms);
    for (;;) {
        if (Tz9Handle* handle = connect_with_callbacks(mac)) return handle;
        if (std::chrono::steady_clock::now() > give_up) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Connects every box, then cuts their links a little apart, so that the reopens of the
// connections overlap at different steps, and mends them once all are down, again and
// again until the process ends: the case's nth box-down (or box-up) callback ends it,
// or another thread does at the case's delay after the first box-down.
TEST(ExitAnywhereChild, DISABLED_EndDuringAReopen) {
    ChildSetup setup;
    ASSERT_TRUE(setup.ready);
    std::unique_ptr<HubSimulator> hub;
    const ReopenRig rig = the_case.link == "network" ? network_rig(hub) : serial_rig(setup.boxes);
    if (rig.macs.empty()) {
        // Another program on this machine holds the fixed discovery port (a test run under
        // Wine, say): no library here hears a hub, so there is no network box to reopen.
        tz9test::child_write_now("discovery port " + std::to_string(k_library_discovery_port) +
                                 " taken by another program: no hub heard\n");
        end_without_a_box();
    }
    for (Tz9Mac mac : rig.macs) ASSERT_NE(connect_when_free(mac), nullptr);
    if (the_case.where == "thread") {
        std::thread ender([] {
            if (!tz9test::wait_until([] { return box_unlinks.load() > 0; }, k_end_limit_ms)) ended_too_late();
            std::this_thread::sleep_for(std::chrono::milliseconds(the_case.delay_ms));
            end_process();
        });
        ender.detach();
    }
    const int n = static_cast<int>(rig.macs.size());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_end_limit_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        const int streamed = packets.load();
        const int unlinks = box_unlinks.load();
        const int links = box_links.load();
        // Every box streams before its link is cut, so each reopen restarts an acquisition.
        tz9test::wait_until([streamed, n] { return packets.load() >= streamed + 10 * n; }, k_end_limit_ms);
        for (size_t i = 0; i < rig.macs.size(); ++i) {
            rig.cut(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(k_cut_apart_ms));
        }
        tz9test::wait_until([unlinks, n] { return box_unlinks.load() >= unlinks + n; }, k_end_limit_ms);
        if (rig.mend)
            for (size_t i = 0; i < rig.macs.size(); ++i) rig.mend(i);
        tz9test::wait_until([links, n] { return box_links.load() >= links + n; }, k_end_limit_ms);
    }
    ended_too_late();
}

// ---- the load and the unload

// A plugin host or a language binding loads the library on one thread while another
// ends the process: before the load, while the loader runs the library's start-up
// (before any exit call of the library's exists), right after, while the library is
// used, and while it is unloaded and loaded again. The main thread loads it, imports a
// box, connects, waits for data, disconnects and unloads it, round and round; the
// other thread ends the process at the case's delay after the first load began
// ("load"), or once the loader has put the library in the process ("mapped").
//
// Two orders are the C library's own and stay out: an exit while the library is being
// unloaded (glibc 2.36 then crashes in __cxa_finalize even for a library of plain C
// exit calls: the exit frees the list that dlclose walks), and a load that begins once
// the exit has finalised every library (the loader starts them again, the sanitizers'
// runtimes too, which abort). So the program does not end itself while it unloads,
// and loads nothing once it has decided to end.
std::mutex& load_gate = *new std::mutex;  // held for an unload, and by the ending thread
std::atomic<bool> loading{false};

// Registered before the first load: the exit's finalisation of the libraries waits for
// a load that passed the gate until the loader has the library in hand (from then on
// the loader holds its lock, which the finalisation takes).
void let_a_load_under_way_begin() {
    tz9test::wait_until([] { return !loading || tz9test::library_in_process(TZ9_SDK_LIBRARY); }, k_end_limit_ms);
}

[[noreturn]] void end_process_past_the_gate() {
    load_gate.lock();
    end_process();
}

TEST(ExitAnywhereChild, DISABLED_EndAroundTheLoad) {
    the_case = case_from_environment();
    DetachReportedAround detach_report;
    Boxes boxes(1);
    if (!boxes.available()) end_without_a_box();
    tz9test::private_runtime_for_loaded_library();  // before there is a second thread
    std::atexit(let_a_load_under_way_begin);
    const auto started = std::chrono::steady_clock::now();
    std::thread([started] {
        if (the_case.where == "mapped") {
            while (!tz9test::library_in_process(TZ9_SDK_LIBRARY)) std::this_thread::yield();
        } else {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(the_case.delay_ms));
        }
        end_process_past_the_gate();
    }).detach();
    const auto give_up = started + std::chrono::milliseconds(k_end_limit_ms);
    for (bool first = true; std::chrono::steady_clock::now() < give_up; first = false) {
        {
            std::lock_guard<std::mutex> gate(load_gate);
            loading = true;
        }
        SdkLoaded sdk(TZ9_SDK_LIBRARY);
        loading = false;
        ASSERT_TRUE(sdk.loaded());
        if (first) tz9test::report_process_detach();
        sdk_in_use = &sdk;
        ASSERT_TRUE(boxes.import_into(sdk));
        if (Tz9Handle* handle = connect_with_callbacks(boxes.all[0]->mac())) {
            const int before = packets.load();
            tz9test::wait_until([before] { return packets.load() > before; }, 2000);
            sdk_fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect")(handle);
        }
        std::lock_guard<std::mutex> gate(load_gate);
        ASSERT_TRUE(sdk.unload());
    }
    ended_too_late();
}

// ---- the end of the last thread

// The main thread ends on its own (pthread_exit, ExitThread) and the process ends with
// its last thread: the library's threads must end by themselves once the program has
// nothing open, whether main used the library and let go of it, or the program goes on
// in callbacks that let go of their connections.

// The test object the framework made lives on: its only pointer was on main's stack.
const void* volatile kept_test_object = nullptr;

[[noreturn]] void end_main_thread(const void* test_object) {
    kept_test_object = test_object;
#ifdef _WIN32
    ExitThread(0);
#else
    // Unwinds this stack (test frames included: run with GTEST_CATCH_EXCEPTIONS=0).
    pthread_exit(nullptr);
#endif
}

constexpr int k_packets_before_letting_go = 20;

// The connections a data callback has let go of, and each one's packets till then.
std::mutex& let_go_lock = *new std::mutex;
std::map<Tz9Handle*, int>& packets_of = *new std::map<Tz9Handle*, int>;
std::atomic<int> let_go{0};

void let_go_after_some_data(Tz9Handle* handle, Tz9NotifyData*) {
    {
        std::lock_guard<std::mutex> hold(let_go_lock);
        if (++packets_of[handle] != k_packets_before_letting_go) return;
    }
    sdk_fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect")(handle);
    ++let_go;
}

// Kept through the end of main: the library and the boxes outlive its stack.
ChildSetup* last_thread_setup = nullptr;

TEST(ExitAnywhereChild, DISABLED_EndWithTheLastThread) {
    last_thread_setup = new ChildSetup;
    ChildSetup& setup = *last_thread_setup;
    ASSERT_TRUE(setup.ready);
    auto connect = sdk_fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect");
    auto disconnect = sdk_fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect");
    if (the_case.where == "refused") {
        ASSERT_EQ(connect(0x0BADB0C5ULL, nullptr), nullptr);
    } else if (the_case.where == "scan") {
        sdk_fn<const Tz9Device* (*)()>("tz9_sdk_enum_device")();
        sdk_fn<const Tz9Name* (*)()>("tz9_sdk_enum_hub")();
        sdk_fn<void (*)()>("tz9_sdk_scan_service_stop")();
    } else if (the_case.where == "recorded") {
        for (const auto& box : setup.boxes.all) {
            Tz9Handle* handle = connect_with_callbacks(box->mac());
            ASSERT_NE(handle, nullptr);
            const int before = packets.load();
            ASSERT_TRUE(tz9test::wait_until([before] { return packets.load() > before + 10; }, k_end_limit_ms));
            disconnect(handle);
        }
    } else {
        // The program goes on in its callbacks; a thread of its own ends the boxes once
        // every callback has let go of its connection.
        for (const auto& box : setup.boxes.all) {
            Tz9Handle* handle = connect_with_callbacks(box->mac());
            ASSERT_NE(handle, nullptr);
            sdk_fn<void (*)(Tz9Handle*, FuncTz9DataNotify)>("tz9_sdk_register_data_notify")(handle,
                                                                                          &let_go_after_some_data);
        }
        std::thread([] {
            if (!tz9test::wait_until([] { return let_go.load() == k_boxes; }, k_end_limit_ms)) ended_too_late();
            last_thread_setup->boxes.all.clear();
        }).detach();
        end_main_thread(this);
    }
    setup.boxes.all.clear();
    end_main_thread(this);
}

// ---- the parent side

// What shows that a child did not end cleanly, whatever its status.
const char* const k_failure_marks[] = {"Sanitizer", "runtime error:", "terminate called", "LeakSanitizer",
                                       "ThreadSanitizer", "AddressSanitizer"};

// Under Wine an exiting child may stick inside Wine itself, or Wine may fail to start
// it (see tz9_wine.h). Such a child is told apart, ended and run again; one that does
// so every time fails.
constexpr int k_runs_per_case = 6;

struct Run {
    EndCase c;
    int runs;
    std::unique_ptr<ChildProcess> child;
};

// Starts the children a few at a time (each runs its own boxes) and checks each end.
// Children without a box skip the test, once every child started has ended.
void run_all(const std::string& child_test, const std::vector<EndCase>& cases, size_t at_once = 4) {
    std::deque<std::pair<EndCase, int>> waiting;  // a case and its runs so far
    for (const EndCase& c : cases) waiting.emplace_back(c, 0);
    int run_again = 0;
    std::string no_box;  // the output of a child that had no box
    while (!waiting.empty() && no_box.empty()) {
        std::vector<Run> runs;
        for (; !waiting.empty() && runs.size() < at_once; waiting.pop_front()) {
            set_case_for_children(waiting.front().first);
            runs.push_back({waiting.front().first, waiting.front().second + 1,
                            std::make_unique<ChildProcess>(child_test, true)});
        }
        for (Run& run : runs) {
            int code = -1;
            const ChildEnd end = tz9test::watch_child_end(*run.child, k_end_limit_ms + 20000, &code);
            const std::string& out = run.child->output();
            const std::string what = run.c.way + " in " + run.c.where + " call " + std::to_string(run.c.nth) +
                                     " after " + std::to_string(run.c.delay_ms) + " ms\n" + out;
            if (out.find("TZ9:nobox") != std::string::npos) {
                no_box = out;
                continue;
            }
            if (tz9test::ran_into_wine(end) && run.runs < k_runs_per_case) {
                ++run_again;
                waiting.emplace_back(run.c, run.runs);
                continue;
            }
            EXPECT_EQ(end, ChildEnd::in_time)
                << (end == ChildEnd::hung             ? "hung: "
                    : end == ChildEnd::wine_exit_lock ? "stuck inside Wine's exit in every run: "
                                                      : "Wine could not start it in any run: ")
                << what;
            if (end != ChildEnd::in_time) continue;
            EXPECT_EQ(code, status_of(run.c.way)) << what;
            for (const char* mark : k_failure_marks) EXPECT_EQ(out.find(mark), std::string::npos) << what;
        }
    }
    if (run_again > 0)
        std::printf("%d children stuck inside Wine's exit, or not started by it, were run again\n", run_again);
    if (!no_box.empty()) GTEST_SKIP() << "the child had no box to work with:\n" << no_box;
}

std::vector<std::string> ways() {
#if defined(_WIN32) && !defined(_UCRT)
    return {"exit"};
#else
    return {"exit", "quick_exit"};
#endif
}

TEST(LibraryExitAnywhere, EndingInsideACallbackOfALibraryThread) {
    struct Moment {
        const char* where;
        int nth;
    };
    // The first and a later call of each; data also deep into the records.
    const Moment moments[] = {{"data", 1},         {"data", 40},         {"data", 300},     {"recorder_link", 1},
                              {"recorder_link", 3}, {"box_link", 2},      {"record_start", 1}, {"record_start", 3},
                              {"print", 1},         {"print", 10},        {"trigger", 1},      {"trigger", 5},
                              {"data_timeout", 1},  {"data_timeout", 4},  {"pkg_lost", 1},     {"pkg_lost", 3}};
    std::vector<EndCase> cases;
    for (const std::string& way : ways())
        for (const Moment& m : moments) cases.push_back({way, m.where, m.nth, 0});
    run_all("ExitAnywhereChild.DISABLED_EndInACallback", cases);
}

TEST(LibraryExitAnywhere, EndingFromAnotherThreadWhileConnectingOrScanning) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 2500);
    std::vector<EndCase> cases;
    for (const std::string& way : ways())
        for (const char* main_does : {"connect", "scan"})
            for (int i = 0; i < 6; ++i) cases.push_back({way, main_does, 0, delay_ms(random)});
    run_all("ExitAnywhereChild.DISABLED_EndFromAnotherThread", cases);
}

// An exit that met the application's disconnects and connects hung about once in 60
// runs: each moment of the cycling runs many times, several children at once. On
// Windows the exit ends the other threads before the library hears of it, so there
// is no such meeting: a round of moments shows that the process still ends.
TEST(LibraryExitAnywhere, EndingWhileTheMainThreadCyclesConnections) {
    constexpr int k_cycling_ms = 1500;  // a few rounds of the four boxes
    constexpr int k_stretches = 12;
#ifdef _WIN32
    constexpr int k_runs_per_moment = 1;
#else
    constexpr int k_runs_per_moment = 20;
#endif
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> within(0, k_cycling_ms / k_stretches - 1);
    std::vector<EndCase> cases;
    for (int run = 0; run < k_runs_per_moment; ++run) {
        for (int stretch = 0; stretch < k_stretches; ++stretch)
            cases.push_back({"exit", "thread", 0, stretch * k_cycling_ms / k_stretches + within(random)});
        // In a box-up callback of the first round of reconnects and of a later one.
        for (int nth : {k_cycled_boxes + 1, 3 * k_cycled_boxes})
            cases.push_back({"exit", "box_link", nth, 0});
    }
    run_all("ExitAnywhereChild.DISABLED_EndWhileCyclingConnections", cases, 8);
}

// The reopen phase, from the first box-down on: ports closed, a pause, ports opened
// again and synchronised, boxes answering again. The other thread's delays are spread
// evenly over it, each drawn at random within its own stretch.
constexpr int k_reopen_phase_ms = 800;

std::vector<EndCase> reopen_cases(const std::string& link) {
    std::mt19937 random(std::random_device{}());
    constexpr int k_delays_per_way = 2;
    const int stretches = k_delays_per_way * static_cast<int>(ways().size());
    const int stretch_ms = k_reopen_phase_ms / stretches;
    std::uniform_int_distribution<int> within(0, stretch_ms - 1);
    std::vector<EndCase> cases;
    int stretch = 0;
    for (const std::string& way : ways()) {
        // The first box-down, and the last of the first round while the others reopen.
        for (int nth : {1, k_boxes}) cases.push_back({way, "box_unlink", nth, 0, link});
        for (int i = 0; i < k_delays_per_way; ++i, ++stretch)
            cases.push_back({way, "thread", 0, stretch * stretch_ms + within(random), link});
    }
    return cases;
}

TEST(LibraryExitAnywhere, EndingDuringTheReopenOfASilentSerialLink) {
    run_all("ExitAnywhereChild.DISABLED_EndDuringAReopen", reopen_cases("serial"));
}

TEST(LibraryExitAnywhere, EndingDuringTheReopenOfACutNetworkLink) {
    run_all("ExitAnywhereChild.DISABLED_EndDuringAReopen", reopen_cases("network"));
}

// An exit that met the load freed the library's objects under the main thread in
// about one child in twenty of this test (taking the exit for an unload). Most
// children end the process while the first load is under way (or once the loader has
// mapped the library); the rest are spread over a few rounds of use, unload and load.
// quick_exit runs no finaliser: a few of its children show that it still ends.
TEST(LibraryExitAnywhere, EndingWhileTheLibraryIsLoadedUsedAndUnloaded) {
    constexpr int k_load_ms = 30;        // the load, even a sanitized one, is under way
    constexpr int k_rounds_ms = 1500;    // a few rounds of load, use and unload
#ifdef _WIN32
    constexpr int k_runs = 1;
#else
    constexpr int k_runs = 4;
#endif
    struct Share {
        std::string way;
        int mapped;
        int during_load;
        int later;
    };
    std::vector<Share> shares = {{"exit", 2, 15, 4}};
    if (ways().size() > 1) shares.push_back({"quick_exit", 1, 3, 2});
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> later(k_load_ms, k_rounds_ms);
    std::vector<EndCase> cases;
    for (int run = 0; run < k_runs; ++run) {
        for (const Share& share : shares) {
            for (int i = 0; i < share.mapped; ++i) cases.push_back({share.way, "mapped", 0, 0});
            // Each within a stretch of its own, so that the whole load is met.
            const int stretch_ms = k_load_ms / share.during_load;
            std::uniform_int_distribution<int> within(0, stretch_ms - 1);
            for (int i = 0; i < share.during_load; ++i)
                cases.push_back({share.way, "load", 0, i * stretch_ms + within(random)});
            for (int i = 0; i < share.later; ++i) cases.push_back({share.way, "load", 0, later(random)});
        }
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer looks for threads ended and not joined in an exit call of its own,
    // while this main thread goes on with the library on purpose (as after a load the
    // exit met): a lease holder or logger worker that ended a moment before its join
    // is reported. An exit that began before the library registered any of its calls
    // even reaches that check before them, while their threads still end and wait for
    // them. Races are still reported.
    const char* given = std::getenv("TSAN_OPTIONS");
    const std::string options = given != nullptr ? given : "";
    setenv("TSAN_OPTIONS", (options + ":report_thread_leaks=0").c_str(), 1);
#endif
    run_all("ExitAnywhereChild.DISABLED_EndAroundTheLoad", cases, 8);
#if defined(__SANITIZE_THREAD__)
    setenv("TSAN_OPTIONS", options.c_str(), 1);
#endif
}

// The process ends with its last thread, with the status 0.
TEST(LibraryExitAnywhere, EndingWithTheLastThread) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs a thread of its own for the whole process: no process ends with its "
                    "last thread under it";
#endif
#ifndef _WIN32
    // pthread_exit unwinds the child's stack; the test framework must not catch that.
    setenv("GTEST_CATCH_EXCEPTIONS", "0", 1);
#endif
    std::vector<EndCase> cases;
    for (const char* main_did : {"refused", "scan", "recorded", "callbacks"})
        for (int i = 0; i < 2; ++i) cases.push_back({"main_ends", main_did, 0, 0});
    run_all("ExitAnywhereChild.DISABLED_EndWithTheLastThread", cases);
#ifndef _WIN32
    unsetenv("GTEST_CATCH_EXCEPTIONS");
#endif
}

}  // namespace
