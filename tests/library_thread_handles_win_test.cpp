// An application that keeps the DLL loaded and reconnects, or logs now and then, for
// days: each connection and each idle end of the logger's worker leaves no handle
// behind. A library thread that has finished ends as threads do, so the threads
// runtime frees what it kept for it (a handle of the thread and an event); ended
// where it waited instead, it would leave them for good. The process's Thread and
// Event handles are counted by the system's list of its handles.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "Tz9SDK.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_dll_win.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"

namespace {

constexpr uint16_t k_dll_discovery_port = 54366;
constexpr int k_cycles = 15;
// What may differ between two counts whatever the library keeps for good: the logger's
// worker may be running at one and have ended at the other (its thread, the runtime's
// handle and event for it), and the note of the thread that ended last. A handle kept
// per connection or idle end adds k_cycles.
constexpr int k_slack = 3;

std::atomic<DWORD> last_writer{0};
std::atomic<int> lines{0};
std::atomic<int> packets{0};
void on_line(const char*, size_t) {
    last_writer = GetCurrentThreadId();
    ++lines;
}
void on_data(Tz9Handle*, Tz9NotifyData*) { ++packets; }

class Dll {
public:
    Dll() : lib_(LoadLibraryA(TZ9_SDK_LIBRARY)) {}
    ~Dll() {
        if (lib_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(lib_));
        }
    }
    bool loaded() const { return lib_ != nullptr; }
    template <typename Fn>
    Fn fn(const char* name) const {
        return tz9test::dll_export<Fn>(lib_, name);
    }

private:
    HMODULE lib_;
};

// Connects the box, starts an acquisition, waits for its data and disconnects.
bool connect_acquire_disconnect(const Dll& dll, Tz9Mac mac) {
    Tz9Handle* handle = dll.fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect")(mac, nullptr);
    if (handle == nullptr) return false;
    dll.fn<void (*)(Tz9Handle*, FuncTz9DataNotify)>("tz9_sdk_register_data_notify")(handle, &on_data);
    auto linked = dll.fn<bool (*)(Tz9Handle*)>("tz9_sdk_get_record_conn_state");
    const int before = packets;
    const bool acquired =
        tz9test::wait_until([&] { return linked(handle); }) &&
        dll.fn<E_Tz9SdkStatus (*)(Tz9Handle*)>("tz9_sdk_start_acq")(handle) == e_tz9_sdk_ok &&
        tz9test::wait_until([&] { return packets > before; });
    dll.fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect")(handle);
    return acquired;
}

void expect_flat(const tz9test::HandleCounts& before, const tz9test::HandleCounts& after) {
    EXPECT_LE(after.threads - before.threads, k_slack) << "Thread handles " << before.threads << " -> " << after.threads;
    EXPECT_LE(after.events - before.events, k_slack) << "Event handles " << before.events << " -> " << after.events;
}

void expect_cycles_keep_nothing(const Dll& dll, Tz9Mac mac) {
    ASSERT_TRUE(connect_acquire_disconnect(dll, mac));
    tz9test::HandleCounts before;
    ASSERT_TRUE(tz9test::own_handle_counts(&before));
    for (int i = 0; i < k_cycles; ++i) ASSERT_TRUE(connect_acquire_disconnect(dll, mac)) << "cycle " << i;
    tz9test::HandleCounts after;
    ASSERT_TRUE(tz9test::own_handle_counts(&after));
    expect_flat(before, after);
}

TEST(LibraryThreadHandles, HubBoxConnectionsKeepNoHandle) {
    tz9test::HubSimulator hub("handles-hub", k_dll_discovery_port, "127.0.3.5");
    hub.add_box(tz9test::hub_box("handles-box", "A1B2C3D4E5F8"));
    hub.start_announcing(50);
    Dll dll;
    ASSERT_TRUE(dll.loaded());
    dll.fn<void (*)(FuncTz9SDKPrint)>("tz9_sdk_set_print_func")(&on_line);
    auto enum_device = dll.fn<const Tz9Device* (*)()>("tz9_sdk_enum_device");
    ASSERT_NE(tz9test::enumerate_until_found(0xA1B2C3D4E5F8ULL, enum_device), nullptr);
    expect_cycles_keep_nothing(dll, 0xA1B2C3D4E5F8ULL);
}

TEST(LibraryThreadHandles, ComBoxConnectionsKeepNoHandle) {
    tz9test::BoxConfig config;
    config.box_mac = "A1B2C3D4E5F9";
    config.box_id = "2101A1B2C3D4E5F9";
    tz9test::SimBoxOnPort box(config);
    ASSERT_TRUE(box.available());
    Dll dll;
    ASSERT_TRUE(dll.loaded());
    dll.fn<void (*)(FuncTz9SDKPrint)>("tz9_sdk_set_print_func")(&on_line);
    ASSERT_EQ(box.import(dll.fn<tz9test::ImportScanListFn>("user_update_scan_list")), 0);
    expect_cycles_keep_nothing(dll, box.mac());
}

// One line, then nothing until the worker that wrote it has ended by itself.
bool log_and_wait_for_idle_end(const Dll& dll) {
    const int before = lines;
    // A connect to a box no scan found logs why it is refused.
    if (dll.fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect")(0x0BADB0C5ULL, nullptr) != nullptr)
        return false;
    if (!tz9test::wait_until([&] { return lines > before; })) return false;
    HANDLE worker = OpenThread(SYNCHRONIZE, FALSE, last_writer);
    if (worker == nullptr) return true;  // already gone
    const bool ended = WaitForSingleObject(worker, tz9test::k_generous_ms) == WAIT_OBJECT_0;
    CloseHandle(worker);
    return ended;
}

TEST(LibraryThreadHandles, LoggerIdleEndsKeepNoHandle) {
    Dll dll;
    ASSERT_TRUE(dll.loaded());
    dll.fn<void (*)(FuncTz9SDKPrint)>("tz9_sdk_set_print_func")(&on_line);
    ASSERT_TRUE(log_and_wait_for_idle_end(dll)) << "the idle worker did not end";
    tz9test::HandleCounts before;
    ASSERT_TRUE(tz9test::own_handle_counts(&before));
    for (int i = 0; i < k_cycles; ++i) ASSERT_TRUE(log_and_wait_for_idle_end(dll)) << "idle end " << i;
    tz9test::HandleCounts after;
    ASSERT_TRUE(tz9test::own_handle_counts(&after));
    expect_flat(before, after);
}

}  // namespace
