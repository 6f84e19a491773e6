/*
 * Tests a size tracker whose event group publishes level bits for empty, nonempty, full and
 * reached-the-expected-size, and the waits built on those bits. Each test sets a size with
 * kq_container_update_size and then reads the bits through level_bits or through a wait call. A
 * container set up with events off has no group; such a container refuses every wait except a size
 * wait that is already satisfied. Zero-timeout waits return ok or timeout at once, and an abort
 * makes waits return disable until it is cleared. The threaded tests block untimed waits on other
 * threads and release them with size changes or an abort.
 */
#include "base_lib/kq_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base_lib/relaxed_field.h"
#include "support/bounded_run.h"

namespace {

// The mask keeps only the four level bits, so the abort bit cannot disturb the comparisons in
// LevelBits.
constexpr EventBits_t k_level = KQ_CONTAINER_EVENT_EMPTY | KQ_CONTAINER_EVENT_FULL | KQ_CONTAINER_EVENT_REACHED |
                                KQ_CONTAINER_EVENT_NONEMPTY;

// The container needs an event group, so c.event must be non-null. The test only calls this after
// an init with events on.
EventBits_t level_bits(const T_Container& c) { return static_cast<EventBits_t>(c.event->bits.load() & k_level); }

TEST(KqContainer, LevelBits) {
    T_Container c;
    // A maximum of 10 is what the table treats as full. Rows {10, 10} and {12, 11} set FULL, and
    // row {4, 4} does not.
    kq_container_init(&c, 10, true);
    ASSERT_NE(c.event, nullptr);
    // The rows show REACHED depends on expect_size, not the maximum. For example, {12, 11} is full
    // because 11 is at least 10, but it is not reached because 11 is below 12. Any level of 0 or
    // below, including -3, gives only EMPTY.
    struct {
        int32_t expect_size, level;
        EventBits_t bits;
    } cases[] = {
        {10, 0, KQ_CONTAINER_EVENT_EMPTY},
        {10, -3, KQ_CONTAINER_EVENT_EMPTY},
        {10, 4, KQ_CONTAINER_EVENT_NONEMPTY},
        {4, 4, KQ_CONTAINER_EVENT_NONEMPTY | KQ_CONTAINER_EVENT_REACHED},
        {10, 10, KQ_CONTAINER_EVENT_NONEMPTY | KQ_CONTAINER_EVENT_REACHED | KQ_CONTAINER_EVENT_FULL},
        {12, 11, KQ_CONTAINER_EVENT_NONEMPTY | KQ_CONTAINER_EVENT_FULL},
        {10, 0, KQ_CONTAINER_EVENT_EMPTY},
    };
    for (const auto& cs : cases) {
        // expect_size is written directly, and the next update recomputes the bits from both
        // values.
        c.expect_size = cs.expect_size;
        kq_container_update_size(&c, cs.level);
        EXPECT_EQ(level_bits(c), cs.bits) << cs.level;
        // The level is stored as given, with no clamping, so -3 and 11 appear in size unchanged.
        EXPECT_EQ(c.size, cs.level);
    }
    kq_container_deinit(&c);
    EXPECT_EQ(c.event, nullptr);
}

TEST(KqContainer, MaxSizeChangesOnlyWithoutEvents) {
    T_Container c;
    kq_container_init(&c, 10, false);
    EXPECT_EQ(c.event, nullptr);
    // The return value is the maximum now in effect. In this call it is also copied into
    // expect_size.
    EXPECT_EQ(kq_container_update_max_size(&c, 20), 20);
    EXPECT_EQ(c.expect_size, 20);
    kq_container_event_enable(&c);
    // Once events are enabled, the request is refused and the old value of 20 comes back.
    EXPECT_EQ(kq_container_update_max_size(&c, 30), 20);
    kq_container_deinit(&c);
}

TEST(KqContainer, WaitsWithoutGroupAreDisabled) {
    T_Container c;
    kq_container_init(&c, 10, false);
    EXPECT_EQ(kq_container_wait_empty(&c, 100), e_func_status_disable);
    // In these tests, 0xFFFFFFFF is the untimed wait. With no group, even an untimed wait returns
    // at once.
    EXPECT_EQ(kq_container_wait_full(&c, 0xFFFFFFFFu), e_func_status_disable);
    EXPECT_EQ(kq_container_wait_Nonempty(&c, 0xFFFFFFFFu), e_func_status_disable);
    EXPECT_EQ(kq_container_wait_size(&c, 5, 0xFFFFFFFFu), e_func_status_disable);
    kq_container_update_size(&c, 5);
    EXPECT_EQ(kq_container_wait_size(&c, 5, 0xFFFFFFFFu), e_func_status_ok);  // reached: no wait
    kq_container_wait_abort(&c);  // no group: nothing to do
    kq_container_deinit(&c);
}

TEST(KqContainer, ImmediateResultsAndAbort) {
    T_Container c;
    kq_container_init(&c, 10, true);
    EXPECT_EQ(kq_container_wait_empty(&c, 0), e_func_status_ok);
    EXPECT_EQ(kq_container_wait_full(&c, 0), e_func_status_timeout);
    kq_container_update_size(&c, 10);
    EXPECT_EQ(kq_container_wait_full(&c, 0), e_func_status_ok);
    kq_container_update_size(&c, 3);
    EXPECT_EQ(kq_container_wait_size(&c, 3, 0), e_func_status_ok);
    EXPECT_EQ(kq_container_wait_size(&c, 6, 0), e_func_status_timeout);
    // A size wait stores its target in expect_size even when it times out.
    EXPECT_EQ(c.expect_size, 6);
    kq_container_wait_abort(&c);
    // After an abort, an untimed wait returns disable immediately instead of blocking.
    EXPECT_EQ(kq_container_wait_full(&c, 0xFFFFFFFFu), e_func_status_disable);
    kq_container_wait_abort_clear(&c);
    // Once the abort is cleared, the same wait times out normally again.
    EXPECT_EQ(kq_container_wait_full(&c, 0), e_func_status_timeout);
    kq_container_event_disable(&c);
    EXPECT_EQ(kq_container_wait_Nonempty(&c, 0xFFFFFFFFu), e_func_status_ok);  // bits as last published
    kq_container_event_enable(&c);  // republishes and clears the abort bit
    // This checks that the abort bit set before the disable is really gone.
    EXPECT_EQ(c.event->bits.load() & KQ_CONTAINER_EVENT_ABORT, 0);
    kq_container_deinit(&c);
}

// Untimed waits woken by level changes on another thread.
TEST(KqContainer, WaitersWokenByLevelChanges) {
    tz9test::run_bounded([] {
        T_Container c;
        kq_container_init(&c, 10, true);
        // The results are seeded with -5 before each thread stores its wait result.
        std::atomic<int> results[3] = {{-5}, {-5}, {-5}};
        std::thread nonempty([&] { results[0] = kq_container_wait_Nonempty(&c, 0xFFFFFFFFu); });
        std::thread reach([&] { results[1] = kq_container_wait_size(&c, 7, 0xFFFFFFFFu); });
        // Wait for the level waiter to arm its expectation before publishing levels.
        while (relaxed_load(&c.expect_size) != 7) std::this_thread::yield();
        // A size of 2 sets NONEMPTY, which releases the first thread. The reach thread keeps
        // waiting because 2 is below 7.
        kq_container_update_size(&c, 2);
        nonempty.join();
        EXPECT_EQ(results[0], e_func_status_ok);
        // Reaching 7 publishes REACHED for the waiter that armed expect_size as 7.
        kq_container_update_size(&c, 7);
        reach.join();
        EXPECT_EQ(results[1], e_func_status_ok);
        // The target of 20 is above the maximum of 10. Publishing 10 sets FULL first, and the test
        // expects this wait to return -1.
        std::thread full_first([&] { results[2] = kq_container_wait_size(&c, 20, 0xFFFFFFFFu); });
        while (relaxed_load(&c.expect_size) != 20) std::this_thread::yield();
        kq_container_update_size(&c, 10);
        full_first.join();
        EXPECT_EQ(results[2], -1);
        kq_container_deinit(&c);
    });
}

TEST(KqContainer, AbortReleasesWaiters) {
    tz9test::run_bounded([] {
        T_Container c;
        kq_container_init(&c, 10, true);
        // A size of 3 means wait_empty would block indefinitely without the abort.
        kq_container_update_size(&c, 3);
        std::atomic<int> result{-5};
        std::atomic<bool> started{false};
        std::thread waiter([&] {
            started = true;
            result = kq_container_wait_empty(&c, 0xFFFFFFFFu);
        });
        while (!started) std::this_thread::yield();
        // The waiter may not have reached its wait yet; the abort bit covers both cases.
        kq_container_wait_abort(&c);
        waiter.join();
        EXPECT_EQ(result, e_func_status_disable);
        kq_container_deinit(&c);
    });
}

}  // namespace
