#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "Tz9SDK.h"
#include "support/tz9_dll_win.h"
#include "support/tz9_wait.h"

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

// An application's print hook that looks a module up while the DLL is being freed:
// the logger's worker then waits for the loader lock, which the unload holds while it
// stops that worker.
HANDLE hook_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE loader_held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
std::atomic<bool> hook_armed{false};
void module_lookup_hook(const char*, size_t) {
    if (!hook_armed.exchange(false)) return;
    SetEvent(hook_entered);
    WaitForSingleObject(loader_held, INFINITE);
    GetModuleHandleW(L"kernel32.dll");
}

DWORD WINAPI unload_while_the_hook_waits_for_the_loader(LPVOID arg) {
    auto& timed = *static_cast<tz9test::TimedFree*>(arg);
    tz9test::LoaderLock loader;
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (!lib || !loader.usable()) return 1;
    auto set_print = tz9test::dll_export<void (*)(FuncTz9SDKPrint)>(lib, "tz9_sdk_set_print_func");
    auto connect = tz9test::dll_export<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>(lib, "tz9_sdk_connect");
    if (!set_print || !connect) return 2;
    ResetEvent(hook_entered);
    ResetEvent(loader_held);
    set_print(&module_lookup_hook);
    hook_armed = true;
    if (connect(0x123456789ABCULL, nullptr) != nullptr) return 3;  // unknown box: logs why
    if (WaitForSingleObject(hook_entered, tz9test::k_generous_ms) != WAIT_OBJECT_0) return 5;
    loader.take();
    SetEvent(loader_held);
    SetEvent(timed.freeing);
    const BOOL freed = FreeLibrary(lib);
    loader.release();
    return freed ? 0 : 4;
}

}  // namespace

TEST(LibraryUnload, LoadUseAndUnloadTwiceWithoutHanging) { tz9test::expect_load_unload_rounds(&load_use_unload); }

TEST(LibraryUnload, FreeLibraryReturnsWhileAHookWaitsForTheLoaderLock) {
    tz9test::TimedFree timed;
    for (timed.round = 0; timed.round < 2; ++timed.round)
        tz9test::expect_timed_free(&unload_while_the_hook_waits_for_the_loader, timed, tz9test::k_free_limit_ms);
    // The process goes on: the library loads and logs again.
    tz9test::expect_load_unload_rounds(&load_use_unload);
}
