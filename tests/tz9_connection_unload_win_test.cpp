// FreeLibrary with connections still open, the loader lock taken a step before
// FreeLibrary takes it again: whatever a connection's I/O thread does once it is told
// to stop (a read of its COM port, a reopen of its network port that asks the scan
// service for the endpoint, connects and pauses between tries) must go on without that
// lock, or the unload would wait for it for ever.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "Tz9SDK.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_dll_win.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"

namespace {

constexpr uint16_t k_dll_discovery_port = 54366;
constexpr Tz9Mac k_hub_box_mac = 0xA1B2C3D4E5F6ULL;

std::atomic<Tz9Handle*> g_network{nullptr};
std::atomic<int> g_network_down{0};
std::atomic<int> g_reopens_failed{0};
void on_box_up(Tz9Handle*) {}
void on_line(const char* line, size_t length) {
    if (std::string(line, length).find("serial_task: 754 ") != std::string::npos) ++g_reopens_failed;
}
void on_box_down(Tz9Handle* handle) {
    if (handle == g_network.load()) ++g_network_down;
}

struct Round : tz9test::TimedFree {
    tz9test::HubSimulator* hub = nullptr;
    tz9test::SimBoxOnPort* com_box = nullptr;
};

int sync_commands(const tz9test::BoxSimulator& box) { return box.commands_starting("AT+sync_time="); }

DWORD WINAPI unload_with_connections_busy(LPVOID arg) {
    auto& round = *static_cast<Round*>(arg);
    tz9test::LoaderLock loader;
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib || !loader.usable()) return 1;
    auto enum_device = tz9test::dll_export<const Tz9Device* (*)()>(lib, "tz9_sdk_enum_device");
    auto import = tz9test::dll_export<tz9test::ImportScanListFn>(lib, "user_update_scan_list");
    auto connect = tz9test::dll_export<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>(lib, "tz9_sdk_connect");
    auto box_notify = tz9test::dll_export<void (*)(Tz9Handle*, FuncTz9RecorderConnected, FuncTz9RecorderConnected)>(
        lib, "tz9_sdk_register_box_conn_notify");
    auto set_print = tz9test::dll_export<void (*)(FuncTz9SDKPrint)>(lib, "tz9_sdk_set_print_func");
    if (!enum_device || !import || !connect || !box_notify || !set_print) return 2;
    set_print(&on_line);
    g_reopens_failed = 0;
    // The box behind the hub, found through the scan service, and the box on a COM port.
    if (tz9test::enumerate_until_found(k_hub_box_mac, enum_device) == nullptr) return 3;
    if (round.com_box->import(import) != 0) return 5;
    Tz9Handle* com = connect(round.com_box->mac(), nullptr);
    Tz9Handle* network = connect(k_hub_box_mac, nullptr);
    if (com == nullptr || network == nullptr) return 6;
    g_network = network;
    g_network_down = 0;
    box_notify(network, &on_box_up, &on_box_down);
    tz9test::BoxSimulator& hub_box = round.hub->box("unload-box");
    if (!tz9test::wait_until([&] { return sync_commands(hub_box) > 0 && sync_commands(round.com_box->box) > 0; }))
        return 7;
    // The hub's box goes: its connection's I/O thread loses the link and reopens it,
    // asking the scan service for the endpoint, pausing 3.5 s between its tries, and
    // after three a second before it begins again.
    round.hub->remove_box("unload-box");
    if (!tz9test::wait_until([] { return g_network_down.load() > 0 && g_reopens_failed.load() > 0; })) return 8;
    // Into the next reopen's first pause, most likely; wherever it is, it must end.
    Sleep(1500);
    const bool freed = tz9test::free_with_loader_lock_held(lib, loader, round, "with two connections open");
    g_network = nullptr;
    return freed ? 0 : 4;
}

}  // namespace

TEST(ConnectionUnload, FreeLibraryWhileConnectionsReadAndReopenReturns) {
    tz9test::HubSimulator hub("unload-conn-hub", k_dll_discovery_port, "127.0.3.3");
    tz9test::HubBox box;
    box.id = "unload-box";
    hub.add_box(box);
    hub.start_announcing(50);
    tz9test::BoxConfig com_config;
    com_config.box_mac = "A1B2C3D4E5F7";
    com_config.box_id = "2101A1B2C3D4E5F7";
    tz9test::SimBoxOnPort com_box(com_config);
    ASSERT_TRUE(com_box.available());
    Round round;
    round.hub = &hub;
    round.com_box = &com_box;
    tz9test::expect_timed_free(&unload_with_connections_busy, round, tz9test::k_free_limit_ms);
}
