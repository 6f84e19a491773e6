#include "private/FreeRTOS/event_groups.h"

#include "private/FreeRTOS/tick_wait.h"

EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToWaitFor,
                                BaseType_t xClearOnExit, BaseType_t xWaitForAllBits, TickType_t xTicksToWait) {
    KQ_ASSERT_RETURN(xEventGroup != nullptr, 0);
    std::unique_lock<std::mutex> lock(xEventGroup->m);
    ++xEventGroup->waiters;
    kq_tick_wait(xEventGroup->cv, lock, xTicksToWait, [&] {
        const EventBits_t bits = xEventGroup->bits.load();
        const bool met = xWaitForAllBits ? (bits & uxBitsToWaitFor) == uxBitsToWaitFor : (bits & uxBitsToWaitFor) != 0;
        return met || xEventGroup->deleting;
    });
    // Read and clear in one step: a bit set by a thread that does not take m in
    // between would otherwise be cleared unreported.
    const EventBits_t result = xClearOnExit
                                   ? xEventGroup->bits.fetch_and(static_cast<uint16_t>(~uxBitsToWaitFor))
                                   : xEventGroup->bits.load();
    if (--xEventGroup->waiters == 0 && xEventGroup->deleting) xEventGroup->cv_left.notify_all();
    return result;
}
