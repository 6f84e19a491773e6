/*
 * Tests the queue calls through a fixture that deletes every queue it made once the test ends. The
 * cases cover items copied at exactly the item size, zero-tick refusal on a full queue, timed
 * sends driven by a fake monotonic clock, and refusal of null or zero arguments. Stress runs of
 * untimed senders and receivers are wrapped in run_bounded, so a lost wake-up shows up as a
 * bounded failure rather than a hung test.
 */
#include "private/FreeRTOS/queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/bounded_run.h"
#include "support/scoped_fake_monotonic.h"

namespace {

using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
protected:
    // Queues are deleted only here, after the body, so a test that stops at a failed ASSERT still
    // frees what it made.
    void TearDown() override {
        for (QueueHandle_t q : made) vQueueDelete(q);
    }
    // Only non-null handles are recorded, so TearDown never passes nullptr to vQueueDelete;
    // callers still check the result.
    QueueHandle_t make(uint32_t length, uint32_t item_size) {
        QueueHandle_t q = xQueueCreate(length, item_size);
        if (q != nullptr) made.push_back(q);
        return q;
    }
    std::vector<QueueHandle_t> made;
};

TEST_F(QueueTest, ItemsComeBackInOrderWithExactlyTheItemSize) {
    QueueHandle_t q = make(3, 5);
    ASSERT_NE(q, nullptr);
    // Bytes past the fifth are 0xEE padding: with item size 5 they must never enter the queue.
    const uint8_t a[8] = {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE};
    const uint8_t b[8] = {9, 8, 7, 6, 5, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(xQueueSend(q, a, 0), 1u);
    EXPECT_EQ(xQueueSend(q, b, 0), 1u);
    EXPECT_EQ(xQueueGetSize(q), 2u);
    std::array<uint8_t, 8> out;
    // The 0x55 fill shows that a receive writes exactly 5 bytes and leaves out[5..7] untouched.
    out.fill(0x55);
    EXPECT_EQ(xQueueReceive(q, out.data(), 0), 1u);
    EXPECT_EQ(out, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 0x55, 0x55, 0x55}));
    EXPECT_EQ(xQueueReceive(q, out.data(), 0), 1u);
    EXPECT_EQ(out, (std::array<uint8_t, 8>{9, 8, 7, 6, 5, 0x55, 0x55, 0x55}));
    // An empty queue with zero ticks returns 0 at once instead of blocking.
    EXPECT_EQ(xQueueReceive(q, out.data(), 0), 0u);
    EXPECT_EQ(xQueueGetSize(q), 0u);
}

TEST_F(QueueTest, FullQueueRefusesAtOnceWithZeroTicks) {
    QueueHandle_t q = make(2, 4);
    const uint32_t v = 7;
    EXPECT_EQ(xQueueSend(q, &v, 0), 1u);
    EXPECT_EQ(xQueueSend(q, &v, 0), 1u);
    // A third send on a length-2 queue is refused at once, and the size stays 2.
    EXPECT_EQ(xQueueSend(q, &v, 0), 0u);
    EXPECT_EQ(xQueueGetSize(q), 2u);
}

TEST_F(QueueTest, TimedSendOnFullQueueEndsAtItsDeadline) {
    // The sender's deadline is measured on this fake clock, not on wall time, so only advance_ms
    // can expire it.
    tz9test::ScopedFakeMonotonic clock(1'000'000);
    QueueHandle_t q = make(1, 4);
    const uint32_t v = 1;
    ASSERT_EQ(xQueueSend(q, &v, 0), 1u);
    std::atomic<int> result{-1};
    std::thread sender([&] { result = static_cast<int>(xQueueSend(q, &v, 100)); });
    // Thirty real milliseconds move the frozen fake clock by nothing, so the 100-tick send must
    // still be waiting.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(result.load(), -1) << "gave up before its deadline on the monotonic clock";
    // The sender may not have taken its deadline yet on a slow machine: keep moving on.
    while (result.load() == -1) {
        // The clock keeps advancing until the sender reports, so a deadline it took late is still
        // passed.
        clock.advance_ms(100);
        std::this_thread::sleep_for(1ms);
    }
    sender.join();
    // A result of 0 means the send timed out; the queue still holds only the first item.
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(xQueueGetSize(q), 1u);
}

