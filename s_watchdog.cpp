#include "s_watchdog.h"

#include "kq_os/kq_time.h"

// Fields are single values; one thread may feed while another checks. Relaxed atomic
// accesses keep that free of data races without changing the plain record.
namespace {
template <typename T>
T load(volatile const T* field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}
template <typename T>
void store(volatile T* field, T value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
}  // namespace

SWatchDog s_watchdog_creat(bool en, uint32_t timeout) {
    SWatchDog dog{};
    dog.enable = en;
    dog.timeout = timeout;
    s_watchdog_feed(&dog);
    return dog;
}

uint32_t s_watchdog_feed(volatile SWatchDog* dog) {
    uint32_t now = get_cur_time_ms_u32();
    store(&dog->feed_tick, now);
    return now;
}

void s_watchdog_set_en(volatile SWatchDog* dog, bool en) { store(&dog->enable, en); }

void s_watchdog_set_timeout(volatile SWatchDog* dog, uint32_t timeout) { store(&dog->timeout, timeout); }

uint32_t s_watchdog_get_time(volatile const SWatchDog* dog) { return get_cur_time_ms_u32() - load(&dog->feed_tick); }

bool s_watchdog_check(volatile const SWatchDog* dog) {
    return load(&dog->enable) && load(&dog->timeout) < s_watchdog_get_time(dog);
}

bool s_watchdog_check_spec(volatile const SWatchDog* dog, int64_t timeout_ms) {
    return load(&dog->enable) && timeout_ms < static_cast<int64_t>(s_watchdog_get_time(dog));
}
