#include <cstdlib>
#include <cstring>
#include <limits>

#include "base_lib/range_fit.h"
#include "kq_log.h"

std::atomic<KqMonotonicSource> g_kq_monotonic_source{nullptr};
KqTimeStampSync stamp_sync = {0, 0};

void kq_time_set_monotonic_source(KqMonotonicSource source) {
    g_kq_monotonic_source.store(source, std::memory_order_release);
}

KqTimeStampSync* kq_timestamp_sync_creat() {
    return static_cast<KqTimeStampSync*>(calloc(1, sizeof(KqTimeStampSync)));
}

void kq_timestamp_sync_sync(KqTimeStampSync* sync, int64_t sync_ms) {
    sync->sync_ms = sync_ms;
    sync->local_sync_ms = get_cur_time_ms();
}

// Held to the int64 range: a stamp near an edge stays there instead of wrapping.
int64_t kq_timestamp_sync_get_ms(const KqTimeStampSync* sync) {
    const int64_t elapsed = range_held_mul_add(sync->local_sync_ms, -1, get_cur_time_ms());
    return range_held_mul_add(elapsed, 1, sync->sync_ms);
}

void kq_time_stamp_set(int64_t stamp_ms) {
    KqTimeUs first = get_cur_time_us();
    KqTimeUs second = get_cur_time_us();
    kq_timestamp_sync_sync(&stamp_sync, range_held_mul_add((second - first) / 1000, 1, stamp_ms));
}

uint64_t kq_utc_2026() { return 1767225600ULL; }

namespace {
constexpr int k_days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// Weekday of 1 January for 1970 + index, repeating every 28 years (0 = Sunday).
constexpr int k_new_year_weekday[28] = {4, 5, 6, 1, 2, 3, 4, 6, 0, 1, 2, 4, 5, 6,
                                        0, 2, 3, 4, 5, 0, 1, 2, 3, 5, 6, 0, 1, 3};

// Day of the year with the plain every-fourth-year leap rule; 64 bits, so any field a
// record can hold gives a result instead of an overflow.
int64_t day_of_year(int64_t year, int mon0, int64_t mday) {
    int64_t yday = k_days_before_month[mon0] + mday - 1;
    if (year % 4 == 0 && mon0 >= 2) ++yday;
    return yday;
}
}  // namespace

struct tm kq_get_tm(int64_t stamp_s, int8_t tm_offset) {
    int year_adjust = 0;
    uint64_t shifted = static_cast<uint64_t>(stamp_s);
    if (shifted > kq_utc_2026()) {
        // Two 28-year calendar cycles: same month, day and weekday until March 2100.
        shifted -= kq_utc_2026();
        year_adjust = 56;
    }
    const int64_t base = static_cast<int64_t>(shifted);
    const int64_t zone = static_cast<int64_t>(tm_offset) * 3600;
    struct tm result;
    memset(&result, 0, sizeof result);
    // A negative stamp lands next to the int64 limits once shifted, where the zone would
    // overflow: far beyond any calendar, so refused like the stamps below.
    if ((zone > 0 && base > std::numeric_limits<int64_t>::max() - zone) ||
        (zone < 0 && base < std::numeric_limits<int64_t>::min() - zone)) {
        return result;
    }
    const int64_t local = base + zone;
    // Negative values are refused on every platform (Windows' conversion has no result
    // for them): the caller gets an all-zero record rather than a platform-dependent one.
    if (local < 0 || !kq_plat_gmtime(local, &result)) {
        memset(&result, 0, sizeof result);
        return result;
    }
    // The real year of a record near the platform's last one no longer fits the record:
    // refused like a stamp the platform refuses.
    if (result.tm_year > std::numeric_limits<int>::max() - year_adjust) {
        memset(&result, 0, sizeof result);
        return result;
    }
    result.tm_year += year_adjust;
    return result;
}

struct tm kq_mk_tm(int year, int mon, int day, int hour, int min, int second) {
    struct tm result;
    memset(&result, 0, sizeof result);
    if (!(year >= 1969 && mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 && min >= 0 &&
          min <= 59 && second >= 0 && second <= 60)) {
        KQ_LOG("tm format err\n");
        return result;
    }
    result.tm_year = year - 1900;
    result.tm_mon = mon - 1;
    result.tm_mday = day;
    result.tm_hour = hour;
    result.tm_min = min;
    result.tm_sec = second;
    result.tm_yday = static_cast<int>(day_of_year(year, result.tm_mon, day));
    int new_year_weekday = year == 1969 ? 3 : k_new_year_weekday[(year - 1970) % 28];
    result.tm_wday = (result.tm_yday + new_year_weekday) % 7;
    return result;
}

int64_t kq_mk_time(const struct tm* tm, int8_t tm_offset) {
    // In 64 bits throughout: a year of kq_get_tm's range reaches 2^31, and even every
    // field at its int limit stays far inside int64 here.
    const int64_t years = static_cast<int64_t>(tm->tm_year) - 70;
    const int64_t leap_days = (years + 1) / 4;
    const int64_t days = years * 365 + leap_days;
    if (tm->tm_mon < 0 || tm->tm_mon > 11 ||
        day_of_year(static_cast<int64_t>(tm->tm_year) + 1900, tm->tm_mon, tm->tm_mday) != tm->tm_yday) {
        KQ_LOG("yday_check != tm->tm_yday");
        return 0;
    }
    const int64_t hours = (days + tm->tm_yday) * 24 + tm->tm_hour - tm_offset;
    return (hours * 60 + tm->tm_min) * 60 + tm->tm_sec;
}