TEST_F(QueueTest, TimedSendSucceedsAsSoonAsAnotherThreadReceives) {
    tz9test::ScopedFakeMonotonic clock;  // frozen: only the receive can end the wait
    QueueHandle_t q = make(1, 4);
    const uint32_t first = 1, second = 2;
    ASSERT_EQ(xQueueSend(q, &first, 0), 1u);
    uint32_t out = 0;
    tz9test::run_bounded([&] {
        // The sender blocks on the full one-item queue, and its deadline can never pass on the
        // frozen clock, so only the receive below can let it succeed.
        std::thread sender([&] { EXPECT_EQ(xQueueSend(q, &second, 100), 1u); });
        EXPECT_EQ(xQueueReceive(q, &out, portMAX_DELAY), 1u);
        sender.join();
    });
    // FIFO order: the item queued before the wait comes out first, then the sender's.
    EXPECT_EQ(out, first);
    EXPECT_EQ(xQueueReceive(q, &out, 0), 1u);
    EXPECT_EQ(out, second);
}

TEST_F(QueueTest, RefusesWhatItCannotServe) {
    EXPECT_EQ(xQueueCreate(0, 4), nullptr);
    QueueHandle_t q = make(1, 4);
    uint32_t v = 0;
    // Null handles or buffers are refused with 0 rather than dereferenced, and the queue stays
    // empty.
    EXPECT_EQ(xQueueSend(nullptr, &v, 0), 0u);
    EXPECT_EQ(xQueueSend(q, nullptr, 0), 0u);
    EXPECT_EQ(xQueueReceive(nullptr, &v, 0), 0u);
    EXPECT_EQ(xQueueReceive(q, nullptr, 0), 0u);
    EXPECT_EQ(xQueueGetSize(nullptr), 0u);
    EXPECT_EQ(xQueueGetSize(q), 0u);
}

// Untimed ping-pong through two one-item queues: a lost wake-up hangs a side.
TEST_F(QueueTest, UntimedPingPongLosesNoWakeUp) {
    QueueHandle_t ping = make(1, sizeof(uint32_t));
    QueueHandle_t pong = make(1, sizeof(uint32_t));
    // Each round needs two hand-offs, so even a rare lost wake-up over 40000 of them hangs a side,
    // and run_bounded reports it.
    constexpr uint32_t kRounds = 20000;
    tz9test::run_bounded([&] {
        std::thread echo([&] {
            uint32_t v = 0;
            for (uint32_t i = 0; i < kRounds; ++i) {
                xQueueReceive(ping, &v, portMAX_DELAY);
                // The echo adds one per round trip, so the main side's v goes 0, 1, 2, … and ends
                // at kRounds.
                ++v;
                xQueueSend(pong, &v, portMAX_DELAY);
            }
        });
        uint32_t v = 0;
        for (uint32_t i = 0; i < kRounds; ++i) {
            xQueueSend(ping, &v, portMAX_DELAY);
            xQueueReceive(pong, &v, portMAX_DELAY);
        }
        echo.join();
        EXPECT_EQ(v, kRounds);
    });
}

// Several untimed senders and receivers on a one-item queue: every item is received
// exactly once and nobody hangs.
TEST_F(QueueTest, ManySendersAndReceiversDeliverEveryItemOnce) {
    QueueHandle_t q = make(1, sizeof(uint32_t));
    constexpr uint32_t kSenders = 4, kReceivers = 3, kPerSender = 3000;
    // There is one counter per value s * kPerSender + i, covering 0..11999, and each must end at
    // exactly 1.
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    tz9test::run_bounded([&] {
        std::vector<std::thread> threads;
        for (uint32_t s = 0; s < kSenders; ++s) {
            threads.emplace_back([&, s] {
                for (uint32_t i = 0; i < kPerSender; ++i) {
                    const uint32_t v = s * kPerSender + i;
                    xQueueSend(q, &v, portMAX_DELAY);
                }
            });
        }
        std::atomic<uint32_t> received{0};
        for (uint32_t r = 0; r < kReceivers; ++r) {
            threads.emplace_back([&] {
                uint32_t v;
                // fetch_add hands out exactly 12000 receive slots across the receivers; a receiver
                // that draws 12000 or more stops, so none blocks on a receive that no send will
                // ever satisfy.
                while (received.fetch_add(1) < kSenders * kPerSender) {
                    xQueueReceive(q, &v, portMAX_DELAY);
                    seen[v]++;
                }
            });
        }
        for (auto& t : threads) t.join();
    });
    // ASSERT stops at the first duplicated or lost item.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

}  // namespace
