// FreeRTOS-style event groups: 16 bits that threads set, clear and wait on.
//
// Setters change the bits and notify while holding the waiters' mutex, so a wake-up
// cannot fall between a waiter's test and its sleep. A wait that clears on exit takes
// its result and clears in one atomic step, so a bit set in between is reported.
// Deleting a group wakes its waiters and frees it only after the last one has left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "kq_log.h"
#include "private/FreeRTOS/FreeRTOS.h"

typedef uint16_t EventBits_t;

struct CppEventGroupHandle_t {
    std::atomic<uint16_t> bits{0};
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m: threads inside xEventGroupWaitBits, and whether a delete has begun.
    uint32_t waiters = 0;
    bool deleting = false;
    std::condition_variable cv_left;  // the deleter waits here for waiters to reach 0
};
typedef CppEventGroupHandle_t* EventGroupHandle_t;

inline EventGroupHandle_t xEventGroupCreate() { return new (std::nothrow) CppEventGroupHandle_t(); }

// Returns the bits as they were before the clearing; waiters are not woken.
inline EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear) {
    KQ_ASSERT_RETURN(xEventGroup != nullptr, 0);
    return xEventGroup->bits.fetch_and(static_cast<uint16_t>(~uxBitsToClear));
}

// Returns the bits after the setting.
inline EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet) {
    KQ_ASSERT_RETURN(xEventGroup != nullptr, 0);
    std::lock_guard<std::mutex> guard(xEventGroup->m);
    EventBits_t now = static_cast<EventBits_t>(xEventGroup->bits.fetch_or(uxBitsToSet) | uxBitsToSet);
    xEventGroup->cv.notify_all();
    return now;
}

// Wakes every waiter (each returns the current bits), waits until they have all left,
// then frees the group. Nobody may start a new wait or set bits once this is called.
inline void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
    KQ_ASSERT_RETURN_VOID(xEventGroup != nullptr);
    {
        std::unique_lock<std::mutex> lock(xEventGroup->m);
        xEventGroup->deleting = true;
        xEventGroup->cv.notify_all();
        xEventGroup->cv_left.wait(lock, [xEventGroup] { return xEventGroup->waiters == 0; });
    }
    delete xEventGroup;
}

// Waits until any (xWaitForAllBits 0) or all of uxBitsToWaitFor are set, or until
// xTicksToWait ms of the monotonic clock have passed (portMAX_DELAY: no limit).
// Returns the bits at the end; with xClearOnExit the waited bits are cleared, met or not.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToWaitFor,
                                BaseType_t xClearOnExit, BaseType_t xWaitForAllBits, TickType_t xTicksToWait);
