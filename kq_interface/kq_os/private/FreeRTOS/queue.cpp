/*
 * Implements the queue calls over CFreeRtosHandle: a send copies the item's bytes into a new
 * vector at the back of items, and a receive copies the front one out and pops it. Both wait under
 * the queue's one mutex through kq_tick_wait, and each wakes one waiter of the other side after
 * changing items.
 */
#include "private/FreeRTOS/queue.h"

#include <cstring>
#include <new>

#include "kq_log.h"
#include "private/FreeRTOS/tick_wait.h"

QueueHandle_t xQueueCreate(uint32_t uxQueueLength, uint32_t uxItemSiz) {
    // A queue without room would make every send wait its whole time for nothing.
    KQ_ASSERT_RETURN(uxQueueLength > 0, nullptr);
    return new (std::nothrow) CFreeRtosHandle(uxQueueLength, uxItemSiz);
}

void vQueueDelete(QueueHandle_t xQueue) { delete xQueue; }

uint32_t xQueueGetSize(QueueHandle_t xQueue) {
    KQ_ASSERT_RETURN(xQueue != nullptr, 0);
    std::lock_guard<std::mutex> guard(xQueue->lock);
    return static_cast<uint32_t>(xQueue->items.size());
}

uint32_t xQueueSend(QueueHandle_t xQueue, const void* pvItemToQueue, TickType_t xTicksToWait) {
    KQ_ASSERT_RETURN(xQueue != nullptr, 0);
    // A null item is accepted only for items of zero bytes, where nothing is read from it.
    KQ_ASSERT_RETURN(pvItemToQueue != nullptr || xQueue->uxItemSize == 0, 0);
    std::unique_lock<std::mutex> lock(xQueue->lock);
    if (!kq_tick_wait(xQueue->cv_send, lock, xTicksToWait,
                      [xQueue] { return xQueue->items.size() < xQueue->max_count; })) {
        return 0;
    }
    const uint8_t* item = static_cast<const uint8_t*>(pvItemToQueue);
    // With uxItemSize 4 this stores a 4-byte copy, so the caller's buffer may be reused at once.
    xQueue->items.emplace(item, item + xQueue->uxItemSize);
    xQueue->cv_recv.notify_one();
    return 1;
}

uint32_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait) {
    KQ_ASSERT_RETURN(xQueue != nullptr, 0);
    KQ_ASSERT_RETURN(pvBuffer != nullptr || xQueue->uxItemSize == 0, 0);
    std::unique_lock<std::mutex> lock(xQueue->lock);
    if (!kq_tick_wait(xQueue->cv_recv, lock, xTicksToWait, [xQueue] { return !xQueue->items.empty(); })) {
        return 0;
    }
    if (xQueue->uxItemSize > 0) std::memcpy(pvBuffer, xQueue->items.front().data(), xQueue->uxItemSize);
    xQueue->items.pop();
    // One item left, so one slot is free: one sender is woken.
    xQueue->cv_send.notify_one();
    return 1;
}
