// Software watchdog: fed when something expected happens, checked by its owner's loop.
// Times are the 32-bit monotonic milliseconds; differences are taken modulo 2^32, so
// the watchdog keeps working across the clock's wrap.
#pragma once

#include <cstdint>

typedef struct SWatchDog {
    bool enable;
    uint32_t feed_tick;
    uint32_t timeout;
} SWatchDog;

// Enabled or not, with the time-out, fed now.
SWatchDog s_watchdog_creat(bool en, uint32_t timeout);
// Returns the new feed tick.
uint32_t s_watchdog_feed(volatile SWatchDog* dog);
// Does not feed: feed first for a fresh period.
void s_watchdog_set_en(volatile SWatchDog* dog, bool en);
void s_watchdog_set_timeout(volatile SWatchDog* dog, uint32_t timeout);
// Expired: enabled and more than timeout ms since the last feed (strictly more).
bool s_watchdog_check(volatile const SWatchDog* dog);
// Milliseconds since the last feed.
uint32_t s_watchdog_get_time(volatile const SWatchDog* dog);
// As s_watchdog_check with the caller's time-out.
bool s_watchdog_check_spec(volatile const SWatchDog* dog, int64_t timeout_ms);
