/*
 * Tests T_KqConnStatus, a record fed with connect, fail, normal and disconnect events and read
 * with kq_conn_status_get as not connected, good or bad. A failure seen by a query keeps the
 * result bad for kHoldMs after the last query that saw it. Time comes from a millisecond clock the
 * tests drive through ScopedFakeMonotonic, including across its 32-bit wrap. Failures before a
 * connect are dropped, and events and queries may run on different threads.
 */
#include "base_lib/conn_status.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/scoped_fake_monotonic.h"

namespace {

constexpr uint32_t kHoldMs = 1000;

class ConnStatus : public ::testing::Test {
protected:
    // Each test gets a fresh record with a 1000 ms hold. The fake clock is a member, so it is
    // already in place at zero when SetUp runs.
    void SetUp() override { kq_conn_status_init(&conn, kHoldMs); }
    tz9test::ScopedFakeMonotonic clock{0};
    T_KqConnStatus conn;
};

TEST_F(ConnStatus, FreshRecordIsNotConnected) { EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_not_connected); }

TEST_F(ConnStatus, LinkThatNeverFailedIsGoodRightAfterStartUp) {
    // 5 ms after zero would fall inside the hold if the record treated time zero as a failure
    // time. Good shows that no failure is assumed.
    clock.set_us(5 * 1000);  // well inside the hold time after the clock's zero
    kq_conn_status_on_connect(&conn);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_good);
}

TEST_F(ConnStatus, LinkThatNeverFailedIsGoodAfterThe32BitClockWraps) {
    kq_conn_status_on_connect(&conn);
    // 2^32 ms expressed in microseconds, plus 10 ms, so a 32-bit millisecond count reads 10.
    clock.set_us((int64_t{1} << 32) * 1000 + 10 * 1000);  // 10 ms after the wrap
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_good);
}

TEST_F(ConnStatus, FailureThatClearedIsReportedOnceThenHeld) {
    clock.set_us(100000 * 1000);
    kq_conn_status_on_connect(&conn);
    kq_conn_status_on_fail(&conn);
    kq_conn_status_on_normal(&conn);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_bad);
    // 999 ms after the query the result is still bad. At exactly 1000 ms the hold has ended.
    clock.advance_ms(kHoldMs - 1);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_bad);
    clock.advance_ms(1);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_good);
}

TEST_F(ConnStatus, OngoingFailureStaysBadAndRestartsTheHold) {
    clock.set_us(100000 * 1000);
    kq_conn_status_on_connect(&conn);
    kq_conn_status_on_fail(&conn);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_bad);
    clock.advance_ms(5000);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_bad);  // still failing
    kq_conn_status_on_normal(&conn);
    clock.advance_ms(kHoldMs / 2);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_bad);  // held from the last query that saw it
    clock.advance_ms(kHoldMs / 2);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_good);
}

TEST_F(ConnStatus, HoldWorksAcrossTheWrap) {
    const int64_t wrap_ms = int64_t{1} << 32;
    // Starting 200 ms before the wrap, the +500 ms query falls at a 32-bit count of 300 and must
    // still be inside the hold.
    clock.set_us((wrap_ms - 200) * 1000);
    kq_conn_status_on_connect(&conn);
    kq_conn_status_on_fail(&conn);
    kq_conn_status_on_normal(&conn);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_bad);
    clock.advance_ms(500);  // past the wrap, inside the hold
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_bad);
    clock.advance_ms(500);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_good);
    // Even when the 32-bit count returns to the same value a whole wrap later, the old failure
    // stays gone.
    clock.advance_ms(wrap_ms);  // a whole wrap later the old failure does not come back
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_good);
}

TEST_F(ConnStatus, FailureWhileDisconnectedIsForgottenAtConnect) {
    clock.set_us(100000 * 1000);
    kq_conn_status_on_fail(&conn);
    // A failure while not connected leaves the raw status at 0, the value that reads as not
    // connected.
    EXPECT_EQ(conn.status.load(), 0u);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_not_connected);
    kq_conn_status_on_fail(&conn);
    kq_conn_status_on_connect(&conn);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_good);
}

TEST_F(ConnStatus, DisconnectReadsNotConnected) {
    kq_conn_status_on_connect(&conn);
    kq_conn_status_on_fail(&conn);
    kq_conn_status_on_disconnect(&conn);
    EXPECT_EQ(kq_conn_status_get(&conn), e_conn_status_not_connected);
    EXPECT_EQ(conn.status.load(), 0u);
}

TEST(ConnStatusStatic, DefaultConstructedRecordIsZero) {
    // Static storage gives a zero-filled record with no init call, and it reads as not connected.
    static T_KqConnStatus record;
    EXPECT_EQ(record.status.load(), 0u);
    EXPECT_EQ(kq_conn_status_get(&record), e_conn_status_not_connected);
}

// Events on one thread, queries on another: run under TSan this shows the shared
// fields race-free.
TEST_F(ConnStatus, EventsAndQueriesOnDifferentThreads) {
    kq_conn_status_on_connect(&conn);
    std::thread events([&] {
        for (int i = 0; i < 20000; ++i) {
            kq_conn_status_on_fail(&conn);
            kq_conn_status_on_normal(&conn);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        E_ConnStatus s = kq_conn_status_get(&conn);
        // While connected, a query sees only good or bad, never not connected, however the event
        // thread interleaves with it.
        EXPECT_TRUE(s == e_conn_status_good || s == e_conn_status_bad);
    }
    events.join();
    EXPECT_EQ(conn.status.load(), 1u);
}

}  // namespace
