#include "kq_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/scoped_fake_monotonic.h"

namespace {

constexpr KqTimeUs kStartUs = 1000000000;  // fake clock at 1000 s
KqTimeMs rel_ms() { return get_cur_time_ms() - kStartUs / 1000; }

T_KqTimerType kind(E_KqTimerType type, KqTimeMs first_delay, KqTimeMs period = 0) {
    return T_KqTimerType{type, first_delay, period};
}

// A timer with a record of its run times (ms since the test's start) and an optional
// extra action inside the callback.
struct Probe {
    KqTimer timer{};
    std::vector<KqTimeMs> runs;
    std::function<void(Probe&)> action;
};
void probe_cb(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->runs.push_back(rel_ms());
    if (p->action) p->action(*p);
}

// A pool without a thread, driven by the test on the fake clock.
class DrivenPool : public ::testing::Test {
protected:
    void SetUp() override {
        pool = kq_timer_pool_creat(malloc, free, nullptr);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override { kq_timer_pool_delete(pool); }

    // Passes until the test's clock reaches end_ms, in 1 ms steps; passes repeat
    // while they run callbacks, so callbacks that move the clock are followed.
    void drive_to(KqTimeMs end_ms) {
        while (rel_ms() < end_ms) {
            while (kq_timer_solve(pool, 0) > 0) {
            }
            clock.advance_ms(1);
        }
        while (kq_timer_solve(pool, 0) > 0) {
        }
    }
    void commit(Probe& p, T_KqTimerType type) { ASSERT_TRUE(kq_timer_commit(&p.timer, pool, probe_cb, &p, type)); }

    tz9test::ScopedFakeMonotonic clock{kStartUs};
    KqTimerPool* pool = nullptr;
};

TEST_F(DrivenPool, OneShotRunsOnceAfterItsDelayAndLeaves) {
    Probe p;
    commit(p, kind(e_kq_timer_once, 50));
    drive_to(49);
    EXPECT_TRUE(p.runs.empty());
    drive_to(200);
    EXPECT_EQ(p.runs, std::vector<KqTimeMs>{50});
    EXPECT_EQ(kq_timer_get_next_interval(pool), 0xFFFFFFFF);
    EXPECT_EQ(p.timer.run_flag, e_kq_timer_wait);
}

TEST_F(DrivenPool, IntervalKindsMeasureFromStartOrEnd) {
    Probe pre, after;
    pre.action = after.action = [this](Probe&) { clock.advance_ms(30); };
    commit(pre, kind(e_kq_timer_interval_pre, 100, 100));
    drive_to(350);
    EXPECT_EQ(pre.runs, (std::vector<KqTimeMs>{100, 200, 300}));
    EXPECT_EQ(pre.timer.run_count, 3u);
    EXPECT_EQ(kq_timer_last_run(&pre.timer), kStartUs + 300 * 1000);
    ASSERT_EQ(kq_timer_abort(pool, &pre.timer), e_func_status_ok);

    clock.set_us(kStartUs);
    commit(after, kind(e_kq_timer_interval_after, 100, 100));
    drive_to(400);
    EXPECT_EQ(after.runs, (std::vector<KqTimeMs>{100, 230, 360}));
}

TEST_F(DrivenPool, PeriodTimerCatchesUpThenKeepsItsGrid) {
    Probe p;
    p.action = [this](Probe& self) {
        if (self.runs.size() == 2) clock.advance_ms(35);
    };
    commit(p, kind(e_kq_timer_period, 10, 10));
    drive_to(75);
    EXPECT_EQ(p.runs, (std::vector<KqTimeMs>{10, 20, 55, 55, 55, 60, 70}));
}

TEST_F(DrivenPool, TimersDueTogetherRunInCommitOrder) {
    std::vector<int> order;
    Probe a, b;
    a.action = [&](Probe&) { order.push_back(1); };
    b.action = [&](Probe&) { order.push_back(2); };
    commit(b, kind(e_kq_timer_once, 10));
    commit(a, kind(e_kq_timer_once, 10));
    drive_to(20);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST_F(DrivenPool, AbortSelfMakesThisRunTheLast) {
    Probe p;
    p.action = [](Probe& self) {
        EXPECT_EQ(kq_timer_cur_handle(), &self.timer);
        if (self.runs.size() == 3) {
            EXPECT_EQ(kq_timer_abort_self(), e_func_status_ok);
        }
    };
    commit(p, kind(e_kq_timer_interval_pre, 10, 10));
    drive_to(100);
    EXPECT_EQ(p.runs, (std::vector<KqTimeMs>{10, 20, 30}));
    EXPECT_EQ(kq_timer_abort_self(), e_func_status_disable);  // no callback running here
}

TEST_F(DrivenPool, SetNextRunFromTheCallbackWins) {
    Probe p;
    p.action = [](Probe& self) {
        if (self.runs.size() == 1) kq_timer_set_next_run(&self.timer, get_cur_time_us() + 500 * 1000);
    };
    commit(p, kind(e_kq_timer_period, 10, 10));
    drive_to(525);
    EXPECT_EQ(p.runs, (std::vector<KqTimeMs>{10, 510, 520}));
}

TEST_F(DrivenPool, AbortTwiceReportsDisable) {
    Probe p;
    commit(p, kind(e_kq_timer_interval_pre, 10, 10));
    drive_to(15);
    EXPECT_EQ(kq_timer_abort(pool, &p.timer), e_func_status_ok);
    EXPECT_EQ(kq_timer_abort(pool, &p.timer), e_func_status_disable);
    drive_to(100);
    EXPECT_EQ(p.runs, std::vector<KqTimeMs>{10});
    EXPECT_EQ(p.timer.run_flag, e_kq_timer_aborted);
    EXPECT_EQ(kq_timer_abort(pool, &p.timer), e_func_status_disable);
}

TEST_F(DrivenPool, RecommittedScheduledTimerIsListedOnce) {
    Probe p;
    commit(p, kind(e_kq_timer_once, 100));
    kq_timer_solve(pool, 0);
    commit(p, kind(e_kq_timer_once, 200));
    drive_to(400);
    EXPECT_EQ(p.runs, std::vector<KqTimeMs>{200});
}

TEST_F(DrivenPool, ZeroPeriodDoesNotSpin) {
    Probe p;
    commit(p, kind(e_kq_timer_interval_pre, 0, 0));
    kq_timer_solve(pool, 0);
    EXPECT_EQ(kq_timer_solve(pool, 0), 0);  // the clock stands still: nothing more is due
    EXPECT_EQ(p.runs.size(), 1u);
    clock.advance_ms(1);
    EXPECT_EQ(kq_timer_solve(pool, 0), 1);
    kq_timer_abort(pool, &p.timer);
    kq_timer_solve(pool, 0);
}

TEST_F(DrivenPool, LastMicrosecondsAreBridgedByTheBusyWait) {
    Probe p;
    commit(p, kind(e_kq_timer_once, 10));
    EXPECT_EQ(kq_timer_solve(pool, 0), 0);
    kq_timer_set_next_run(&p.timer, get_cur_time_us() + 500);  // due in half a millisecond
    EXPECT_EQ(kq_timer_get_next_interval(pool), 0);
    EXPECT_EQ(kq_timer_solve(pool, 0), 1);
    EXPECT_EQ(p.runs.size(), 1u);
}

TEST_F(DrivenPool, CommitsFromACallbackBeyondTheQueueSize) {
    std::vector<Probe> others(12);
    Probe p;
    p.action = [&](Probe&) {
        for (auto& o : others) ASSERT_TRUE(kq_timer_commit(&o.timer, pool, probe_cb, &o, kind(e_kq_timer_once, 5)));
    };
    commit(p, kind(e_kq_timer_once, 10));
    drive_to(30);
    for (const auto& o : others) EXPECT_EQ(o.runs, std::vector<KqTimeMs>{15});
}

TEST_F(DrivenPool, OneShotRecommittingItselfRunsAgain) {
    Probe p;
    p.action = [this](Probe& self) {
        if (self.runs.size() < 3) kq_timer_commit(&self.timer, pool, probe_cb, &self, kind(e_kq_timer_once, 10));
    };
    commit(p, kind(e_kq_timer_once, 10));
    drive_to(100);
    EXPECT_EQ(p.runs, (std::vector<KqTimeMs>{10, 20, 30}));
}

TEST(TimerPoolDefault, FirstPoolIsTheDefault) {
    KqTimerPool* a = kq_timer_pool_creat(malloc, free, nullptr);
    KqTimerPool* b = kq_timer_pool_creat(malloc, free, nullptr);
    EXPECT_EQ(kq_timer_get_default_pool(), a);
    EXPECT_EQ(kq_timer_cur_pool(), a);
    kq_timer_pool_delete(a);
    kq_timer_pool_delete(b);
    EXPECT_EQ(kq_timer_get_default_pool(), nullptr);
    KqTimer* handle = kq_timer_new_handle();
    ASSERT_NE(handle, nullptr);
    kq_timer_set_custom(handle, 77);
    EXPECT_EQ(kq_timer_custom(handle), 77u);
    free(handle);
}

// ---- pools with their own thread

// Waits for a condition with a generous limit.
template <class Pred>
bool eventually(Pred pred) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

E_KqTimerFlag flag(const KqTimer& t) { return __atomic_load_n(&t.run_flag, __ATOMIC_SEQ_CST); }

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
};

struct Blocking {
    KqTimer timer{};
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    Gate gate;
};
void blocking_cb(void* arg) {
    auto* b = static_cast<Blocking*>(arg);
    if (b->runs.fetch_add(1) == 0) b->gate.wait();
    b->finished = true;
}

std::atomic<int> g_counter{0};
void count_cb(void*) { g_counter.fetch_add(1); }

class ThreadPool : public ::testing::Test {
protected:
    void SetUp() override {
        T_KqTimerTaskCfg cfg{0, 0};
        pool = kq_timer_pool_creat(malloc, free, &cfg);
        ASSERT_NE(pool, nullptr);
        g_counter = 0;
    }
    void TearDown() override { kq_timer_pool_delete(pool); }

