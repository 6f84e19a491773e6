#include "private/FreeRTOS/event_groups.h"

#include <chrono>

#include "kq_time.h"

namespace {

bool bits_met(EventBits_t bits, EventBits_t wanted, BaseType_t all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

}  // namespace

EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToWaitFor,
                                BaseType_t xClearOnExit, BaseType_t xWaitForAllBits, TickType_t xTicksToWait) {
    KQ_ASSERT_RETURN(xEventGroup != nullptr, 0);
    const KqTimeMs deadline = get_cur_time_ms() + static_cast<KqTimeMs>(xTicksToWait);
    std::unique_lock<std::mutex> lock(xEventGroup->m);
    ++xEventGroup->waiters;
    while (!xEventGroup->deleting && !bits_met(xEventGroup->bits.load(), uxBitsToWaitFor, xWaitForAllBits)) {
        if (xTicksToWait == portMAX_DELAY) {
            xEventGroup->cv.wait(lock);
            continue;
        }
        // The deadline is judged by the monotonic clock (which tests may replace),
        // so each sleep is only as long as the time that clock says is left.
        const KqTimeMs left = deadline - get_cur_time_ms();
        if (left <= 0) break;
        xEventGroup->cv.wait_for(lock, std::chrono::milliseconds(left));
    }
    EventBits_t result = xClearOnExit
                             ? xEventGroup->bits.fetch_and(static_cast<uint16_t>(~uxBitsToWaitFor))
                             : xEventGroup->bits.load();
    if (--xEventGroup->waiters == 0 && xEventGroup->deleting) xEventGroup->cv_left.notify_all();
    return result;
}
