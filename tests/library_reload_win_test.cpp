// Loading and freeing the DLL again and again keeps no thread or event handle: the
// threads runtime linked into it gives the thread that frees it a record of its own
// (a handle of the thread and an event) on first use, which only that thread's end
// would free; the unload frees it.
#include <gtest/gtest.h>
#include <windows.h>

#include "support/tz9_dll_win.h"

namespace {

constexpr int k_warm_up_rounds = 3;
constexpr int k_rounds = 100;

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
    tz9test::HandleCounts before, after;
    ASSERT_TRUE(tz9test::own_handle_counts(&before));
    ASSERT_GT(before.events, 0) << "handles cannot be told apart by type here";
    for (int round = 0; round < k_rounds; ++round) ASSERT_TRUE(load_use_free()) << "round " << round;
    ASSERT_TRUE(tz9test::own_handle_counts(&after));
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.events, before.events);
}

}  // namespace
