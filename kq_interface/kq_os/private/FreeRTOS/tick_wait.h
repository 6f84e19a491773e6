// The timed wait shared by the event groups and queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kq_time.h"
#include "private/FreeRTOS/FreeRTOS.h"

// Waits on cv (lock held by the caller) until pred() holds or `ticks` ms of the
// monotonic clock have passed (portMAX_DELAY: no limit); returns pred()'s last value.
// The deadline is judged by the monotonic clock, which tests may replace, so each
// sleep lasts only as long as that clock says is left, and at most k_tick_wait_slice_ms,
// so that a clock moved during the wait is noticed.
constexpr KqTimeMs k_tick_wait_slice_ms = 50;

template <class Pred>
bool kq_tick_wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TickType_t ticks, Pred pred) {
    const KqTimeMs deadline = get_cur_time_ms() + static_cast<KqTimeMs>(ticks);
    while (!pred()) {
        if (ticks == portMAX_DELAY) {
            cv.wait(lock);
            continue;
        }
        const KqTimeMs left = deadline - get_cur_time_ms();
        if (left <= 0) return false;
        cv.wait_for(lock, std::chrono::milliseconds(left < k_tick_wait_slice_ms ? left : k_tick_wait_slice_ms));
    }
    return true;
}
