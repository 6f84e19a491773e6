/*
 * Tests the process-wide power state: roles handed out from the to_alloc mask, per-role shutdown
 * handlers, and the down_enable and lpm_enable veto masks. It also covers the power-aware lock,
 * which vetoes through bit 0, and the shutdown sequence. The fixture resets these globals before
 * each test. Shutdown cases run as death tests in a child with a 60-second self-exit, and they
 * match the child's stderr to fix the order of handler, veto release and exit.
 */
#include "kq_power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "kq_lock.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// The power state is process-wide: every test starts from the state at load.
class PowerTest : public ::testing::Test {
protected:
    // to_alloc has bit 0 clear and bits 1..31 set, so roles 1..31 are free and role 0 stays with
    // the lock. Both veto masks are all ones, meaning no role vetoes anything.
    void SetUp() override {
        to_alloc = 0xFFFFFFFEu;
        lpm_enable = 0xFFFFFFFFu;
        down_enable = 0xFFFFFFFFu;
        g_kq_pwr_run_state = 1;
        for (auto& handler : shutdown_handlers) handler = nullptr;
    }
};

void handler_a() {}

TEST_F(PowerTest, HandsOutRolesFromOneUpAndLogsWhenNoneIsLeft) {
    tz9test::LogCapture log;
    // Roles come out from 1 up to 31, clearing the mask; the 32nd call returns -1 and logs exactly
    // once.
    for (int expected = 1; expected <= 31; ++expected) ASSERT_EQ(kq_power_role_alloc(), expected);
    EXPECT_EQ(to_alloc.load(), 0u);
    EXPECT_EQ(kq_power_role_alloc(), -1);
    EXPECT_EQ(log.count("kq_power_role_alloc: role_alloc fail 0\n\n"), 1);
}

TEST_F(PowerTest, FreedRoleComesBackWithItsHandlerCleared) {
    // With every role taken, the next allocation can only return the role freed below.
    for (int i = 0; i < 31; ++i) kq_power_role_alloc();
    EXPECT_EQ(kq_power_register_shutdown_handler(5, handler_a), e_func_status_ok);
    kq_pwr_down_disable(5);
    kq_pwr_lpm_disable(5);
    // Freeing role 5 sets its bit in both veto masks again, lifting its vetoes.
    kq_power_role_free(5);
    EXPECT_EQ(down_enable.load(), 0xFFFFFFFFu);
    EXPECT_EQ(lpm_enable.load(), 0xFFFFFFFFu);
    EXPECT_EQ(shutdown_handlers[5].load(), &handler_a);  // kept until handed out again
    EXPECT_EQ(kq_power_role_alloc(), 5);
    EXPECT_EQ(shutdown_handlers[5].load(), nullptr);
}

// Role 0 belongs to the power-aware lock; a stray free of it must neither hand it out
// nor block the allocation of the free roles.
TEST_F(PowerTest, FreeingRoleZeroDoesNotStopAllocation) {
    // The free sets bit 0, yet the next allocation still returns role 1, never role 0.
    kq_power_role_free(0);
    EXPECT_EQ(to_alloc.load() & 1u, 1u);
    EXPECT_EQ(kq_power_role_alloc(), 1);
}

TEST_F(PowerTest, ConcurrentCallersReceiveDistinctRoles) {
    tz9test::LogCapture log;  // the one failure per round logs
    for (int round = 0; round < 20; ++round) {
        // SetUp is called by hand to reset the globals between rounds. 32 threads race for 31
        // roles, so exactly one gets -1 and each of roles 1..31 goes to exactly one thread.
        SetUp();
        std::vector<int> got(32, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 32; ++t) threads.emplace_back([&got, t] { got[t] = kq_power_role_alloc(); });
        for (auto& th : threads) th.join();
        std::multiset<int> roles(got.begin(), got.end());
        EXPECT_EQ(roles.count(-1), 1u) << "round " << round;
        for (int r = 1; r <= 31; ++r) ASSERT_EQ(roles.count(r), 1u) << "role " << r << " round " << round;
    }
}

TEST_F(PowerTest, RolesOutsideTheMaskAreIgnored) {
    tz9test::LogCapture log;
    // Each of these lies outside bits 0..31. Every call must leave all three masks unchanged, and
    // the log must show the failed role_valid check.
    for (PwmRole role : {PwmRole(-1), PwmRole(32), PwmRole(127), PwmRole(-128)}) {
        EXPECT_EQ(kq_power_register_shutdown_handler(role, handler_a), e_func_status_invalid_argument);
        kq_pwr_down_disable(role);
        kq_pwr_lpm_disable(role);
        kq_power_role_free(role);
        kq_pwr_down_enable(role);
        kq_pwr_lpm_enable(role);
    }
    EXPECT_EQ(to_alloc.load(), 0xFFFFFFFEu);
    EXPECT_EQ(down_enable.load(), 0xFFFFFFFFu);
    EXPECT_EQ(lpm_enable.load(), 0xFFFFFFFFu);
    EXPECT_TRUE(log.contains("role_valid(role)"));
}

