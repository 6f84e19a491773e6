#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "Tz9SDK.h"

// FreeLibrary runs the DLL's static destructors inside the loader lock; the logger's
// worker must be stopped there without waiting for the thread's own exit.
namespace {
std::atomic<int> g_calls{0};
void hook(const char*, size_t) { ++g_calls; }

// GetProcAddress's generic pointer, through the one function type GCC accepts casts from.
template <typename Fn>
Fn export_of(HMODULE lib, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(lib, name)));
}

DWORD WINAPI load_use_unload(LPVOID) {
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib) return 1;
    auto version = export_of<const char* (*)()>(lib, "tz9_sdk_get_version");
    auto set_print = export_of<void (*)(FuncTz9SDKPrint)>(lib, "tz9_sdk_set_print_func");
    if (!version || !set_print || strcmp(version(), "1.2.0") != 0) return 2;
    set_print(&hook);
    return FreeLibrary(lib) ? 0 : 3;
}
}  // namespace

TEST(LibraryUnload, LoadUseAndUnloadTwiceWithoutHanging) {
    for (int round = 0; round < 2; ++round) {
        HANDLE worker = CreateThread(nullptr, 0, &load_use_unload, nullptr, 0, nullptr);
        ASSERT_NE(worker, nullptr);
        ASSERT_EQ(WaitForSingleObject(worker, 60000), WAIT_OBJECT_0) << "FreeLibrary hung";
        DWORD code = 99;
        GetExitCodeThread(worker, &code);
        CloseHandle(worker);
        EXPECT_EQ(code, 0u);
    }
}