    // A one-shot due now; once it has run, every command sent before it was handled.
    void flush() {
        KqTimer sentinel{};
        int before = g_counter.load();
        ASSERT_TRUE(kq_timer_commit(&sentinel, pool, count_cb, nullptr, kind(e_kq_timer_once, 0)));
        ASSERT_TRUE(eventually([&] { return g_counter.load() > before; }));
        // Once this returns the pool no longer touches the record.
        EXPECT_EQ(kq_timer_abort_wait(pool, &sentinel), e_func_status_ok);
        EXPECT_EQ(flag(sentinel), e_kq_timer_aborted);
    }

    tz9test::ScopedFakeMonotonic clock{kStartUs};
    KqTimerPool* pool = nullptr;
};

TEST_F(ThreadPool, AbortDuringTheRunIsNotUndone) {
    Blocking b;
    ASSERT_TRUE(kq_timer_commit(&b.timer, pool, blocking_cb, &b, kind(e_kq_timer_interval_pre, 0, 5)));
    ASSERT_TRUE(eventually([&] { return b.runs.load() == 1; }));
    EXPECT_EQ(kq_timer_abort(pool, &b.timer), e_func_status_ok);
    b.gate.release();
    ASSERT_TRUE(eventually([&] { return flag(b.timer) == e_kq_timer_aborted; }));
    clock.advance_ms(1000);  // it would be long due if it were still listed
    flush();
    flush();
    EXPECT_EQ(b.runs.load(), 1);
    EXPECT_EQ(flag(b.timer), e_kq_timer_aborted);
}

TEST_F(ThreadPool, AbortWaitReturnsOnlyAfterTheRemoval) {
    Blocking b;
    ASSERT_TRUE(kq_timer_commit(&b.timer, pool, blocking_cb, &b, kind(e_kq_timer_interval_pre, 0, 5)));
    ASSERT_TRUE(eventually([&] { return b.runs.load() == 1; }));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_EQ(kq_timer_abort_wait(pool, &b.timer), e_func_status_ok);
        EXPECT_TRUE(b.finished.load());
        EXPECT_EQ(flag(b.timer), e_kq_timer_aborted);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return flag(b.timer) == e_kq_timer_abort_req; }));
    EXPECT_FALSE(returned.load());  // the callback still holds the timer
    b.gate.release();
    waiter.join();
    EXPECT_TRUE(returned.load());
    clock.advance_ms(1000);
    flush();
    EXPECT_EQ(b.runs.load(), 1);
}

