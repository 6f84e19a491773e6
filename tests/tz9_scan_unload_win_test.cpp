// The scan service as an application meets it: started (and owning, with hub
// discovery running) when the DLL is freed. Its threads must be stopped and
// joined inside FreeLibrary, which runs under the loader lock.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_child_process.h"
#include "support/tz9_com_pty.h"
#include "support/tz9_com_registry_win.h"
#include "support/tz9_dll_win.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_wait.h"

namespace {

DWORD WINAPI load_scan_unload(LPVOID) {
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib) return 1;
    auto start = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_start");
    auto enum_device = tz9test::dll_export<const Tz9Device* (*)()>(lib, "tz9_sdk_enum_device");
    if (!start || !enum_device || start() != 0) return 2;
    // Served by this process's own election thread, or by another process's owner.
    if (enum_device() == nullptr) return 3;
    return FreeLibrary(lib) ? 0 : 4;
}

// The owner starts hub discovery for its first request, another process's say. When
// that request comes while the DLL is being freed, the new thread waits for the loader
// lock the unload holds, and the unload must not wait for that thread in turn. The
// loader lock is taken here a step before FreeLibrary takes it again, so that the
// request meets it for sure.
DWORD WINAPI unload_while_the_owner_starts_discovery(LPVOID) {
    tz9test::LoaderLock loader;
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib || !loader.usable()) return 1;
    auto start = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_start");
    if (!start || start() != 0) return 2;
    // The library's service is the only one here: it answers this client.
    tz9test::RawClient client(true);
    if (!client.connected()) return 3;
    loader.take();
    const DWORD self = GetCurrentProcessId();
    const int before = tz9test::thread_count(self);
    const bool asked = client.send(R"({"version":1,"op":"GET_DEVICES","hub":"","all":false,"known":[]})");
    // The discovery thread exists, stopped at the loader lock.
    const bool starting = asked && tz9test::wait_until([&] { return tz9test::thread_count(self) > before; });
    const BOOL freed = FreeLibrary(lib);
    loader.release();
    if (!starting) return 5;
    return freed ? 0 : 4;
}

// The DLL's own discovery port: the test seam lives in this executable, not in the DLL.
constexpr uint16_t k_dll_discovery_port = 54366;
constexpr int k_hub_rounds = 12;

// Hubs announcing themselves under ever new names and addresses, as fast as the
// discovery thread can take them, so that it is opening a hub at almost any moment.
// No hub listens at the address it gives: each open fails at once and the next comes.
// Made before the loader lock is taken (a new thread needs it to start); it sends
// nothing until go().
class HubFlood {
public:
    HubFlood() : socket_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)), thread_([this] { run(); }) {}
    ~HubFlood() {
        stop_ = true;
        go();
        thread_.join();
        closesocket(socket_);
    }
    void go() { SetEvent(go_); }

private:
    void run() {
        WaitForSingleObject(go_, INFINITE);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(k_dll_discovery_port);
        for (unsigned n = 0; !stop_; ++n) {
            const std::string ip = "127.1." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
            const std::string text = "BEXOTZ9USBHUB{\"ip\":\"" + ip + "\",\"port\":9,\"hub_id\":\"flood-" +
                                     std::to_string(n) + "\"}" + std::string("\r\n\0", 3);
            sendto(socket_, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (n % 8 == 0) Sleep(1);
        }
    }
    SOCKET socket_;
    HANDLE go_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether some socket holds the DLL's discovery port: its discovery thread listens.
bool discovery_port_taken() {
    SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(k_dll_discovery_port);
    const bool taken = bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0;
    closesocket(probe);
    return taken;
}

// Starts the service, whose first request starts hub discovery, and frees the DLL
// while hubs announce themselves, so that the discovery thread is opening hubs when
// the unload comes. The loader lock is taken a step before FreeLibrary takes it
// again, before the first announcement: whatever the discovery thread does for a hub
// meets it for sure. (The first address conversion of a process under Wine looks a
// module up, which waits for it.) Nothing else of this process converts an address
// before the first round's unload.
DWORD WINAPI unload_while_hubs_announce(LPVOID arg) {
    auto& timed = *static_cast<tz9test::TimedFree*>(arg);
    tz9test::LoaderLock loader;
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib || !loader.usable()) return 1;
    auto start = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_start");
    auto enum_device = tz9test::dll_export<const Tz9Device* (*)()>(lib, "tz9_sdk_enum_device");
    if (!start || !enum_device || start() != 0) return 2;
    enum_device();
    if (!tz9test::wait_until(discovery_port_taken)) return 3;
    HubFlood flood;
    loader.take();
    flood.go();
    SetEvent(timed.freeing);
    const BOOL freed = FreeLibrary(lib);
    loader.release();
    return freed ? 0 : 4;
}

