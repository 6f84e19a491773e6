// Timer pool: callback timers run one after the other on the pool's own thread (or on
// the caller of kq_timer_solve for a pool made without one). Timers reach the pool
// through a small command queue and wait in a list sorted by their next run time.
// The caller owns every timer record; the pool never frees one.
#pragma once

#include <cstdint>

#include "kq_alloc.h"
#include "kq_time.h"
#include "private/FreeRTOS/FreeRTOS.h"
#include "private/FreeRTOS/queue.h"
#include "private/FreeRTOS/task.h"
#include "public.h"

struct mCList;
struct KqTimerQueued;

typedef void (*FuncTimer)(void* arg);

typedef enum E_KqTimerType {
    e_kq_timer_once = 0,            // runs once, then leaves the pool
    e_kq_timer_interval_pre = 1,    // next run = start of this run + period
    e_kq_timer_interval_after = 2,  // next run = end of this run + period
    e_kq_timer_period = 3,          // next run = previous planned run + period (catches up)
} E_KqTimerType;

typedef struct T_KqTimerType {
    E_KqTimerType e_type;
    // A due time out of the clock's int64 microseconds is held, never wrapped: to the
    // farthest time (INT64_MAX, in effect never) or, for a delay into the past, the earliest.
    KqTimeMs first_delay;
    KqTimeMs period;  // repeating timers: 0 or less counts as 1 ms, so a pass always ends; held as above
} T_KqTimerType;

typedef enum E_KqTimerFlag {
    e_kq_timer_wait = 0,
    e_kq_timer_runnable = 1,
    e_kq_timer_running = 2,
    e_kq_timer_end = 3,
    e_kq_timer_abort_req = 4,
    e_kq_timer_aborted = 5,
    e_kq_timer_wake = 6,
} E_KqTimerFlag;

typedef struct KqTimer {
    uint32_t custom;  // the caller's, untouched by the pool
    FuncTimer func;
    void* arg;
    T_KqTimerType type;
    E_KqTimerFlag run_flag;  // shared with the abort callers: read and written atomically
    KqTimeUs last_run_us;
    KqTimeUs next_run_us;
    uint32_t run_count;
} KqTimer;

typedef struct KqTimerPool {
    KqTimer* active;  // the timer whose callback runs now; null between runs
    QueueHandle_t queue;
    struct mCList* timer_list;
    uint32_t tick;
    uint32_t ms_per_tick;
    FuncAlloc func_alloc;
    FuncFree func_free;
    bool has_thread;
    bool stop;  // set by kq_timer_pool_delete, read by the pool's thread
    MyThread::Ticket thread;
    KqTimer wake;  // the command that only wakes the pool's thread
    struct KqTimerQueued* queued;  // how many queued commands name each timer
} KqTimerPool;

typedef struct T_KqTimerTaskCfg {
    KqTimeMs ms_per_tick;
    UBaseType_t uxPriority;
} T_KqTimerTaskCfg;

// With task_cfg the pool runs its own thread "kq_timer_solve_t"; without, the caller
// drives it with kq_timer_solve. The first pool made becomes the default pool. A tick
// length outside 0..0xFFFFFFFF ms is held to that range, not cut to 32 bits.
KqTimerPool* kq_timer_pool_creat(FuncAlloc func_alloc, FuncFree func_free, const T_KqTimerTaskCfg* task_cfg);
// Stops and joins the pool's thread and frees the pool (not its timers). Not from a
// callback of the pool itself.
void kq_timer_pool_delete(KqTimerPool* pool);
// Ends the pool thread's current wait, so it looks at the clock again.
void kq_timer_pool_wake(KqTimerPool* pool);
KqTimerPool* kq_timer_get_default_pool();
KqTimerPool* kq_timer_cur_pool();

KqTimer* kq_timer_new_handle();
// Schedules the timer first_delay ms from now (held as T_KqTimerType says). Committing a timer that is already
// scheduled moves it: a pool lists each timer once. From a callback on the pool's own
// thread the timer is inserted directly, never through the queue that thread drains.
bool kq_timer_commit(KqTimer* timer, KqTimerPool* pool, FuncTimer func, void* arg, T_KqTimerType type);
// 3842 when the timer is already being aborted or aborted; a null pool means the default.
E_KqFuncStatus kq_timer_abort(KqTimerPool* pool, KqTimer* timer);
// Returns once the pool has removed the timer (a callback in progress finishes first)
// and no queued command names it any more; after that the pool no longer touches the
// record, so this is the way to release a timer, a one-shot that has run included.
// e_func_status_timeout when the request could not be queued within 30 s (the queue
// stayed full): the timer does not run again, but the record is not free yet; a later
// call tries again.
// Called from a callback on the pool's own thread, or on a pool without a thread, it
// only requests the removal.
E_KqFuncStatus kq_timer_abort_wait(KqTimerPool* pool, KqTimer* timer);
// From a callback: this run is the timer's last.
E_KqFuncStatus kq_timer_abort_self();
KqTimer* kq_timer_cur_handle();

void kq_timer_set_next_run(KqTimer* timer, KqTimeUs next);
KqTimeUs kq_timer_last_run(KqTimer* timer);
uint32_t kq_timer_custom(KqTimer* timer);
void kq_timer_set_custom(KqTimer* timer, uint32_t custom);

// Whole ms until the earliest timer is due (0 or negative when overdue); 0xFFFFFFFF
// only when no timer is listed. A timer due 0xFFFFFFFF ms or more ahead gives
// 0xFFFFFFFE, the longest bounded wait: a caller waits that long and asks again.
KqTimeMs kq_timer_get_next_interval(const KqTimerPool* pool);
// One pass: waits up to timeout_ms for one command, then runs the due timers; the
// number of callbacks run.
int32_t kq_timer_solve(KqTimerPool* pool, KqTimeMs timeout_ms);
void kq_timer_solve_task(void* arg);
void enable_kq_timer_map(const KqTimerPool* pool);