TEST_F(ThreadPool, CommitsFromACallbackWhileTheQueueIsFullDoNotDeadlock) {
    static std::vector<KqTimer> others(20);
    struct Ctx {
        KqTimerPool* pool;
    } ctx{pool};
    KqTimer first{};
    auto spawn = [](void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        for (auto& o : others) kq_timer_commit(&o, c->pool, count_cb, nullptr, T_KqTimerType{e_kq_timer_once, 0, 0});
    };
    ASSERT_TRUE(kq_timer_commit(&first, pool, spawn, &ctx, kind(e_kq_timer_once, 0)));
    EXPECT_TRUE(eventually([&] { return g_counter.load() == 20; }));
    kq_timer_abort_wait(pool, &first);
}

TEST_F(ThreadPool, TimerRunsWhenTheClockReachesIt) {
    KqTimer t{};
    ASSERT_TRUE(kq_timer_commit(&t, pool, count_cb, nullptr, kind(e_kq_timer_once, 50)));
    flush();
    EXPECT_EQ(g_counter.load(), 1);  // only the sentinel
    clock.advance_ms(50);
    kq_timer_pool_wake(pool);
    EXPECT_TRUE(eventually([&] { return g_counter.load() == 2; }));
    kq_timer_abort_wait(pool, &t);
}

