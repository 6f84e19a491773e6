// Clocks of the platform layer: inline, one clock reading each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "kq_socket_type.h"

typedef int64_t KqTimeMs;
typedef int64_t KqTimeUs;

typedef struct KqTimeStampSync {
    int64_t sync_ms;
    int64_t local_sync_ms;
} KqTimeStampSync;

// Test seam: a replacement for the monotonic clock, in microseconds. Internal only;
// null (the default) reads std::chrono::steady_clock.
typedef KqTimeUs (*KqMonotonicSource)();
extern std::atomic<KqMonotonicSource> g_kq_monotonic_source;
void kq_time_set_monotonic_source(KqMonotonicSource source);

inline KqTimeUs get_cur_time_us() {
    if (KqMonotonicSource source = g_kq_monotonic_source.load(std::memory_order_acquire)) return source();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline KqTimeMs get_cur_time_ms() {
    if (KqMonotonicSource source = g_kq_monotonic_source.load(std::memory_order_acquire)) return source() / 1000;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline uint32_t get_cur_time_ms_u32() { return static_cast<uint32_t>(get_cur_time_ms()); }

inline KqTimeMs get_cur_time_ms_stamp() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

KqTimeStampSync* kq_timestamp_sync_creat();
void kq_timestamp_sync_sync(KqTimeStampSync* sync, int64_t sync_ms);
// The remote clock carried forward by the monotonic one, held to the int64 range.
int64_t kq_timestamp_sync_get_ms(const KqTimeStampSync* sync);
void kq_time_stamp_set(int64_t stamp_ms);
extern KqTimeStampSync stamp_sync;

uint64_t kq_utc_2026();
struct tm kq_get_tm(int64_t stamp_s, int8_t tm_offset);
struct tm kq_mk_tm(int year, int mon, int day, int hour, int min, int second);
int64_t kq_mk_time(const struct tm* tm, int8_t tm_offset);

// Waits up to usec microseconds with s in select's exception set; true when the wait
// itself succeeded (timed out or the socket became exceptional). A wait longer than
// the platform's time value holds is held to the longest it holds, never wrapped.
bool select_wait_us(kq_socket_t s, int64_t usec);

// Platform UTC conversion of seconds since 1970; false when the platform refuses the value.
bool kq_plat_gmtime(int64_t seconds, struct tm* out);
