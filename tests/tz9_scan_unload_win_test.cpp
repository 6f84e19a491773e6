// The scan service as an application meets it: started (and owning, with hub
// discovery running) when the DLL is freed. Its threads must be stopped and
// joined inside FreeLibrary, which runs under the loader lock.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <windows.h>

#include "Tz9SDK.h"
#include "support/tz9_dll_win.h"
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

using LoaderLockFn = LONG(NTAPI*)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
using LoaderUnlockFn = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);

// The owner starts hub discovery for its first request, another process's say. When
// that request comes while the DLL is being freed, the new thread waits for the loader
// lock the unload holds, and the unload must not wait for that thread in turn. The
// loader lock is taken here a step before FreeLibrary takes it again, so that the
// request meets it for sure.
DWORD WINAPI unload_while_the_owner_starts_discovery(LPVOID) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto lock_loader = tz9test::dll_export<LoaderLockFn>(ntdll, "LdrLockLoaderLock");
    auto unlock_loader = tz9test::dll_export<LoaderUnlockFn>(ntdll, "LdrUnlockLoaderLock");
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib || !lock_loader || !unlock_loader) return 1;
    auto start = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_start");
    if (!start || start() != 0) return 2;
    // The library's service is the only one here: it answers this client.
    tz9test::RawClient client(true);
    if (!client.connected()) return 3;
    ULONG_PTR cookie = 0;
    lock_loader(0, nullptr, &cookie);
    const DWORD self = GetCurrentProcessId();
    const int before = tz9test::thread_count(self);
    const bool asked = client.send(R"({"version":1,"op":"GET_DEVICES","hub":"","all":false,"known":[]})");
    // The discovery thread exists, stopped at the loader lock.
    const bool starting = asked && tz9test::wait_until([&] { return tz9test::thread_count(self) > before; });
    const BOOL freed = FreeLibrary(lib);
    unlock_loader(0, cookie);
    if (!starting) return 5;
    return freed ? 0 : 4;
}

}  // namespace

TEST(ScanServiceUnload, FreeLibraryStopsARunningServiceWithoutHanging) {
    tz9test::expect_load_unload_rounds(&load_scan_unload);
}

TEST(ScanServiceUnload, FreeLibraryWhileTheOwnerStartsHubDiscoveryForARequest) {
    tz9test::expect_load_unload_rounds(&unload_while_the_owner_starts_discovery);
}