// A timer due further ahead than the longest wait a tick count can say (2^32 - 1 ms,
// which means no limit) still runs when the clock reaches it, with no command to wake
// the pool.
TEST_F(ThreadPool, DistantTimerRunsWhenTheClockReachesIt) {
    constexpr KqTimeMs k_days51_ms = 51LL * 24 * 3600 * 1000;
    KqTimer t{};
    ASSERT_TRUE(kq_timer_commit(&t, pool, count_cb, nullptr, kind(e_kq_timer_once, k_days51_ms)));
    flush();
    EXPECT_EQ(g_counter.load(), 1);  // only the sentinel
    clock.advance_ms(k_days51_ms);
    EXPECT_TRUE(eventually([&] { return g_counter.load() == 2; }));
    kq_timer_abort_wait(pool, &t);
}

// A pass told to wait longer than a tick count holds waits the longest bounded time,
// not a count cut to 32 bits (which may mean no limit at all).
TEST_F(DrivenPool, WaitLongerThanATickCountStaysBounded) {
    std::atomic<bool> returned{false};
    std::thread solver([&] {
        kq_timer_solve(pool, 0x1FFFFFFFFLL);  // cut to 32 bits: 0xFFFFFFFF, no limit
        returned = true;
    });
    // Moved on at every look, so the wait has surely begun before one of the moves.
    const bool ended = eventually([&] {
        clock.advance_ms(50LL * 24 * 3600 * 1000);
        return returned.load();
    });
    if (!ended) kq_timer_pool_wake(pool);  // let the thread end before the test fails
    solver.join();
    EXPECT_TRUE(ended);
}

// ---- delays, periods and waits at the limits of the clock

constexpr KqTimeMs k_beyond_us_ms = INT64_MAX / 1000 + 1;  // its microseconds do not fit int64
constexpr KqTimeMs k_century_ms = 100LL * 365 * 24 * 3600 * 1000;

// A first delay whose due time an int64 cannot hold is held to the farthest due time:
// the timer waits, as any distant one does, instead of wrapping to a time long past.
TEST_F(DrivenPool, DelaysBeyondTheClockRangeWaitAtTheFarthestTime) {
    for (const E_KqTimerType type :
         {e_kq_timer_once, e_kq_timer_interval_pre, e_kq_timer_interval_after, e_kq_timer_period}) {
        for (const KqTimeMs delay : {k_beyond_us_ms, INT64_MAX / 1000 - 1, INT64_MAX}) {
            SCOPED_TRACE(::testing::Message() << type << " " << delay);
            Probe p;
            commit(p, kind(type, delay, 10));
            EXPECT_EQ(kq_timer_solve(pool, 0), 0);
            clock.advance_ms(k_century_ms);
            EXPECT_EQ(kq_timer_solve(pool, 0), 0);
            EXPECT_EQ(p.timer.next_run_us, INT64_MAX);
            EXPECT_EQ(kq_timer_get_next_interval(pool), 0xFFFFFFFE);
            kq_timer_abort(pool, &p.timer);
            kq_timer_solve(pool, 0);
            EXPECT_TRUE(p.runs.empty());
        }
    }
}

