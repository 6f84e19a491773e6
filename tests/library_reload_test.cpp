// An application may load and free the library again and again for as long as it runs
// (a plug-in host does): each free must give back the process's slots of per-thread
// storage that the load took. A process has only about a thousand of them on Windows,
// and one kept per load would end it, without a word, after about a thousand loads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/tz9_sdk_loaded.h"
#include "support/tz9_thread_slot.h"
#include "support/tz9_wait.h"

namespace {

using StatusFn = int (*)();

// Rounds before the count starts: whatever the system loads along with the library
// the first time may keep its own slots.
constexpr int k_warm_up_rounds = 3;
// Far more rounds than slots a process could lose without noticing.
constexpr int k_rounds = 200;
constexpr std::chrono::milliseconds k_limit{tz9test::k_generous_ms};

// A round as an application does it: load, ask the scan service's last status (it
// reads the library's per-thread data), free.
::testing::AssertionResult load_use_free() {
    tz9test::SdkLoaded sdk(TZ9_SDK_LIBRARY);
    if (!sdk.loaded()) return ::testing::AssertionFailure() << "the library does not load";
    const auto status = sdk.fn<StatusFn>("tz9_sdk_scan_service_status");
    if (status == nullptr) return ::testing::AssertionFailure() << "no tz9_sdk_scan_service_status";
    if (status() != 0) return ::testing::AssertionFailure() << "a fresh load reports a failed scan";
    if (!sdk.unload()) return ::testing::AssertionFailure() << "the library does not unload";
    return ::testing::AssertionSuccess();
}

TEST(LibraryReload, EveryFreeGivesBackThePerThreadSlotsOfItsLoad) {
    for (int round = 0; round < k_warm_up_rounds; ++round) ASSERT_TRUE(load_use_free());
    const long lowest_free = tz9test::lowest_free_thread_slot();
    ASSERT_GE(lowest_free, 0);
    for (int round = 0; round < k_rounds; ++round) {
        ASSERT_TRUE(load_use_free()) << "round " << round;
        ASSERT_EQ(tz9test::lowest_free_thread_slot(), lowest_free) << "kept by round " << round;
    }
}

// Freed while another thread of the application, which called the library, lives on:
// the library's slot comes back all the same, and whoever takes it next finds nothing
// of the library's in it on that thread.
TEST(LibraryReload, ASlotGivenBackHoldsNothingOnAThreadThatUsedTheLibrary) {
    for (int round = 0; round < k_warm_up_rounds; ++round) ASSERT_TRUE(load_use_free());
    const long lowest_free = tz9test::lowest_free_thread_slot();
    ASSERT_GE(lowest_free, 0);

    tz9test::SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    const auto status = sdk.fn<StatusFn>("tz9_sdk_scan_service_status");
    ASSERT_NE(status, nullptr);

    std::mutex lock;
    std::condition_variable changed;
    enum class Step { start, used, freed } step = Step::start;
    int used_status = -1;
    long slot_after = -2;
    void* value_after = &lock;  // anything but null until read
    std::thread user([&] {
        const int got = status();
        std::unique_lock<std::mutex> hold(lock);
        used_status = got;
        step = Step::used;
        changed.notify_all();
        if (!changed.wait_for(hold, k_limit, [&] { return step == Step::freed; })) return;
        tz9test::ThreadSlot slot;
        slot_after = slot.taken() ? static_cast<long>(slot.index()) : -1;
        value_after = slot.value();
    });
    bool used = false;
    {
        std::unique_lock<std::mutex> hold(lock);
        used = changed.wait_for(hold, k_limit, [&] { return step == Step::used; });
    }
    const bool unloaded = used && sdk.unload();
    {
        std::lock_guard<std::mutex> hold(lock);
        step = Step::freed;
        changed.notify_all();
    }
    user.join();
    ASSERT_TRUE(used) << "the application's thread did not get through the library";
    EXPECT_EQ(used_status, 0);
    EXPECT_TRUE(unloaded);
    EXPECT_EQ(slot_after, lowest_free);
    EXPECT_EQ(value_after, nullptr);
}

}  // namespace
