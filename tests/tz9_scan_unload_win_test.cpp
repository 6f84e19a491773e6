// The scan service as an application meets it: started (and owning, with hub
// discovery running) when the DLL is freed. Its threads must be stopped and
// joined inside FreeLibrary, which runs under the loader lock.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "Tz9SDK.h"
#include "support/sim/hub_simulator.h"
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

}  // namespace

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