// A first delay as far into the past is exact where the sum fits (the product alone is
// 192 us below INT64_MIN), else held to the earliest time: due at once either way.
TEST_F(DrivenPool, DelaysFarIntoThePastAreDueAtOnce) {
    struct Case {
        KqTimeMs delay;
        KqTimeUs due;
    } cases[] = {{-k_beyond_us_ms, INT64_MIN + (kStartUs - 192)}, {INT64_MIN, INT64_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        Probe p;
        commit(p, kind(e_kq_timer_once, c.delay));
        EXPECT_EQ(p.timer.next_run_us, c.due);
        EXPECT_EQ(kq_timer_solve(pool, 0), 1);
    }
    // A listed timer moved there is overdue, and runs.
    Probe p;
    commit(p, kind(e_kq_timer_once, 1000));
    EXPECT_EQ(kq_timer_solve(pool, 0), 0);
    kq_timer_set_next_run(&p.timer, INT64_MIN);
    EXPECT_LT(kq_timer_get_next_interval(pool), 0);
    EXPECT_EQ(kq_timer_solve(pool, 0), 1);
}

// A period whose next run an int64 cannot hold puts it at the farthest due time: the
// timer has run once and waits, instead of running again at a wrapped time.
TEST_F(DrivenPool, PeriodsBeyondTheClockRangeRunOnceThenWait) {
    for (const E_KqTimerType type : {e_kq_timer_interval_pre, e_kq_timer_interval_after, e_kq_timer_period}) {
        for (const KqTimeMs period : {k_beyond_us_ms, INT64_MAX / 1000, INT64_MAX}) {
            SCOPED_TRACE(::testing::Message() << type << " " << period);
            Probe p;
            commit(p, kind(type, 0, period));
            for (int pass = 0; pass < 5; ++pass) {
                kq_timer_solve(pool, 0);
                clock.advance_ms(1);
            }
            EXPECT_EQ(p.runs.size(), 1u);
            EXPECT_EQ(p.timer.next_run_us, INT64_MAX);
            EXPECT_EQ(kq_timer_get_next_interval(pool), 0xFFFFFFFE);
            kq_timer_abort(pool, &p.timer);
            kq_timer_solve(pool, 0);
        }
    }
}

// 0xFFFFFFFF means no timer; a timer due 2^32 - 1 ms or more ahead gives the longest
// bounded wait, so a caller that waits that long asks again instead of waiting for ever.
TEST_F(DrivenPool, NextIntervalOfADistantTimerIsTheLongestBoundedWait) {
    EXPECT_EQ(kq_timer_get_next_interval(pool), 0xFFFFFFFF);
    struct Case {
        KqTimeMs delay, interval;
    } cases[] = {
        {0xFFFFFFFD, 0xFFFFFFFD}, {0xFFFFFFFE, 0xFFFFFFFE}, {0xFFFFFFFF, 0xFFFFFFFE}, {1LL << 40, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        Probe p;
        commit(p, kind(e_kq_timer_once, c.delay));
        kq_timer_solve(pool, 0);
        EXPECT_EQ(kq_timer_get_next_interval(pool), c.interval);
        kq_timer_abort(pool, &p.timer);
        kq_timer_solve(pool, 0);
    }
    EXPECT_EQ(kq_timer_get_next_interval(pool), 0xFFFFFFFF);
}

// A caller that waits as long as the earliest timer is away is woken when the clock
// reaches it, however far ahead it was.
TEST_F(DrivenPool, WaitingTheNextIntervalEndsWhenADistantTimerIsDue) {
    constexpr KqTimeMs k_delay = 1LL << 32;
    Probe p;
    commit(p, kind(e_kq_timer_once, k_delay));
    kq_timer_solve(pool, 0);
    std::atomic<int32_t> ran{-1};
    const KqTimeMs interval = kq_timer_get_next_interval(pool);
    std::thread solver([&] { ran = kq_timer_solve(pool, interval); });
    const bool ended = eventually([&] {
        clock.advance_ms(k_delay);
        return ran.load() >= 0;
    });
    if (!ended) kq_timer_pool_wake(pool);  // let the thread end before the test fails
    solver.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(p.runs.size(), 1u);
}

// A tick length outside 32 bits is held, not cut: -1 ms is no sleep rather than 49
// days, 2^32 + 5 ms the longest sleep rather than 5 ms.
TEST(TimerPoolTick, TickLengthsOutOfRangeAreHeld) {
    struct Case {
        KqTimeMs given;
        uint32_t held;
    } cases[] = {{20, 20}, {-1, 0}, {INT64_MIN, 0}, {0x100000005LL, 0xFFFFFFFF}, {INT64_MAX, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        T_KqTimerTaskCfg cfg{c.given, 0};
        KqTimerPool* pool = kq_timer_pool_creat(malloc, free, &cfg);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->ms_per_tick, c.held);
        // The thread reads it only after a command, which the delete sends: no sleep
        // of weeks keeps the delete waiting.
        pool->ms_per_tick = 0;
        kq_timer_pool_delete(pool);
    }
}

// ---- a timer named by more than one queued command

TEST_F(ThreadPool, AbortRightAfterCommitKeepsTheRecordUntilNoCommandNamesIt) {
    // The pool first takes the commit, then the abort: the record is the caller's again
    // only after the second.
    KqTimerPool* driven = kq_timer_pool_creat(malloc, free, nullptr);
    ASSERT_NE(driven, nullptr);
    KqTimer* t = kq_timer_new_handle();
    memset(static_cast<void*>(t), 0, sizeof *t);
    ASSERT_TRUE(kq_timer_commit(t, driven, count_cb, nullptr, kind(e_kq_timer_interval_pre, 0, 10)));
    EXPECT_EQ(kq_timer_abort_wait(driven, t), e_func_status_ok);  // no thread: only requested
    EXPECT_EQ(kq_timer_solve(driven, 0), 0);                      // the commit: neither listed nor run
    EXPECT_EQ(flag(*t), e_kq_timer_abort_req) << "freed while a queued command still names it";
    EXPECT_EQ(kq_timer_solve(driven, 0), 0);
    EXPECT_EQ(flag(*t), e_kq_timer_aborted);
    free(t);
    clock.advance_ms(100);
    EXPECT_EQ(kq_timer_solve(driven, 0), 0);
    EXPECT_EQ(g_counter.load(), 0);
    kq_timer_pool_delete(driven);
}

TEST_F(ThreadPool, AbortWaitRightAfterCommitReturnsOnceNoCommandNamesTheTimer) {
    Blocking holder;  // keeps the pool's thread away from its queue
    ASSERT_TRUE(kq_timer_commit(&holder.timer, pool, blocking_cb, &holder, kind(e_kq_timer_once, 0)));
    ASSERT_TRUE(eventually([&] { return holder.runs.load() == 1; }));
    KqTimer* t = kq_timer_new_handle();
    memset(static_cast<void*>(t), 0, sizeof *t);
    ASSERT_TRUE(kq_timer_commit(t, pool, count_cb, nullptr, kind(e_kq_timer_interval_pre, 0, 10)));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_EQ(kq_timer_abort_wait(pool, t), e_func_status_ok);
        EXPECT_EQ(flag(*t), e_kq_timer_aborted);
        EXPECT_EQ(xQueueGetSize(pool->queue), 0u) << "returned with a command for the timer still queued";
        free(t);
        returned = true;
    });
    // The queued commit will do for the removal: the wait sends nothing more.
    EXPECT_TRUE(eventually([&] { return flag(*t) == e_kq_timer_abort_req; }));
    EXPECT_EQ(xQueueGetSize(pool->queue), 1u);
    EXPECT_FALSE(returned.load());
    holder.gate.release();
    waiter.join();
    clock.advance_ms(100);
    flush();
    EXPECT_EQ(g_counter.load(), 1);  // only the sentinel: the aborted timer never ran
    kq_timer_abort_wait(pool, &holder.timer);
}

