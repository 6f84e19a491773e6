/*
 * Checks that the scan service owner flag is kept per thread: once one thread sets it, that thread
 * reads true, while the main thread and a new thread read false; after clearing it, the setting
 * thread reads false again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tz9_scan_owner_flag.h"

namespace {

TEST(ScanOwnerFlag, OnlyTheServingThreadSeesItSet) {
    EXPECT_FALSE(tz9_scan_service_owner_thread());
    std::atomic<bool> serving{false};
    std::atomic<bool> stop{false};
    // Starts true, so the last check passes only if the election thread really read false after
    // clearing the flag.
    std::atomic<bool> after{true};
    std::thread election([&] {
        tz9_scan_service_owner_thread_set(true);
        serving = tz9_scan_service_owner_thread();
        while (!stop) std::this_thread::yield();
        tz9_scan_service_owner_thread_set(false);
        after = tz9_scan_service_owner_thread();
    });
    while (!serving) std::this_thread::yield();
    EXPECT_FALSE(tz9_scan_service_owner_thread());  // this thread, same process
    bool other = true;
    std::thread([&] { other = tz9_scan_service_owner_thread(); }).join();
    EXPECT_FALSE(other);  // a new thread starts false
    // Set only after the other threads' reads, so the flag stays set on the election thread while
    // they run.
    stop = true;
    election.join();
    EXPECT_FALSE(after);
}

}  // namespace
