// Loading and freeing the DLL again and again keeps no thread or event handle: the
// threads runtime linked into it gives the thread that frees it a record of its own
// (a handle of the thread and an event) on first use, which only that thread's end
// would free; the unload frees it.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <cwchar>

#include "support/tz9_dll_win.h"

namespace {

constexpr int k_warm_up_rounds = 3;
constexpr int k_rounds = 100;
// Far above the handles a test process has open.
constexpr ULONG_PTR k_last_handle = 0x40000;

using QueryObjectFn = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
constexpr auto k_type_information = static_cast<OBJECT_INFORMATION_CLASS>(2);

// How many handles of the type named `type` the process has open now.
int open_handles(const wchar_t* type) {
    static const auto query = tz9test::dll_export<QueryObjectFn>(GetModuleHandleA("ntdll.dll"), "NtQueryObject");
    int count = 0;
    for (ULONG_PTR value = 4; value < k_last_handle; value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags)) continue;
        alignas(8) unsigned char info[1024];
        if (query(handle, k_type_information, info, sizeof(info), nullptr) != 0) continue;
        const auto* name = reinterpret_cast<const UNICODE_STRING*>(info);
        const size_t length = name->Length / sizeof(wchar_t);
        if (std::wcslen(type) == length && std::wcsncmp(name->Buffer, type, length) == 0) ++count;
    }
    return count;
}

::testing::AssertionResult load_use_free() {
    HMODULE lib = LoadLibraryA(TZ9_SDK_LIBRARY);
    if (lib == nullptr) return ::testing::AssertionFailure() << "the DLL does not load";
    const auto status = tz9test::dll_export<int (*)()>(lib, "tz9_sdk_scan_service_status");
    if (status == nullptr || status() != 0) return ::testing::AssertionFailure() << "no fresh scan status";
    if (!FreeLibrary(lib)) return ::testing::AssertionFailure() << "the DLL does not unload";
    return ::testing::AssertionSuccess();
}

TEST(LibraryReloadWin, TheFreeingThreadKeepsNoHandleOfTheRuntime) {
    for (int round = 0; round < k_warm_up_rounds; ++round) ASSERT_TRUE(load_use_free());
    const int threads = open_handles(L"Thread");
    const int events = open_handles(L"Event");
    ASSERT_GT(events, 0) << "handles cannot be told apart by type here";
    for (int round = 0; round < k_rounds; ++round) ASSERT_TRUE(load_use_free()) << "round " << round;
    EXPECT_EQ(open_handles(L"Thread"), threads);
    EXPECT_EQ(open_handles(L"Event"), events);
}

}  // namespace