TEST_F(ThreadPool, AbortWaitGivesUpWhenTheQueueStaysFull) {
    Blocking holder;
    ASSERT_TRUE(kq_timer_commit(&holder.timer, pool, blocking_cb, &holder, kind(e_kq_timer_once, 0)));
    ASSERT_TRUE(eventually([&] { return holder.runs.load() == 1; }));
    std::vector<KqTimer> fill(7);
    for (auto& f : fill) ASSERT_TRUE(kq_timer_commit(&f, pool, count_cb, nullptr, kind(e_kq_timer_once, 0)));
    KqTimer t{};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_EQ(kq_timer_abort_wait(pool, &t), e_func_status_timeout);
        returned = true;
    });
    // The send waits 30 s of the monotonic clock: move it on until the waiter gives up.
    EXPECT_TRUE(eventually([&] {
        clock.advance_ms(1000);
        return returned.load();
    }));
    waiter.join();
    holder.gate.release();
    ASSERT_TRUE(eventually([&] { return g_counter.load() == 7; }));
    // A later call sends the request again and completes.
    EXPECT_EQ(kq_timer_abort_wait(pool, &t), e_func_status_ok);
    EXPECT_EQ(flag(t), e_kq_timer_aborted);
    for (auto& f : fill) kq_timer_abort_wait(pool, &f);
    kq_timer_abort_wait(pool, &holder.timer);
}

}  // namespace
