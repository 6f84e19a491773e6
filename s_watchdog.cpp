/*
 * Each field goes through relaxed_store and relaxed_load, so a feed on one thread and a check on
 * another each see a whole value. Elapsed time is now minus feed_tick in unsigned 32-bit
 * arithmetic.
 */
#include "s_watchdog.h"

#include "base_lib/relaxed_field.h"
#include "kq_os/kq_time.h"

// One thread may feed while another checks.

SWatchDog s_watchdog_creat(bool en, uint32_t timeout) {
    SWatchDog dog{};
    dog.enable = en;
    dog.timeout = timeout;
    s_watchdog_feed(&dog);
    return dog;
}

uint32_t s_watchdog_feed(volatile SWatchDog* dog) {
    uint32_t now = get_cur_time_ms_u32();
    relaxed_store(&dog->feed_tick, now);
    return now;
}

void s_watchdog_set_en(volatile SWatchDog* dog, bool en) { relaxed_store(&dog->enable, en); }

void s_watchdog_set_timeout(volatile SWatchDog* dog, uint32_t timeout) { relaxed_store(&dog->timeout, timeout); }

// E.g. fed at 4294967290 and read at 10, this gives 16 ms.
uint32_t s_watchdog_get_time(volatile const SWatchDog* dog) { return get_cur_time_ms_u32() - relaxed_load(&dog->feed_tick); }

bool s_watchdog_check(volatile const SWatchDog* dog) {
    return relaxed_load(&dog->enable) && relaxed_load(&dog->timeout) < s_watchdog_get_time(dog);
}

bool s_watchdog_check_spec(volatile const SWatchDog* dog, int64_t timeout_ms) {
    // Widened to int64, so a negative timeout_ms counts as expired at once whenever the watchdog
    // is enabled.
    return relaxed_load(&dog->enable) && timeout_ms < static_cast<int64_t>(s_watchdog_get_time(dog));
}