// Ports whose boxes answer nothing: a scan spends every step of its probe on each, so
// a scan of all of them lasts longer than an unload waited for a thread before it
// ended it. They are listed as a receiver's ports are, so that the DLL's scan probes them.
constexpr int k_silent_ports = 130;
constexpr Tz9Mac k_box_mac = 0xA1B2C3D4E5F6ULL;

using Ports = std::vector<std::unique_ptr<tz9test::ComPty>>;

// A round whose FreeLibrary comes while the election thread probes the silent ports.
struct LongScanRound : tz9test::TimedFree {
    Ports* ports = nullptr;
};

// Whether the service's live discovery lists the port.
bool service_knows(const std::string& port) {
    tz9test::RawClient client(true);
    const std::string reply = client.exchange(R"({"version":1,"op":"GET_PORT","port":")" + port + R"(","hub":")" +
                                              port + R"(","all":false,"known":[]})");
    return reply.find("\"status\":0") != std::string::npos;
}

// The service is this process's: port requests start hub discovery without a scan
// and tell when the hub's list has arrived; then a scan of every port (the hub's box,
// then the silent ports) keeps the election thread busy, and the library is freed
// while it probes. The loader lock is taken a step before FreeLibrary takes it again,
// so that whatever the election thread does on its way out meets it for sure.
DWORD WINAPI unload_during_a_long_scan(LPVOID arg) {
    auto& round = *static_cast<LongScanRound*>(arg);
    tz9test::LoaderLock loader;
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib || !loader.usable()) return 1;
    auto start = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_start");
    if (!start || start() != 0) return 2;
    if (!tz9test::wait_until([] { return service_knows("netPort_box-good"); })) return 3;
    tz9test::RawClient scan_client(true);
    if (!scan_client.connected()) return 5;
    if (!scan_client.send(R"({"version":1,"op":"GET_DEVICES","hub":"","all":true,"known":[]})")) return 6;
    // Two silent ports have been asked: the scan is among them.
    int probed = 0;
    std::vector<bool> asked(round.ports->size(), false);
    const bool scanning = tz9test::wait_until([&] {
        for (size_t i = 0; i < asked.size(); ++i)
            if (!asked[i] && !(*round.ports)[i]->read(1, 1).empty()) asked[i] = (++probed, true);
        return probed >= 2;
    });
    if (!scanning) return 7;
    const bool freed = tz9test::free_with_loader_lock_held(lib, loader, round, "during the scan");
    return freed ? 0 : 4;
}

// Whether this process can open the port for itself: nothing else holds it.
bool port_free(const std::string& port) {
    const std::wstring name = L"\\\\.\\" + std::wstring(port.begin(), port.end());
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

// Load, the scan service started (taken, or joined as a client of another process's),
// the hub's box enumerated, so that the owner's discovery hears the hub and opens it
// while its lines start the logger's worker anew; then free.
constexpr Tz9Mac k_loop_box_mac = 0xA1B2C3D4E5FAULL;
constexpr int k_loop_rounds = 120;

DWORD WINAPI load_hear_hubs_free(LPVOID arg) {
    auto& timed = *static_cast<tz9test::TimedFree*>(arg);
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib) return 1;
    auto start = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_start");
    auto enum_device = tz9test::dll_export<const Tz9Device* (*)()>(lib, "tz9_sdk_enum_device");
    if (!start || !enum_device || start() != 0) return 2;
    // The owner of the moment may be another child freeing its library: enumerated
    // again, as an application would.
    if (tz9test::enumerate_until_found(k_loop_box_mac, enum_device) == nullptr) return 3;
    SetEvent(timed.freeing);
    return FreeLibrary(lib) ? 0 : 4;
}

}  // namespace

// A process loading and freeing the library round after round while a hub is heard.
// A FreeLibrary that does not return in time ends it with status 3.
TEST(ScanServiceUnloadChild, DISABLED_LoadHearHubsFreeRounds) {
    tz9test::child_say("started");
    tz9test::TimedFree timed;
    for (timed.round = 0; timed.round < k_loop_rounds && !HasFailure(); ++timed.round)
        tz9test::expect_timed_free(&load_hear_hubs_free, timed, tz9test::k_free_limit_ms);
    tz9test::child_say(HasFailure() ? "failed" : "passed");
}

