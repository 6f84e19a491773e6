// The scan service as an application meets it: started (and owning, with hub
// discovery running) when the DLL is freed. Its threads must be stopped and
// joined inside FreeLibrary, which runs under the loader lock.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <windows.h>

#include "Tz9SDK.h"
#include "support/tz9_dll_win.h"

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

}  // namespace

TEST(ScanServiceUnload, FreeLibraryStopsARunningServiceWithoutHanging) {
    tz9test::expect_load_unload_rounds(&load_scan_unload);
}
