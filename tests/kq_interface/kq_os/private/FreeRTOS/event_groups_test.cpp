#include "private/FreeRTOS/event_groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/bounded_run.h"
#include "support/scoped_fake_monotonic.h"

namespace {

using namespace std::chrono_literals;

class EventGroupTest : public ::testing::Test {
protected:
    void SetUp() override { group = xEventGroupCreate(); ASSERT_NE(group, nullptr); }
    void TearDown() override { vEventGroupDelete(group); }
    // True once a thread is inside xEventGroupWaitBits (read under the group's mutex).
    bool wait_for_waiters(uint32_t n) {
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard<std::mutex> g(group->m);
                if (group->waiters == n) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    EventGroupHandle_t group = nullptr;
};

TEST_F(EventGroupTest, SetReturnsBitsAfterAndClearReturnsBitsBefore) {
    EXPECT_EQ(xEventGroupSetBits(group, 0x5), 0x5);
    EXPECT_EQ(xEventGroupSetBits(group, 0x8000), 0x8005);
    EXPECT_EQ(xEventGroupClearBits(group, 0x4), 0x8005);
    EXPECT_EQ(xEventGroupClearBits(group, 0xFFFF), 0x8001);
    EXPECT_EQ(group->bits.load(), 0);
}

TEST_F(EventGroupTest, ZeroTicksTestsOnce) {
    struct Case { EventBits_t preset, wanted; BaseType_t clear, all; EventBits_t result, left; };
    const Case cases[] = {
        {0x0, 0x4, 0, 0, 0x0, 0x0},   // nothing set: the current bits
        {0x6, 0x4, 0, 0, 0x6, 0x6},   // met, kept
        {0x6, 0x5, 1, 0, 0x6, 0x2},   // met by 4, both waited bits cleared
        {0x2, 0x5, 1, 0, 0x2, 0x2},   // not met, clear on exit all the same
        {0x4, 0x6, 0, 1, 0x4, 0x4},   // all wanted, one missing
        {0x6, 0x6, 1, 1, 0x6, 0x0},
    };
    for (const Case& c : cases) {
        xEventGroupClearBits(group, 0xFFFF);
        xEventGroupSetBits(group, c.preset);
        EXPECT_EQ(xEventGroupWaitBits(group, c.wanted, c.clear, c.all, 0), c.result) << c.preset << "/" << c.wanted;
        EXPECT_EQ(group->bits.load(), c.left) << c.preset << "/" << c.wanted;
    }
}

TEST_F(EventGroupTest, TimedWaitEndsWhenAnotherThreadSetsTheBit) {
    EventBits_t result = 0;
    std::thread waiter([&] { result = xEventGroupWaitBits(group, 0x4, 1, 0, 100000); });
    ASSERT_TRUE(wait_for_waiters(1));
    xEventGroupSetBits(group, 0x4 | 0x1);
    waiter.join();
    EXPECT_EQ(result, 0x5);
    EXPECT_EQ(group->bits.load(), 0x1);  // only the waited bit is cleared
}

TEST_F(EventGroupTest, WaitForAllKeepsWaitingUntilEveryBitIsSet) {
    xEventGroupSetBits(group, 0x4);
    std::atomic<bool> done{false};
    EventBits_t result = 0;
    std::thread waiter([&] {
        result = xEventGroupWaitBits(group, 0x6, 0, 1, portMAX_DELAY);
        done = true;
    });
    ASSERT_TRUE(wait_for_waiters(1));
    xEventGroupSetBits(group, 0x8);  // wakes it; still not all of 2 and 4
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    xEventGroupSetBits(group, 0x2);
    waiter.join();
    EXPECT_EQ(result, 0xE);
}

TEST_F(EventGroupTest, TimeOutFollowsTheMonotonicClock) {
    tz9test::ScopedFakeMonotonic clock(5'000'000);
    xEventGroupSetBits(group, 0x3);
    std::atomic<bool> done{false};
    EventBits_t result = 0;
    std::thread waiter([&] {
        result = xEventGroupWaitBits(group, 0x14, 1, 1, 1000);
        done = true;
    });
    ASSERT_TRUE(wait_for_waiters(1));
    clock.advance_ms(999);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done.load()) << "returned before its deadline on the monotonic clock";
    xEventGroupSetBits(group, 0x4);  // one of the two: not enough
    clock.advance_ms(1);
    waiter.join();  // the wait sleeps at most the 1 ms it was told was left
    EXPECT_EQ(result, 0x7);
    EXPECT_EQ(group->bits.load(), 0x3);  // waited bits cleared although the wait timed out
}

// Untimed ping-pong between two threads: a wake-up lost between a waiter's test and
// its sleep would hang one side for ever.
TEST_F(EventGroupTest, UntimedPingPongLosesNoWakeUp) {
    EventGroupHandle_t pong = xEventGroupCreate();
    constexpr int kRounds = 20000;
    tz9test::run_bounded([&] {
        std::thread other([&] {
            for (int i = 0; i < kRounds; ++i) {
                xEventGroupWaitBits(group, 0x1, 1, 0, portMAX_DELAY);
                xEventGroupSetBits(pong, 0x1);
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            xEventGroupSetBits(group, 0x1);
            xEventGroupWaitBits(pong, 0x1, 1, 0, portMAX_DELAY);
        }
        other.join();
    });
    vEventGroupDelete(pong);
}

// A bit set while a clearing wait ends is either reported by that wait or still set.
TEST_F(EventGroupTest, BitSetAtTheEndOfAClearingWaitIsNeverLost) {
    constexpr int kRounds = 3000;
    tz9test::run_bounded([&] {
        for (int i = 0; i < kRounds; ++i) {
            xEventGroupClearBits(group, 0xFFFF);
            std::thread setter([&] {
                xEventGroupSetBits(group, 0x1);
                xEventGroupSetBits(group, 0x2);
            });
            EventBits_t seen = xEventGroupWaitBits(group, 0x3, 1, 0, portMAX_DELAY);
            setter.join();
            ASSERT_TRUE(((seen | group->bits.load()) & 0x3) == 0x3) << "round " << i << " seen " << seen;
        }
    });
}

TEST_F(EventGroupTest, DeleteWithWaitersWakesThemAndFreesAfterTheyLeave) {
    EventGroupHandle_t doomed = xEventGroupCreate();
    constexpr int kWaiters = 8;
    std::vector<std::thread> waiters;
    std::atomic<int> returned{0};
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            xEventGroupWaitBits(doomed, 0x100, i % 2, 1, portMAX_DELAY);
            returned++;
        });
    }
    tz9test::run_bounded([&] {
        for (;;) {
            std::lock_guard<std::mutex> g(doomed->m);
            if (doomed->waiters == kWaiters) break;
        }
        xEventGroupSetBits(doomed, 0x1);  // wakes them all without meeting the wait
        vEventGroupDelete(doomed);  // ASan reports a waiter that touches the group after this
        for (auto& t : waiters) t.join();
        EXPECT_EQ(returned.load(), kWaiters);
    });
}

}  // namespace
