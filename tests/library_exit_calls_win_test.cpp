// The DLL, loaded as an application loads it, registers calls to run when it is freed
// (its static objects' destructors, the thread registry's stop) in an exit table of
// its own: the C runtime's atexit for a DLL, which holds the runtime's exit lock while
// it adds one. Each stays there until FreeLibrary, so an application that connects and
// disconnects all day must not add one per connect.
//
// The test counts them: it points the DLL's import of the runtime's _lock at a counter
// of the exit lock's takings.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "Tz9SDK.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_sim_box.h"

namespace {

constexpr int k_exit_lock = 8;  // the runtime's _EXIT_LOCK1

using LockFn = void(__cdecl*)(int);
LockFn runtime_lock = nullptr;
std::atomic<int> exit_lock_takings{0};

void __cdecl counting_lock(int which) {
    if (which == k_exit_lock) ++exit_lock_takings;
    runtime_lock(which);
}

// Points the module's import of `name` from `dll` at `replacement`; returns what it
// pointed at, or null when the module imports no such function.
void* redirect_import(HMODULE module, const char* dll, const char* name, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* from = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); from->Name != 0;
         ++from) {
        if (_stricmp(reinterpret_cast<const char*>(base + from->Name), dll) != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + from->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + from->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* named = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(named->Name), name) != 0) continue;
            DWORD was = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was)) return nullptr;
            void* before = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
            return before;
        }
    }
    return nullptr;
}

TEST(LibraryExitCalls, ConnectingAgainAndAgainAddsNoneToTheDllsExitTable) {
    constexpr int k_cycles = 50;
    tz9test::SimBoxOnPort box;
    if (!box.available()) GTEST_SKIP() << "no COM port for a simulated box";
    tz9test::SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    runtime_lock = reinterpret_cast<LockFn>(redirect_import(static_cast<HMODULE>(sdk.native_handle()), "msvcrt.dll",
                                                            "_lock", reinterpret_cast<void*>(&counting_lock)));
    ASSERT_NE(runtime_lock, nullptr) << "the DLL imports no _lock from msvcrt.dll";
    ASSERT_EQ(box.import(sdk.fn<tz9test::ImportScanListFn>("user_update_scan_list")), 0);
    // The first connects make what a connection needs, once: the counter sees those.
    ASSERT_TRUE(tz9test::connect_and_disconnect(sdk, box.mac(), 2));
    const int before = exit_lock_takings.load();
    EXPECT_GT(before, 0);
    ASSERT_TRUE(tz9test::connect_and_disconnect(sdk, box.mac(), k_cycles));
    EXPECT_EQ(exit_lock_takings.load(), before) << "after " << k_cycles << " connects and disconnects";
    EXPECT_TRUE(sdk.unload());
}

}  // namespace
