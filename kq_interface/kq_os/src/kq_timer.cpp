#include "kq_timer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base_lib/c_list.h"
#include "base_lib/range_fit.h"
#include "kq_log.h"
#include "kq_os/kq_kept_at_exit.h"
#include "src/plat/kq_delay_us.h"

// A timer may be named by several queued commands (a commit, then an abort); its
// removal is complete, and the record free, only when none is left.
struct KqTimerQueued {
    std::mutex lock;
    std::unordered_map<const KqTimer*, int> count;
};

namespace {

constexpr uint32_t k_queue_items = 7;
constexpr uint32_t k_list_nodes = 16;
constexpr KqTimeMs k_no_timer = 0xFFFFFFFF;  // also the tick count of a wait without limit
constexpr KqTimeMs k_longest_bounded_wait_ms = k_no_timer - 1;
constexpr TickType_t k_abort_send_ms = 30000;
constexpr KqTimeUs k_busy_wait_max_us = 999;

// The pools alive in the process; the first one made is the default pool. Built on the
// first pool's creation, so it is destroyed before the thread registry it joins through.
struct PoolRegistry {
    std::mutex lock;
    KqTimerPool* default_pool = nullptr;
    std::vector<KqTimerPool*> pools;
    ~PoolRegistry();
};

void stop_pool_threads(PoolRegistry& r);

// Kept through the process exit, which only stops the pools' threads: an application
// thread may still create or free a pool then.
PoolRegistry& registry() {
    static KqKeptAtExit<PoolRegistry> r(&stop_pool_threads);
    return r.get();
}

// The pool whose callback runs on this thread, if any.
thread_local KqTimerPool* t_running_pool = nullptr;

// run_flag is written by abort callers on any thread and by the pool's thread.
E_KqTimerFlag flag_load(const KqTimer* t) { return __atomic_load_n(&t->run_flag, __ATOMIC_SEQ_CST); }
void flag_store(KqTimer* t, E_KqTimerFlag f) { __atomic_store_n(&t->run_flag, f, __ATOMIC_SEQ_CST); }
bool flag_cas(KqTimer* t, E_KqTimerFlag expected, E_KqTimerFlag desired) {
    return __atomic_compare_exchange_n(&t->run_flag, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

KqTimer* timer_at(CListIter it) {
    KqTimer* t;
    memcpy(&t, it.data, sizeof t);
    return t;
}

bool being_aborted(E_KqTimerFlag f) { return f == e_kq_timer_end || f == e_kq_timer_abort_req; }

int queued_locked(const KqTimerPool* pool, const KqTimer* timer) {
    auto it = pool->queued->count.find(timer);
    return it == pool->queued->count.end() ? 0 : it->second;
}

void uncount_locked(KqTimerPool* pool, const KqTimer* timer) {
    auto it = pool->queued->count.find(timer);
    if (it != pool->queued->count.end() && --it->second <= 0) pool->queued->count.erase(it);
}

// Sends a command naming the timer that the caller has counted already.
bool send_counted(KqTimerPool* pool, KqTimer* timer, TickType_t wait) {
    if (xQueueSend(pool->queue, &timer, wait) == 1) return true;
    std::lock_guard<std::mutex> guard(pool->queued->lock);
    uncount_locked(pool, timer);
    return false;
}

// Sends a command naming the timer, counted before it can be taken.
bool send_command(KqTimerPool* pool, KqTimer* timer, TickType_t wait) {
    {
        std::lock_guard<std::mutex> guard(pool->queued->lock);
        ++pool->queued->count[timer];
    }
    return send_counted(pool, timer, wait);
}

// For a timer off the list: an abort is complete once no queued command names it. The
// flag is the pool's last touch of the record.
void settle_locked(KqTimerPool* pool, KqTimer* timer) {
    if (queued_locked(pool, timer) > 0) return;
    if (!flag_cas(timer, e_kq_timer_abort_req, e_kq_timer_aborted)) flag_cas(timer, e_kq_timer_end, e_kq_timer_aborted);
}

void list_remove(KqTimerPool* pool, KqTimer* timer) {
    CListIter it = c_list_find(pool->timer_list, &timer);
    if (it.data != nullptr) c_list_erase(it);
}

// Before the first timer due later, so timers due together run in commit order. A
// timer already listed is moved: the pool lists each timer once.
void list_insert(KqTimerPool* pool, KqTimer* timer) {
    list_remove(pool, timer);
    for (CListIter it = c_list_begin(pool->timer_list); !c_list_end(it); it = c_list_next(it)) {
        if (timer_at(it)->next_run_us > timer->next_run_us) {
            c_list_insert_prev(pool->timer_list, it, &timer);
            return;
        }
    }
    c_list_push_back(pool->timer_list, &timer);
}

// A timer being aborted leaves the list; it is marked aborted when no queued command
// names it any more, else by the last of those commands.
void drop_timer(KqTimerPool* pool, KqTimer* timer) {
    list_remove(pool, timer);
    std::lock_guard<std::mutex> guard(pool->queued->lock);
    if (being_aborted(flag_load(timer))) settle_locked(pool, timer);
}

void handle_command(KqTimerPool* pool, KqTimer* timer) {
    if (timer == &pool->wake) return;
    const E_KqTimerFlag f = flag_load(timer);
    const bool insert = f <= e_kq_timer_running;
    if (insert) {
        list_insert(pool, timer);
    } else {
        list_remove(pool, timer);
    }
    std::lock_guard<std::mutex> guard(pool->queued->lock);
    uncount_locked(pool, timer);
    // After an insertion an abort that lands now has its own command still to come.
    if (!insert) settle_locked(pool, timer);
}

// ms after `from`, held to the clock's range: a delay or period whose microseconds an
// int64 cannot hold is due at the farthest time, never at a wrapped one.
KqTimeUs due_after(KqTimeUs from, KqTimeMs ms) { return range_held_mul_add(ms, 1000, from); }

// later - earlier, held to the int64 range.
KqTimeUs held_diff(KqTimeUs later, KqTimeUs earlier) { return range_held_mul_add(earlier, -1, later); }

KqTimeMs period_ms(const KqTimer* t) { return t->type.period > 0 ? t->type.period : 1; }

// After a callback: drop, reschedule or keep the timer as its flag and kind say.
void after_run(KqTimerPool* pool, KqTimer* t, KqTimeUs now) {
    if (!flag_cas(t, e_kq_timer_running, e_kq_timer_wait)) {
        const E_KqTimerFlag f = flag_load(t);
        if (f <= e_kq_timer_runnable) {
            list_insert(pool, t);  // committed again during its run: keep the new time
        } else {
            drop_timer(pool, t);  // aborted during its run: never runs again
        }
        return;
    }
    if (t->type.e_type == e_kq_timer_once) {
        list_remove(pool, t);
        return;
    }
    t->last_run_us = now;
    ++t->run_count;
    if (now >= t->next_run_us) {
        switch (t->type.e_type) {
            case e_kq_timer_interval_pre:
                t->next_run_us = due_after(now, period_ms(t));
                break;
            case e_kq_timer_interval_after:
                t->next_run_us = due_after(get_cur_time_us(), period_ms(t));
                break;
            default:
                t->next_run_us = due_after(t->next_run_us, period_ms(t));
                break;
        }
    }
    list_insert(pool, t);
}

// Runs the due timers from the head of the list. A pass ends at the first timer due
// after the pass began (plus the busy-wait stretch), so a catching-up timer runs back
// to back but a pass always ends.
int32_t run_due(KqTimerPool* pool) {
    int32_t count = 0;
    bool first = true;
    KqTimeUs horizon = 0;
    for (;;) {
        CListIter it = c_list_begin(pool->timer_list);
        if (c_list_end(it)) break;
        KqTimer* t = timer_at(it);
        KqTimeUs now = get_cur_time_us();
        if (first) {
            horizon = now + k_busy_wait_max_us;
            first = false;
        }
        const KqTimeUs due_in = held_diff(t->next_run_us, now);
        if (due_in >= 1 && due_in <= k_busy_wait_max_us) {
            kq_plat_delay_us(static_cast<uint32_t>(due_in));
            now += due_in;
        }
        if (now < t->next_run_us || t->next_run_us > horizon) break;
        E_KqTimerFlag f = flag_load(t);
        if (f > e_kq_timer_runnable || !flag_cas(t, f, e_kq_timer_running)) {
            drop_timer(pool, t);  // an abort landed before its run
            continue;
        }
        __atomic_store_n(&pool->active, t, __ATOMIC_SEQ_CST);
        KqTimerPool* outer = t_running_pool;
        t_running_pool = pool;
        t->func(t->arg);
        t_running_pool = outer;
        ++count;
        after_run(pool, t, now);
    }
    __atomic_store_n(&pool->active, static_cast<KqTimer*>(nullptr), __ATOMIC_SEQ_CST);
    return count;
}

bool on_pool_thread(const KqTimerPool* pool) { return t_running_pool == pool; }

// Marks the timer for removal and tells the pool; false when it is already on its way out.
bool request_abort(KqTimerPool* pool, KqTimer* timer) {
    // The queue is drained by the pool's own thread: from there the removal is direct.
    const bool direct = pool != nullptr && on_pool_thread(pool);
    const E_KqTimerFlag mark = direct ? e_kq_timer_end : e_kq_timer_abort_req;
    E_KqTimerFlag f = flag_load(timer);
    do {
        if (f > e_kq_timer_running) return false;
    } while (!__atomic_compare_exchange_n(&timer->run_flag, &f, mark, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (pool == nullptr) return true;
    if (direct) {
        if (timer != pool->active) drop_timer(pool, timer);  // a running one goes when its callback returns
    } else {
        send_command(pool, timer, k_abort_send_ms);
    }
    return true;
}

// Tells the pool's thread to end; never waits (the registry may call it at exit).
void request_stop(KqTimerPool* pool) {
    __atomic_store_n(&pool->stop, true, __ATOMIC_SEQ_CST);
    // A full queue wakes the thread anyway, and it looks at the flag after each command.
    KqTimer* wake = &pool->wake;
    xQueueSend(pool->queue, &wake, 0);
}

void stop_pool_thread(KqTimerPool* pool) {
    if (!pool->has_thread) return;
    request_stop(pool);
    MyThread::join(pool->thread);
    pool->has_thread = false;
}

// Every pool thread still running is stopped and joined before the library goes (the
// one the process exits on is left running). Joined outside the lock: a pool's
// callback may look up the default pool.
void stop_pool_threads(PoolRegistry& r) {
    std::vector<KqTimerPool*> running;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        running = r.pools;
    }
    for (KqTimerPool* pool : running) stop_pool_thread(pool);
}

PoolRegistry::~PoolRegistry() { stop_pool_threads(*this); }

void unregister_pool(KqTimerPool* pool) {
    PoolRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto it = r.pools.begin(); it != r.pools.end(); ++it) {
        if (*it == pool) {
            r.pools.erase(it);
            break;
        }
    }
    if (r.default_pool == pool) r.default_pool = nullptr;
}

void free_pool(KqTimerPool* pool) {
    delete pool->queued;
    if (pool->queue) vQueueDelete(pool->queue);
    if (pool->timer_list) c_list_delete(pool->timer_list, pool->func_free);
    if (pool->func_free) pool->func_free(pool);
}

}  // namespace

KqTimerPool* kq_timer_pool_creat(FuncAlloc func_alloc, FuncFree func_free, const T_KqTimerTaskCfg* task_cfg) {
    KQ_ASSERT_RETURN(func_alloc != nullptr && func_free != nullptr, nullptr);
    auto* pool = static_cast<KqTimerPool*>(func_alloc(sizeof(KqTimerPool)));
    KQ_ASSERT_RETURN(pool != nullptr, nullptr);
    memset(static_cast<void*>(pool), 0, sizeof *pool);
    pool->thread = MyThread::Ticket();
    pool->func_alloc = func_alloc;
    pool->func_free = func_free;
    pool->wake.run_flag = e_kq_timer_wake;
    pool->queued = new (std::nothrow) KqTimerQueued();
    pool->queue = xQueueCreate(k_queue_items, sizeof(KqTimer*));
    pool->timer_list = c_list_creat(k_list_nodes, sizeof(KqTimer*), func_alloc);
    if (pool->queued == nullptr || pool->queue == nullptr || pool->timer_list == nullptr) {
        free_pool(pool);
        KQ_LOG("timer pool creation failed\n");
        return nullptr;
    }
    c_list_set_free_func(pool->timer_list, func_free);
    c_list_set_auto_expend(pool->timer_list, true);
    {
        PoolRegistry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.default_pool == nullptr) r.default_pool = pool;
        r.pools.push_back(pool);
    }
    if (task_cfg != nullptr) {
        pool->ms_per_tick = range_held<uint32_t>(task_cfg->ms_per_tick);
        pool->has_thread = true;
        // A registry thread that the registry can stop when the process exits or the
        // library is unloaded with the pool still alive (there is no other owner then).
        try {
            pool->thread = MyThread::commit_stoppable(
                "kq_timer_solve_t", [pool] { request_stop(pool); }, kq_timer_solve_task, pool);
        } catch (const std::exception& e) {
            KQ_LOG_EXCEPTION(__LINE__, e);
        }
        if (pool->thread.empty()) {
            pool->has_thread = false;
            kq_timer_pool_delete(pool);
            return nullptr;
        }
    }
    return pool;
}

void kq_timer_pool_delete(KqTimerPool* pool) {
    if (pool == nullptr) return;
    unregister_pool(pool);
    stop_pool_thread(pool);
    free_pool(pool);
}

void kq_timer_pool_wake(KqTimerPool* pool) {
    if (pool == nullptr) return;
    KqTimer* wake = &pool->wake;
    xQueueSend(pool->queue, &wake, 0);  // a full queue wakes the thread anyway
}

KqTimerPool* kq_timer_get_default_pool() {
    PoolRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.default_pool;
}

KqTimerPool* kq_timer_cur_pool() { return kq_timer_get_default_pool(); }

KqTimer* kq_timer_new_handle() { return static_cast<KqTimer*>(malloc(sizeof(KqTimer))); }

bool kq_timer_commit(KqTimer* timer, KqTimerPool* pool, FuncTimer func, void* arg, T_KqTimerType type) {
    if (pool == nullptr) pool = kq_timer_get_default_pool();
    KQ_ASSERT_RETURN(timer != nullptr && pool != nullptr && func != nullptr, false);
    timer->func = func;
    timer->arg = arg;
    timer->type = type;
    timer->next_run_us = due_after(get_cur_time_us(), type.first_delay);
    flag_store(timer, e_kq_timer_wait);
    if (on_pool_thread(pool)) {
        // Never through the queue that this thread itself drains: a full queue would
        // wait forever. The running timer is placed when its callback returns.
        if (timer != pool->active) list_insert(pool, timer);
        return true;
    }
    return send_command(pool, timer, portMAX_DELAY);
}

E_KqFuncStatus kq_timer_abort(KqTimerPool* pool, KqTimer* timer) {
    KQ_ASSERT_RETURN(timer != nullptr, e_func_status_invalid_argument);
    if (pool == nullptr) pool = kq_timer_get_default_pool();
    return request_abort(pool, timer) ? e_func_status_ok : e_func_status_disable;
}

E_KqFuncStatus kq_timer_abort_wait(KqTimerPool* pool, KqTimer* timer) {
    KQ_ASSERT_RETURN(timer != nullptr, e_func_status_invalid_argument);
    if (pool == nullptr) pool = kq_timer_get_default_pool();
    if (pool == nullptr || !pool->has_thread || on_pool_thread(pool)) {
        request_abort(pool, timer);
        return e_func_status_ok;
    }
    E_KqTimerFlag f = flag_load(timer);
    while (f <= e_kq_timer_running && !flag_cas(timer, f, e_kq_timer_abort_req)) f = flag_load(timer);
    for (;;) {
        bool send = false;
        {
            std::lock_guard<std::mutex> guard(pool->queued->lock);
            if (!being_aborted(flag_load(timer))) return e_func_status_ok;
            // No command left that would complete the removal (none sent yet, or an
            // earlier send failed): send one, counted under the same lock as the settling.
            if (queued_locked(pool, timer) == 0) {
                ++pool->queued->count[timer];
                send = true;
            }
        }
        if (send && !send_counted(pool, timer, k_abort_send_ms)) {
            KQ_LOG("abort of timer %p not queued: pool busy\n", static_cast<void*>(timer));
            return e_func_status_timeout;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

E_KqFuncStatus kq_timer_abort_self() {
    KQ_ASSERT_RETURN(t_running_pool != nullptr && t_running_pool->active != nullptr, e_func_status_disable);
    t_running_pool->active->type.e_type = e_kq_timer_once;
    return e_func_status_ok;
}

KqTimer* kq_timer_cur_handle() {
    KqTimerPool* pool = t_running_pool != nullptr ? t_running_pool : kq_timer_get_default_pool();
    return pool != nullptr ? __atomic_load_n(&pool->active, __ATOMIC_SEQ_CST) : nullptr;
}

void kq_timer_set_next_run(KqTimer* timer, KqTimeUs next) { timer->next_run_us = next; }
KqTimeUs kq_timer_last_run(KqTimer* timer) { return timer->last_run_us; }
uint32_t kq_timer_custom(KqTimer* timer) { return timer->custom; }
void kq_timer_set_custom(KqTimer* timer, uint32_t custom) { timer->custom = custom; }

KqTimeMs kq_timer_get_next_interval(const KqTimerPool* pool) {
    CListIter it = c_list_begin(pool->timer_list);
    // Told by the list, not by the earliest time: a timer may be due at INT64_MAX.
    if (c_list_end(it)) return k_no_timer;
    const KqTimeUs now = get_cur_time_us();
    KqTimeUs earliest = INT64_MAX;
    for (; !c_list_end(it); it = c_list_next(it)) earliest = std::min(earliest, timer_at(it)->next_run_us);
    // A timer that far ahead gets the longest bounded wait: 0xFFFFFFFF means no timer.
    return std::min(held_diff(earliest, now) / 1000, k_longest_bounded_wait_ms);
}

int32_t kq_timer_solve(KqTimerPool* pool, KqTimeMs timeout_ms) {
    KQ_ASSERT_RETURN(pool != nullptr, -1);
    ++pool->tick;
    if (timeout_ms < 0) timeout_ms = 0;
    // Longer than a tick count holds: the longest bounded wait, neither a wrapped count
    // nor the one that means no limit.
    if (timeout_ms > k_no_timer) timeout_ms = k_longest_bounded_wait_ms;
    KqTimer* command = nullptr;
    if (xQueueReceive(pool->queue, &command, static_cast<TickType_t>(timeout_ms)) == 1) handle_command(pool, command);
    return run_due(pool);
}

void enable_kq_timer_map(const KqTimerPool*) {}

namespace {
// The pause after a pass, in short naps: a stop must not wait out a long tick.
constexpr KqTimeMs k_rest_nap_ms = 10;
void rest_after_pass(KqTimerPool* pool) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pool->ms_per_tick);
    for (;;) {
        if (__atomic_load_n(&pool->stop, __ATOMIC_SEQ_CST)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(k_rest_nap_ms)));
    }
}
}  // namespace

void kq_timer_solve_task(void* arg) {
    auto* pool = static_cast<KqTimerPool*>(arg);
    enable_kq_timer_map(pool);
    while (!__atomic_load_n(&pool->stop, __ATOMIC_SEQ_CST)) {
        // Without timers only a command can bring work: wait for one without limit. A
        // distant timer's interval is bounded, so the thread looks at it again in time.
        KqTimeMs interval = kq_timer_get_next_interval(pool);
        if (interval != k_no_timer) interval = std::max<KqTimeMs>(interval - 1, 0);
        if (kq_timer_solve(pool, interval) < 0) break;
        if (pool->ms_per_tick > 0) rest_after_pass(pool);
    }
}
