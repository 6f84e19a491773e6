/*
 * Keeps a container's element count and, while events are on, mirrors it in a FreeRTOS event group
 * as level bits (empty, nonempty, reached, full) that other tasks wait on. Fields go through
 * relaxed_load and relaxed_store. Each call fetches the group handle fresh, so the null that
 * deinit stores is seen. An abort bit wakes every waiter without changing the level. Init must run
 * before any other call, and deinit deletes the group.
 */
#include "base_lib/kq_container.h"

#include "base_lib/relaxed_field.h"

namespace {

// Every size update rewrites these bits; the abort bit is left alone.
constexpr EventBits_t k_level_bits =
    KQ_CONTAINER_EVENT_EMPTY | KQ_CONTAINER_EVENT_FULL | KQ_CONTAINER_EVENT_REACHED | KQ_CONTAINER_EVENT_NONEMPTY;

EventGroupHandle_t group(const T_Container* c) { return relaxed_load(&c->event); }

void set_abort(T_Container* c, bool on) {
    EventGroupHandle_t g = group(c);
    if (g == nullptr) return;
    if (on) {
        xEventGroupSetBits(g, KQ_CONTAINER_EVENT_ABORT);
    } else {
        xEventGroupClearBits(g, KQ_CONTAINER_EVENT_ABORT);
    }
}

// Waits for any one of the bits and clears none, so a level bit that is set keeps satisfying later
// waits. When both are set, the awaited bit wins over abort. Returns -1 when only other_bits came
// up.
int32_t wait_status(T_Container* c, EventBits_t ok_bit, EventBits_t other_bits, uint32_t timeout_ms) {
    EventGroupHandle_t g = group(c);
    if (g == nullptr) return e_func_status_disable;
    const EventBits_t bits =
        xEventGroupWaitBits(g, static_cast<EventBits_t>(ok_bit | other_bits | KQ_CONTAINER_EVENT_ABORT), 0, 0,
                            timeout_ms);
    if (bits & ok_bit) return e_func_status_ok;
    if (bits & other_bits) return -1;
    if (bits & KQ_CONTAINER_EVENT_ABORT) return e_func_status_disable;
    return e_func_status_timeout;
}

}  // namespace

void kq_container_init(T_Container* c, int32_t max_size, bool is_need_event) {
    c->max_size = max_size;
    relaxed_store(&c->expect_size, max_size);
    relaxed_store(&c->is_need_event, is_need_event);
    relaxed_store(&c->event, is_need_event ? xEventGroupCreate() : static_cast<EventGroupHandle_t>(nullptr));
    kq_container_update_size(c, 0);
}

void kq_container_update_size(T_Container* c, int32_t size) {
    relaxed_store(&c->size, size);
    if (!relaxed_load(&c->is_need_event)) return;
    EventGroupHandle_t g = group(c);
    if (g == nullptr) return;
    EventBits_t set = 0;
    // A size of zero or less sets only the empty bit.
    if (size <= 0) {
        set = KQ_CONTAINER_EVENT_EMPTY;
    } else {
        set = KQ_CONTAINER_EVENT_NONEMPTY;
        if (size >= relaxed_load(&c->expect_size)) set |= KQ_CONTAINER_EVENT_REACHED;
        if (size >= c->max_size) set |= KQ_CONTAINER_EVENT_FULL;
    }
    // Stale level bits are cleared before the new ones are set, so the level bits match the
    // current size.
    xEventGroupClearBits(g, static_cast<EventBits_t>(k_level_bits & ~set));
    xEventGroupSetBits(g, set);
}

// The capacity changes only while events are off, and the change also resets the waited-for size.
// The return value tells the caller which capacity took effect.
int32_t kq_container_update_max_size(T_Container* c, int32_t max_size) {
    if (!relaxed_load(&c->is_need_event)) {
        c->max_size = max_size;
        relaxed_store(&c->expect_size, max_size);
    }
    return c->max_size;
}

// Creates the group on the first enable. It then republishes the current size so waiters see the
// right level, and clears any leftover abort.
void kq_container_event_enable(T_Container* c) {
    if (group(c) == nullptr) relaxed_store(&c->event, xEventGroupCreate());
    if (group(c) == nullptr) return;  // no memory for a group: events stay off
    relaxed_store(&c->is_need_event, true);
    kq_container_update_size(c, relaxed_load(&c->size));
    set_abort(c, false);
}

// The group stays allocated. The abort bit releases current waiters and makes later waits return
// at once.
void kq_container_event_disable(T_Container* c) {
    set_abort(c, true);
    relaxed_store(&c->is_need_event, false);
}

void kq_container_wait_abort(T_Container* c) { set_abort(c, true); }

void kq_container_wait_abort_clear(T_Container* c) { set_abort(c, false); }

void kq_container_deinit(T_Container* c) {
    EventGroupHandle_t g = group(c);
    if (g == nullptr) return;
    xEventGroupSetBits(g, KQ_CONTAINER_EVENT_ABORT);
    relaxed_store(&c->is_need_event, false);
    // The handle is nulled before the delete so later calls find no group.
    relaxed_store(&c->event, static_cast<EventGroupHandle_t>(nullptr));
    vEventGroupDelete(g);  // returns once every woken waiter has left
}

E_KqFuncStatus kq_container_wait_empty(T_Container* c, uint32_t timeout_ms) {
    return static_cast<E_KqFuncStatus>(wait_status(c, KQ_CONTAINER_EVENT_EMPTY, 0, timeout_ms));
}

E_KqFuncStatus kq_container_wait_full(T_Container* c, uint32_t timeout_ms) {
    return static_cast<E_KqFuncStatus>(wait_status(c, KQ_CONTAINER_EVENT_FULL, 0, timeout_ms));
}

E_KqFuncStatus kq_container_wait_Nonempty(T_Container* c, uint32_t timeout_ms) {
    return static_cast<E_KqFuncStatus>(wait_status(c, KQ_CONTAINER_EVENT_NONEMPTY, 0, timeout_ms));
}

// Returns ok at once if the size is already reached. Otherwise it records size as the target,
// clears the reached bit and checks again, so an update that falls between the first check and the
// clear is not missed. -1 means the container filled first, which can only happen when size
// exceeds max_size.
int32_t kq_container_wait_size(T_Container* c, int32_t size, uint32_t timeout_ms) {
    if (relaxed_load(&c->size) >= size) return e_func_status_ok;
    EventGroupHandle_t g = group(c);
    if (g == nullptr) return e_func_status_disable;
    relaxed_store(&c->expect_size, size);
    xEventGroupClearBits(g, KQ_CONTAINER_EVENT_REACHED);
    if (relaxed_load(&c->size) >= size) return e_func_status_ok;
    return wait_status(c, KQ_CONTAINER_EVENT_REACHED, KQ_CONTAINER_EVENT_FULL, timeout_ms);
}
