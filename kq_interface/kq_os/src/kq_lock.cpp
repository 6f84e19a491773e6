#include "kq_lock.h"

#include <new>

#include "kq_log.h"
#include "kq_power.h"
#include "private/FreeRTOS/atomic.h"

const LibLock g_lib_lock = {kq_lock_creat, kq_lock_del, kq_lock_lock, kq_lock_unlock};
const LibLock g_lib_none_lock = {kq_none_lock_creat, kq_none_lock_del, kq_none_lock_lock, kq_none_lock_unlock};

std::mutex* kq_lock_creat() { return new (std::nothrow) std::mutex(); }

void kq_lock_del(std::mutex* lock) { delete lock; }

bool kq_lock_lock(std::mutex* lock) {
    KQ_ASSERT_RETURN(lock != nullptr, false);
    lock->lock();
    return true;
}

bool kq_lock_unlock(std::mutex* lock) {
    KQ_ASSERT_RETURN(lock != nullptr, false);
    lock->unlock();
    return true;
}

std::mutex* kq_none_lock_creat() { return nullptr; }

void kq_none_lock_del(std::mutex*) {}

bool kq_none_lock_lock(std::mutex*) { return true; }

bool kq_none_lock_unlock(std::mutex*) { return true; }

namespace {

const PwmRole pwm_lock = 0;
// Holders between kq_lock_lock_pwr and kq_lock_unlock_pwr. The count and role 0's
// masks change together under one mutex, so a first holder's veto cannot be undone
// by a last holder's release that overlaps it.
std::mutex lock_count_guard;
uint32_t lock_count = 0;

void pwr_hold() {
    std::lock_guard<std::mutex> guard(lock_count_guard);
    if (lock_count++ == 0) {
        // Not kq_pwr_down_disable: after the shutdown has begun it would park this
        // thread while it holds the guard; the caller gives the hold back instead.
        Atomic_AND_u32(&down_enable, ~(1u << pwm_lock));
        kq_pwr_lpm_disable(pwm_lock);
    }
}

void pwr_release() {
    std::lock_guard<std::mutex> guard(lock_count_guard);
    if (--lock_count == 0) {
        kq_pwr_down_enable(pwm_lock);
        kq_pwr_lpm_enable(pwm_lock);
    }
}

}  // namespace

bool kq_lock_lock_pwr(std::mutex* lock) {
    KQ_ASSERT_RETURN(lock != nullptr, false);
    pwr_hold();
    if (kq_power_get_run_state()) {
        lock->lock();
        return true;
    }
    pwr_release();
    kq_power_park_forever();
}

bool kq_lock_unlock_pwr(std::mutex* lock) {
    KQ_ASSERT_RETURN(lock != nullptr, false);
    lock->unlock();
    pwr_release();
    return true;
}
