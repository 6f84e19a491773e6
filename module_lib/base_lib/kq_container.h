// Fill-level record kept by the ring buffer, the object pool and the pooled list:
// level, capacity, expected level and, when asked for, an event group on which other
// threads wait for empty, full, level reached, non-empty or abort.
#pragma once

#include <cstdint>

#include "private/FreeRTOS/event_groups.h"
#include "public.h"

enum : EventBits_t {
    KQ_CONTAINER_EVENT_EMPTY = 1,
    KQ_CONTAINER_EVENT_FULL = 2,
    KQ_CONTAINER_EVENT_REACHED = 4,
    KQ_CONTAINER_EVENT_ABORT = 8,
    KQ_CONTAINER_EVENT_NONEMPTY = 16,
};

typedef struct T_Container {
    volatile bool is_need_event;  // every level change updates the event bits
    volatile int32_t size;
    volatile int32_t expect_size;  // level at which the reached bit is set
    int32_t max_size;
    EventGroupHandle_t volatile event;  // null when none was made
} T_Container;

void kq_container_init(T_Container* c, int32_t max_size, bool is_need_event);
// Publishes a new level (and, with events on, the event bits).
void kq_container_update_size(T_Container* c, int32_t size);
// Changes the capacity only while events are off; returns the capacity in force.
int32_t kq_container_update_max_size(T_Container* c, int32_t max_size);
void kq_container_event_enable(T_Container* c);
// Sets the abort bit (waiters return) and turns events off; the group is kept.
void kq_container_event_disable(T_Container* c);
void kq_container_wait_abort(T_Container* c);
void kq_container_wait_abort_clear(T_Container* c);
// Aborts waiters and deletes the group.
void kq_container_deinit(T_Container* c);

// Waits (0xFFFFFFFF: without limit): ok when the condition holds, e_func_status_disable
// on abort or when the record has no event group, e_func_status_timeout otherwise.
E_KqFuncStatus kq_container_wait_empty(T_Container* c, uint32_t timeout_ms);
E_KqFuncStatus kq_container_wait_full(T_Container* c, uint32_t timeout_ms);
E_KqFuncStatus kq_container_wait_Nonempty(T_Container* c, uint32_t timeout_ms);
// Ok once the level is at least `size`; -1 when the record became full first.
int32_t kq_container_wait_size(T_Container* c, int32_t size, uint32_t timeout_ms);