TEST_F(PowerTest, NestedPowerLocksForbidPowerDownUntilTheLastRelease) {
    std::mutex a, b;
    // Each power lock clears bit 0 of both masks. The bit stays clear until the last of the two
    // holds is released, here b after a.
    EXPECT_TRUE(kq_lock_lock_pwr(&a));
    EXPECT_EQ(down_enable.load() & 1u, 0u);
    EXPECT_EQ(lpm_enable.load() & 1u, 0u);
    EXPECT_TRUE(kq_lock_lock_pwr(&b));
    EXPECT_TRUE(kq_lock_unlock_pwr(&a));
    EXPECT_EQ(down_enable.load() & 1u, 0u);
    EXPECT_TRUE(kq_lock_unlock_pwr(&b));
    EXPECT_EQ(down_enable.load(), 0xFFFFFFFFu);
    EXPECT_EQ(lpm_enable.load(), 0xFFFFFFFFu);
}

// Holders on many threads: the last release always allows power-down again.
TEST_F(PowerTest, PowerLockVetoEndsWithTheLastHolder) {
    std::mutex locks[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&locks, t] {
            for (int i = 0; i < 2000; ++i) {
                kq_lock_lock_pwr(&locks[t]);
                // While this thread holds its lock, bit 0 must be clear, whatever the other
                // holders are doing.
                EXPECT_EQ(down_enable.load() & 1u, 0u);
                kq_lock_unlock_pwr(&locks[t]);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(down_enable.load(), 0xFFFFFFFFu);
}

// The shutdown sequence ends the process, so it runs in a child process.
class PowerShutdownDeathTest : public PowerTest {
protected:
    void SetUp() override {
        PowerTest::SetUp();
        // The threadsafe style starts the child by re-running the test binary, so the child begins
        // without this process's threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// A child whose shutdown hangs ends with code 3 instead of hanging the test.
void arm_child_deadline() {
    // Detached, so the child exits with code 3 after 60 s even if the shutdown never returns, and
    // ExitedWithCode(0) then fails.
    std::thread([] {
        std::this_thread::sleep_for(60s);
        std::_Exit(3);
    }).detach();
}

std::atomic<bool> handler_ran{false};
void report_handler() {
    std::fprintf(stderr, "handler ran\n");
    handler_ran = true;
}
void unused_role_handler() { std::fprintf(stderr, "free role's handler ran\n"); }

TEST_F(PowerShutdownDeathTest, CallsHandlersWaitsForVetoesThenExits) {
    auto body = [] {
        arm_child_deadline();
        PwmRole vetoing = kq_power_role_alloc();
        kq_power_register_shutdown_handler(vetoing, report_handler);
        PwmRole freed = kq_power_role_alloc();
        kq_power_register_shutdown_handler(freed, unused_role_handler);
        // The role is freed before the shutdown, so the anchored regex fails if its handler's line
        // ever appears.
        kq_power_role_free(freed);
        kq_pwr_down_disable(vetoing);
        std::thread releaser([vetoing] {
            // Lifted once the shutdown has called the handlers: it must wait for this.
            while (!handler_ran) std::this_thread::sleep_for(1ms);
            std::fprintf(stderr, "veto lifted\n");
            kq_pwr_down_enable(vetoing);
            kq_power_park_forever();
        });
        releaser.detach();
        // The expected stderr is "handler ran" followed by "veto lifted", then exit 0. The
        // releaser waits for the handler, so the shutdown must call handlers before it waits on
        // role vetoes.
        kq_pwr_down_notify();
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "^handler ran\nveto lifted\n$");
}

// A caller of the power-aware lock that finds the shutdown begun gives its hold
// back before it parks, so only real holders keep the shutdown waiting.
TEST_F(PowerShutdownDeathTest, ParkedPowerLockCallersDoNotHoldUpTheShutdown) {
    auto body = [] {
        arm_child_deadline();
        static std::mutex held, late;
        kq_lock_lock_pwr(&held);
        std::thread shutdown([] { kq_pwr_down_notify(); });
        shutdown.detach();
        while (kq_power_get_run_state()) std::this_thread::sleep_for(1ms);
        std::thread late_caller([] { kq_lock_lock_pwr(&late); });
        late_caller.detach();
        std::this_thread::sleep_for(20ms);
        std::fprintf(stderr, "released\n");
        kq_lock_unlock_pwr(&held);
        kq_power_park_forever();
    };
    // The exit must follow the release of held, even though late_caller is still inside
    // kq_lock_lock_pwr.
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "released");
}

TEST_F(PowerShutdownDeathTest, SecondShutdownAndLateVetoesPark) {
    auto body = [] {
        arm_child_deadline();
        PwmRole role = kq_power_role_alloc();
        kq_pwr_down_disable(role);
        std::thread first([] { kq_pwr_down_notify(); });
        first.detach();
        while (kq_power_get_run_state()) std::this_thread::sleep_for(1ms);
        std::thread second([] {
            kq_pwr_down_notify();
        });
        second.detach();
        std::thread late_veto([] {
            // Role 2 vetoes after the shutdown began. The "^$" pattern requires empty stderr, so
            // this call, like the second notify, must never return before the exit.
            kq_pwr_down_disable(2);
            std::fprintf(stderr, "late veto returned\n");
        });
        late_veto.detach();
        std::this_thread::sleep_for(20ms);
        // Lifting the only veto taken before the shutdown lets the first notify finish and exit
        // with 0.
        kq_pwr_down_enable(role);
        kq_power_park_forever();
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
