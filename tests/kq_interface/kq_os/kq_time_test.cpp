#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "kq_time.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

using tz9test::FakeClock;
using tz9test::LogCapture;

namespace {

struct Calendar {
    int year, mon, mday, hour, min, sec, wday, yday;
};

void expect_calendar(const struct tm& t, const Calendar& c) {
    EXPECT_EQ(t.tm_year, c.year - 1900);
    EXPECT_EQ(t.tm_mon, c.mon - 1);
    EXPECT_EQ(t.tm_mday, c.mday);
    EXPECT_EQ(t.tm_hour, c.hour);
    EXPECT_EQ(t.tm_min, c.min);
    EXPECT_EQ(t.tm_sec, c.sec);
    EXPECT_EQ(t.tm_wday, c.wday);
    EXPECT_EQ(t.tm_yday, c.yday);
}

bool all_zero(const struct tm& t) {
    struct tm zero;
    memset(&zero, 0, sizeof zero);
    return memcmp(&t, &zero, sizeof zero) == 0;
}

}  // namespace

TEST(KqGetTm, Vectors) {
    struct Case {
        int64_t stamp;
        int8_t offset;
        Calendar want;
    };
    const Case cases[] = {
        {1767225600, 0, {2026, 1, 1, 0, 0, 0, 4, 0}},          // not shifted: exactly 2026
        {1767225601, 8, {2026, 1, 1, 8, 0, 1, 4, 0}},          // shifted path, same weekday
        {0, 8, {1970, 1, 1, 8, 0, 0, 4, 0}},
        {1709251200, 0, {2024, 3, 1, 0, 0, 0, 5, 60}},         // leap year
        {1767225600 + 59 * 86400 + 3661, 0, {2026, 3, 1, 1, 1, 1, 0, 59}},
        {4107542399LL, 0, {2100, 2, 28, 23, 59, 59, 0, 58}},   // last day the shift is exact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        expect_calendar(kq_get_tm(c.stamp, c.offset), c.want);
    }
}

TEST(KqGetTm, ValuesBeforeTheEpochGiveAnAllZeroRecord) {
    // Negative stamps compare as huge unsigned values, get shifted, and stay negative;
    // a negative offset right after 2026-01-01 also lands before 1970.
    EXPECT_TRUE(all_zero(kq_get_tm(-1, 0)));
    EXPECT_TRUE(all_zero(kq_get_tm(1767225601, -8)));
    EXPECT_TRUE(all_zero(kq_get_tm(3600, -2)));
    EXPECT_FALSE(all_zero(kq_get_tm(7200, -2)));
}

// The stamps at the far edge of the range: after the calendar shift they lie next to
// the int64 limits, where adding the zone offset would overflow. They are refused
// like any other stamp out of range.
TEST(KqGetTm, StampsAtTheInt64EdgesGiveAnAllZeroRecord) {
    constexpr int64_t k_min = std::numeric_limits<int64_t>::min();
    constexpr int64_t k_max = std::numeric_limits<int64_t>::max();
    const struct {
        int64_t stamp;
        int8_t offset;
    } cases[] = {
        {-9223372035087550209LL, 1},   // shifted to INT64_MAX, + 3600 overflows
        {-9223372035087550208LL, -1},  // shifted to INT64_MIN, - 3600 overflows
        {k_min + 1767225600 - 1, 127},
        {k_min + 1767225600 - 128 * 3600, 127},
        {k_min + 1767225600 + 128 * 3600, -128},
        {k_min + 1767225600, -128},
        {k_min, -128},
        {k_min, 127},
        {k_max, 127},
        {k_max, -128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stamp << " " << int(c.offset));
        EXPECT_TRUE(all_zero(kq_get_tm(c.stamp, c.offset)));
    }
}

TEST(KqMkTm, FillsDayOfYearAndWeekday) {
    struct Case {
        int year, mon, day;
        int yday, wday;
    };
    const Case cases[] = {
        {2024, 3, 1, 60, 5}, {2023, 3, 1, 59, 3}, {1969, 1, 1, 0, 3}, {1970, 1, 1, 0, 4},
        {2026, 12, 12, 345, 6}, {1998, 1, 1, 0, 4},  // 1998 = 1970 + 28: same as 1970
        {2000, 12, 31, 365, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year * 10000 + c.mon * 100 + c.day);
        struct tm t = kq_mk_tm(c.year, c.mon, c.day, 13, 14, 15);
        expect_calendar(t, {c.year, c.mon, c.day, 13, 14, 15, c.wday, c.yday});
        EXPECT_EQ(t.tm_isdst, 0);
    }
}

