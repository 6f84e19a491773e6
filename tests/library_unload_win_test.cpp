#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "Tz9SDK.h"
#include "support/tz9_dll_win.h"

// FreeLibrary runs the DLL's static destructors inside the loader lock; the logger's
// worker must be stopped there without waiting for the thread's own exit.
namespace {
std::atomic<int> g_calls{0};
void hook(const char*, size_t) { ++g_calls; }

DWORD WINAPI load_use_unload(LPVOID) {
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib) return 1;
    auto version = tz9test::dll_export<const char* (*)()>(lib, "tz9_sdk_get_version");
    auto set_print = tz9test::dll_export<void (*)(FuncTz9SDKPrint)>(lib, "tz9_sdk_set_print_func");
    auto connect = tz9test::dll_export<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>(lib, "tz9_sdk_connect");
    if (!version || !set_print || !connect || strcmp(version(), "1.2.0") != 0) return 2;
    set_print(&hook);
    const int before = g_calls;
    if (connect(0x123456789ABCULL, nullptr) != nullptr) return 3;  // unknown box: logs why
    if (!FreeLibrary(lib)) return 4;
    // The refusal's line was queued; the unload wrote it out before it returned.
    return g_calls > before ? 0 : 5;
}

}  // namespace

TEST(LibraryUnload, LoadUseAndUnloadTwiceWithoutHanging) { tz9test::expect_load_unload_rounds(&load_use_unload); }
