// The scan service as an application meets it: started (and owning, with hub
// discovery running) when the DLL is freed. Its threads must be stopped and
// joined inside FreeLibrary, which runs under the loader lock.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <windows.h>

#include "Tz9SDK.h"

namespace {

template <class Fn>
Fn entry(HMODULE lib, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(lib, name)));
}

DWORD WINAPI load_scan_unload(LPVOID) {
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib) return 1;
    auto start = entry<int (*)()>(lib, "tz9_sdk_scan_service_start");
    auto enum_device = entry<const Tz9Device* (*)()>(lib, "tz9_sdk_enum_device");
    if (!start || !enum_device || start() != 0) return 2;
    // Served by this process's own election thread, or by another process's owner.
    if (enum_device() == nullptr) return 3;
    return FreeLibrary(lib) ? 0 : 4;
}

}  // namespace

TEST(ScanServiceUnload, FreeLibraryStopsARunningServiceWithoutHanging) {
    for (int round = 0; round < 2; ++round) {
        HANDLE worker = CreateThread(nullptr, 0, &load_scan_unload, nullptr, 0, nullptr);
        ASSERT_NE(worker, nullptr);
        ASSERT_EQ(WaitForSingleObject(worker, 60000), WAIT_OBJECT_0) << "FreeLibrary hung";
        DWORD code = 99;
        GetExitCodeThread(worker, &code);
        CloseHandle(worker);
        EXPECT_EQ(code, 0u);
    }
}