TEST(KqMkTm, RefusesFieldsOutOfRange) {
    struct Case {
        int year, mon, day, hour, min, sec;
    };
    const Case bad[] = {{1968, 1, 1, 0, 0, 0}, {2024, 0, 1, 0, 0, 0}, {2024, 13, 1, 0, 0, 0},
                        {2024, 1, 0, 0, 0, 0}, {2024, 1, 32, 0, 0, 0}, {2024, 1, 1, 24, 0, 0},
                        {2024, 1, 1, 0, 60, 0}, {2024, 2, 31, 0, 0, 61}, {2024, 1, 1, -1, 0, 0}};
    for (const Case& c : bad) {
        LogCapture capture;
        EXPECT_TRUE(all_zero(kq_mk_tm(c.year, c.mon, c.day, c.hour, c.min, c.sec)));
        auto lines = capture.matching("kq_mk_tm: tm format err\n\n");
        EXPECT_EQ(lines.size(), 1u) << c.year << "-" << c.mon << "-" << c.day << " " << c.hour << ":" << c.min << ":"
                                    << c.sec;
    }
    // The day is not checked against the month's length; a leap second is accepted.
    LogCapture capture;
    EXPECT_FALSE(all_zero(kq_mk_tm(2024, 2, 31, 0, 0, 60)));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(KqMkTime, UtcSecondsOfACalendarRecord) {
    struct tm t = kq_mk_tm(2024, 3, 1, 0, 0, 0);
    EXPECT_EQ(kq_mk_time(&t, 0), 1709251200);
    EXPECT_EQ(kq_mk_time(&t, 8), 1709251200 - 28800);
    struct tm epoch = kq_mk_tm(1970, 1, 1, 0, 0, 0);
    EXPECT_EQ(kq_mk_time(&epoch, 0), 0);
    // Round trip through kq_get_tm for a spread of stamps up to 2100.
    for (int64_t s = 0; s < 4102444800LL; s += 86399 * 97 + 13) {
        struct tm back = kq_get_tm(s, 0);
        ASSERT_EQ(kq_mk_time(&back, 0), s);
    }
}

// The records at both ends of what kq_get_tm produces (years 1970 to 1900 + INT_MAX),
// with the extreme zone offsets: the seconds come out exact, without an overflow on the way.
TEST(KqMkTime, ExtremeRecordsGiveExactSeconds) {
    struct Case {
        int tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec, tm_yday;
        int8_t offset;
        int64_t seconds;
    };
    constexpr int k_last_year = std::numeric_limits<int>::max();
    const Case cases[] = {
        {k_last_year, 11, 31, 23, 59, 59, 364, -128, 67769427761510399LL},
        {k_last_year, 11, 31, 23, 59, 59, 364, 127, 67769427760592399LL},
        {k_last_year, 0, 1, 0, 0, 0, 0, 0, 67769427729513600LL},
        {70, 0, 1, 0, 0, 0, 0, 127, -457200},
        {70, 0, 1, 0, 0, 0, 0, -128, 460800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_year = c.tm_year;
        t.tm_mon = c.tm_mon;
        t.tm_mday = c.tm_mday;
        t.tm_hour = c.tm_hour;
        t.tm_min = c.tm_min;
        t.tm_sec = c.tm_sec;
        t.tm_yday = c.tm_yday;
        EXPECT_EQ(kq_mk_time(&t, c.offset), c.seconds);
    }
}

TEST(KqMkTime, RefusesARecordWhoseDayOfYearDisagrees) {
    LogCapture capture;
    struct tm t = kq_mk_tm(2024, 3, 1, 0, 0, 0);
    t.tm_yday = 59;
    EXPECT_EQ(kq_mk_time(&t, 0), 0);
    EXPECT_EQ(capture.matching("kq_mk_time: yday_check != tm->tm_yday\n").size(), 1u);
    t.tm_yday = 60;
    t.tm_mon = 12;  // a month index past the table is refused the same way
    EXPECT_EQ(kq_mk_time(&t, 0), 0);
}

TEST(KqClock, ThirtyTwoBitClockWrapsWithTheMillisecondClock) {
    FakeClock clock;
    const int64_t wrap_ms = int64_t(1) << 32;
    for (int64_t ms : {int64_t(0), int64_t(5), wrap_ms - 1, wrap_ms, wrap_ms + 5, 3 * wrap_ms + 77}) {
        clock.set_us(ms * 1000 + 999);
        EXPECT_EQ(get_cur_time_ms(), ms);
        EXPECT_EQ(get_cur_time_ms_u32(), static_cast<uint32_t>(ms & 0xFFFFFFFF));
        EXPECT_EQ(get_cur_time_us(), ms * 1000 + 999);
    }
    // Elapsed time in 32 bits stays right across the wrap.
    clock.set_us((wrap_ms - 10) * 1000);
    uint32_t before = get_cur_time_ms_u32();
    clock.advance_ms(25);
    EXPECT_EQ(static_cast<uint32_t>(get_cur_time_ms_u32() - before), 25u);
}

TEST(KqClock, RealClocksAreMonotonicAndAgree) {
    int64_t last_ms = get_cur_time_ms();
    int64_t last_us = get_cur_time_us();
    for (int i = 0; i < 10000; ++i) {
        int64_t ms = get_cur_time_ms();
        int64_t us = get_cur_time_us();
        ASSERT_GE(ms, last_ms);
        ASSERT_GE(us, last_us);
        ASSERT_LE(ms, us / 1000 + 1);
        last_ms = ms;
        last_us = us;
    }
    int64_t wall = get_cur_time_ms_stamp();
    EXPECT_GT(wall, 1767225600000LL);  // after 2026-01-01
    EXPECT_LT(wall, 4102444800000LL);  // before 2100
}

TEST(KqTimestampSync, CarriesTheRemoteClockForward) {
    FakeClock clock(50000000);
    KqTimeStampSync* sync = kq_timestamp_sync_creat();
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->sync_ms, 0);
    EXPECT_EQ(sync->local_sync_ms, 0);
    kq_timestamp_sync_sync(sync, 1700000000000LL);
    EXPECT_EQ(sync->local_sync_ms, 50000);
    clock.advance_ms(1234);
    EXPECT_EQ(kq_timestamp_sync_get_ms(sync), 1700000001234LL);
    free(sync);

    kq_time_stamp_set(42);
    EXPECT_EQ(stamp_sync.sync_ms, 42);
    EXPECT_EQ(stamp_sync.local_sync_ms, get_cur_time_ms());
    EXPECT_EQ(kq_utc_2026(), 1767225600u);
}

// A remote stamp near an int64 edge is carried to the edge and held there, never
// wrapped to the other end: forward by the clock, or back when a test clock is set back.
TEST(KqTimestampSync, StampsNearTheInt64EdgesAreHeld) {
    constexpr int64_t k_max = std::numeric_limits<int64_t>::max();
    constexpr int64_t k_min = std::numeric_limits<int64_t>::min();
    FakeClock clock(50000000);
    KqTimeStampSync sync{};
    kq_timestamp_sync_sync(&sync, k_max - 5);
    clock.advance_ms(1234);
    EXPECT_EQ(kq_timestamp_sync_get_ms(&sync), k_max);
    kq_timestamp_sync_sync(&sync, k_min + 5);
    clock.set_us(0);
    EXPECT_EQ(kq_timestamp_sync_get_ms(&sync), k_min);
    kq_time_stamp_set(k_max);
    EXPECT_EQ(stamp_sync.sync_ms, k_max);
    clock.advance_ms(1);
    EXPECT_EQ(kq_timestamp_sync_get_ms(&stamp_sync), k_max);
}

TEST(SelectWaitUs, InvalidSocketReportsFailure) {
#if defined(_WIN32)
    const kq_socket_t invalid = ~kq_socket_t(0);
#else
    const kq_socket_t invalid = -1;
#endif
    EXPECT_FALSE(select_wait_us(invalid, 1000));
}
