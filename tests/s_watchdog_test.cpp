/*
 * Tests the watchdog against a fake monotonic clock that the fixture installs, so each test sets
 * the time in milliseconds and checks expiry, elapsed time and feeding exactly. Expiry is strict:
 * the elapsed time must exceed the timeout. Ticks are 32-bit, so elapsed time is measured modulo
 * 2^32 across the wrap.
 */
#include "s_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kq_os/kq_time.h"

namespace {

std::atomic<int64_t> fake_ms{0};
// Scales the fake millisecond count by 1000 to the microseconds the monotonic source returns.
KqTimeUs fake_clock() { return fake_ms.load() * 1000; }

class WatchDogTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ms = 1000;
        kq_time_set_monotonic_source(fake_clock);
    }
    void TearDown() override { kq_time_set_monotonic_source(nullptr); }
};

TEST_F(WatchDogTest, ExpiresStrictlyAfterTimeout) {
    SWatchDog dog = s_watchdog_creat(true, 1000);
    EXPECT_EQ(dog.feed_tick, 1000u);
    fake_ms = 2000;
    EXPECT_FALSE(s_watchdog_check(&dog));
    EXPECT_EQ(s_watchdog_get_time(&dog), 1000u);
    fake_ms = 2001;
    EXPECT_TRUE(s_watchdog_check(&dog));
    EXPECT_EQ(s_watchdog_feed(&dog), 2001u);
    EXPECT_FALSE(s_watchdog_check(&dog));
}

TEST_F(WatchDogTest, WorksAcrossThe32BitWrap) {
    fake_ms = 0x1FFFFFF00ll;  // 32-bit tick 0xFFFFFF00
    SWatchDog dog = s_watchdog_creat(true, 512);
    EXPECT_EQ(dog.feed_tick, 0xFFFFFF00u);
    fake_ms = 0x200000100ll;  // 32-bit tick 0x00000100
    // Modulo 2^32, 0x100 - 0xFFFFFF00 is 0x200, so the elapsed time equals the 512 ms timeout and
    // neither check fires until one more millisecond passes.
    EXPECT_EQ(s_watchdog_get_time(&dog), 512u);
    EXPECT_FALSE(s_watchdog_check(&dog));
    EXPECT_FALSE(s_watchdog_check_spec(&dog, 512));
    ++fake_ms;
    EXPECT_TRUE(s_watchdog_check(&dog));
    EXPECT_TRUE(s_watchdog_check_spec(&dog, 512));
}

TEST_F(WatchDogTest, DisabledNeverExpiresAndEnablingDoesNotFeed) {
    SWatchDog dog = s_watchdog_creat(false, 15000);
    fake_ms += 3600 * 1000;
    EXPECT_FALSE(s_watchdog_check(&dog));
    EXPECT_FALSE(s_watchdog_check_spec(&dog, 0));
    // Enabling keeps the old feed tick, so the hour already passed counts and the dog expires at
    // once; a 0xFFFFFFFF timeout then exceeds that hour.
    s_watchdog_set_en(&dog, true);
    EXPECT_TRUE(s_watchdog_check(&dog));
    s_watchdog_set_timeout(&dog, 0xFFFFFFFFu);
    EXPECT_FALSE(s_watchdog_check(&dog));
}

TEST_F(WatchDogTest, CheckSpecComparesAsSigned64) {
    SWatchDog dog = s_watchdog_creat(true, 10);
    fake_ms += 5;
    EXPECT_TRUE(s_watchdog_check_spec(&dog, 4));
    EXPECT_FALSE(s_watchdog_check_spec(&dog, 5));
    // With 5 ms elapsed, -1 counts as below it and 0x100000000 is not truncated to 0, so the limit
    // is compared as a signed 64-bit value.
    EXPECT_TRUE(s_watchdog_check_spec(&dog, -1));
    EXPECT_FALSE(s_watchdog_check_spec(&dog, 0x100000000ll));
}

// A feeding thread and a checking thread share one record (run under TSan).
TEST_F(WatchDogTest, FeedAndCheckFromTwoThreads) {
    volatile SWatchDog dog = s_watchdog_creat(true, 100);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop) s_watchdog_feed(&dog);
    });
    for (int i = 0; i < 10000; ++i) {
        ASSERT_FALSE(s_watchdog_check(&dog));
    }
    stop = true;
    feeder.join();
}

}  // namespace