// Another process: takes the scan service over and enumerates the hub's box.
TEST(ScanServiceUnloadChild, DISABLED_TakesTheServiceOverAndEnumerates) {
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    ASSERT_NE(lib, nullptr);
    auto start = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_start");
    auto enum_device = tz9test::dll_export<const Tz9Device* (*)()>(lib, "tz9_sdk_enum_device");
    ASSERT_TRUE(start && enum_device);
    tz9test::child_say("loaded");
    ASSERT_EQ(start(), 0);
    const bool found = tz9test::enumerate_until_found(k_box_mac, enum_device) != nullptr;
    tz9test::child_say(found ? "found" : "missing");
    EXPECT_TRUE(FreeLibrary(lib));
}

// Freed while its election thread scans many slow ports, the library gives the
// service up at once: the scan ends between two probe steps, the pipe, the election
// and the port being probed are let go, and another process takes the service over
// and enumerates.
TEST(ScanServiceUnload, FreeLibraryDuringALongScanLetsAnotherProcessTakeTheServiceOver) {
    tz9test::HubSimulator hub("long-scan-hub", k_dll_discovery_port, "127.0.3.2");
    tz9test::HubBox good;
    good.id = "box-good";
    hub.add_box(good);
    hub.start_announcing(50);
    Ports ports;
    tz9test::RegisteredComPorts listed;
    for (int n = 0; n < k_silent_ports; ++n) {
        ports.emplace_back(new tz9test::ComPty);
        ASSERT_TRUE(listed.add(ports.back()->port()));
    }
    LongScanRound round;
    round.ports = &ports;
    tz9test::expect_timed_free(&unload_during_a_long_scan, round, tz9test::k_free_limit_ms);
    for (const auto& port : ports) EXPECT_TRUE(port_free(port->port())) << port->port();
    // The next owner's scan is a short one.
    listed.remove_all();
    auto child = tz9test::start_child_saying("ScanServiceUnloadChild.DISABLED_TakesTheServiceOverAndEnumerates",
                                             "loaded");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->wait_for("found")) << child->output();
    int code = -1;
    EXPECT_TRUE(child->ends_within(tz9test::k_generous_ms, &code));
    EXPECT_EQ(code, 0);
}

TEST(ScanServiceUnload, FreeLibraryWhileTheDiscoveryThreadOpensHubsReturnsPromptly) {
    tz9test::TimedFree timed;
    for (timed.round = 0; timed.round < k_hub_rounds; ++timed.round)
        tz9test::expect_timed_free(&unload_while_hubs_announce, timed, tz9test::k_free_limit_ms);
    // The process goes on: loaded again, the library finds a hub's box.
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    ASSERT_NE(lib, nullptr);
    auto start = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_start");
    auto enum_device = tz9test::dll_export<const Tz9Device* (*)()>(lib, "tz9_sdk_enum_device");
    ASSERT_TRUE(start && enum_device);
    ASSERT_EQ(start(), 0);
    tz9test::HubSimulator hub("unload-hub-after", k_dll_discovery_port, "127.0.3.1");
    tz9test::HubBox box;
    box.id = "after-box";
    hub.add_box(box);
    hub.start_announcing(50);
    EXPECT_NE(tz9test::enumerate_until_found(0xA1B2C3D4E5F6ULL, enum_device), nullptr);
    EXPECT_TRUE(FreeLibrary(lib));
}

TEST(ScanServiceUnload, FreeLibraryStopsARunningServiceWithoutHanging) {
    tz9test::expect_load_unload_rounds(&load_scan_unload);
}

TEST(ScanServiceUnload, FreeLibraryWhileTheOwnerStartsHubDiscoveryForARequest) {
    tz9test::expect_load_unload_rounds(&unload_while_the_owner_starts_discovery);
}

// Each free meets library threads that are starting, logging and ending: a thread
// started as the unload begins is either refused before its function or left to run
// it, never ended inside it, so no free waits for ever. (In a process of its own, which
// ends at once should a free not return.)
TEST(ScanServiceUnload, LoadHearHubsAndFreeRoundsNeverHang) {
    tz9test::HubSimulator hub("loop-hub", k_dll_discovery_port, "127.0.3.6");
    hub.add_box(tz9test::hub_box("loop-box", "A1B2C3D4E5FA"));
    hub.start_announcing(20);
    auto child = tz9test::start_child_saying("ScanServiceUnloadChild.DISABLED_LoadHearHubsFreeRounds", "started");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->wait_for("passed", 4 * tz9test::k_generous_ms)) << child->output();
    int code = -1;
    EXPECT_TRUE(child->ends_within(tz9test::k_generous_ms, &code));
    EXPECT_EQ(code, 0);
}
