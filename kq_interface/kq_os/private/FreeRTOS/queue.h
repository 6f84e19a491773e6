// FreeRTOS-style queues of fixed-size items.
//
// One mutex guards the items and is the mutex of both condition variables, so a
// waiter's test and its sleep cannot miss the other side's wake-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "private/FreeRTOS/FreeRTOS.h"

struct CFreeRtosHandle {
    CFreeRtosHandle(uint32_t uxQueueLength, uint32_t uxItemSiz) : max_count(uxQueueLength), uxItemSize(uxItemSiz) {}

    std::queue<std::vector<uint8_t>> items;  // oldest first
    uint32_t max_count;
    uint32_t uxItemSize;
    std::mutex lock;
    std::condition_variable cv_send;  // senders waiting for room
    std::condition_variable cv_recv;  // receivers waiting for an item
};
typedef CFreeRtosHandle* QueueHandle_t;

// A queue of at most uxQueueLength (at least 1) items of uxItemSiz bytes; null when
// refused.
QueueHandle_t xQueueCreate(uint32_t uxQueueLength, uint32_t uxItemSiz);
// Frees a queue that no thread uses any more; null is ignored.
void vQueueDelete(QueueHandle_t xQueue);
uint32_t xQueueGetSize(QueueHandle_t xQueue);
// Copies uxItemSize bytes in; waits up to xTicksToWait ms for room (portMAX_DELAY:
// no limit). 1 when queued, 0 when the queue stayed full.
uint32_t xQueueSend(QueueHandle_t xQueue, const void* pvItemToQueue, TickType_t xTicksToWait);
// Moves the oldest item's uxItemSize bytes out; waits up to xTicksToWait ms for one.
// 1 when an item was received, 0 when the queue stayed empty.
uint32_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait);
