/*
 * Tracks power roles as bits of shared atomic masks. A set bit in to_alloc is a free role, and a
 * cleared bit in lpm_enable or down_enable is that role's veto on low-power mode or on shutdown.
 * Roles are claimed with role_alloc, returned with role_free, and may register a shutdown handler.
 * kq_pwr_down_notify runs the handlers of held roles, then waits for every shutdown veto to lift
 * before exiting.
 */
#include "kq_power.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base_lib/data_trans.h"
#include "kq_log.h"
#include "private/FreeRTOS/atomic.h"

// Starts with bit 0 clear, so role 0 counts as held from the outset and never enters the free
// pool.
std::atomic<uint32_t> to_alloc{0xFFFFFFFEu};
std::atomic<uint32_t> lpm_enable{0xFFFFFFFFu};
std::atomic<uint32_t> down_enable{0xFFFFFFFFu};
std::atomic<uint32_t> g_kq_pwr_run_state{1};
std::atomic<shutdown_handler_t> shutdown_handlers[32];

namespace {

bool role_valid(PwmRole role) { return role >= 0 && role < 32; }

uint32_t role_bit(PwmRole role) { return 1u << role; }

}  // namespace

void kq_power_park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool kq_power_get_run_state() { return Atomic_Get_u32(&g_kq_pwr_run_state) != 0; }

PwmRole kq_power_role_alloc() {
    // Claim the lowest free bit with a compare-and-swap, so concurrent callers never
    // share a role. Bit 0 is masked out: role 0 is never handed out, even after a
    // stray free of it.
    uint32_t free_mask = Atomic_Get_u32(&to_alloc);
    for (;;) {
        const int32_t index = get_int32_first_index_of1(free_mask & ~1u);
        if (index <= 0) break;
        const PwmRole role = static_cast<PwmRole>(index);
        if (Atomic_CompareAndSwap_u32(&to_alloc, free_mask & ~role_bit(role), free_mask)) {
            shutdown_handlers[role] = nullptr;
            return role;
        }
        free_mask = Atomic_Get_u32(&to_alloc);
    }
    KQ_LOG("role_alloc fail %x\n", Atomic_Get_u32(&to_alloc));
    return -1;
}

E_KqFuncStatus kq_power_register_shutdown_handler(PwmRole role, shutdown_handler_t handler) {
    KQ_ASSERT_RETURN(role_valid(role), e_func_status_invalid_argument);
    shutdown_handlers[role] = handler;
    return e_func_status_ok;
}

void kq_pwr_down_enable(PwmRole role) {
    KQ_ASSERT_RETURN_VOID(role_valid(role));
    Atomic_OR_u32(&down_enable, role_bit(role));
}

void kq_pwr_down_disable(PwmRole role) {
    KQ_ASSERT_RETURN_VOID(role_valid(role));
    // Once shutdown has begun, no new veto is allowed: the caller is parked instead.
    if (!kq_power_get_run_state()) kq_power_park_forever();
    Atomic_AND_u32(&down_enable, ~role_bit(role));
}

void kq_pwr_lpm_enable(PwmRole role) {
    KQ_ASSERT_RETURN_VOID(role_valid(role));
    Atomic_OR_u32(&lpm_enable, role_bit(role));
}

void kq_pwr_lpm_disable(PwmRole role) {
    KQ_ASSERT_RETURN_VOID(role_valid(role));
    Atomic_AND_u32(&lpm_enable, ~role_bit(role));
}

void kq_power_role_free(PwmRole role) {
    KQ_ASSERT_RETURN_VOID(role_valid(role));
    kq_pwr_lpm_enable(role);
    kq_pwr_down_enable(role);
    // The role's vetoes are lifted before its bit is freed, so a new owner starts with none.
    Atomic_OR_u32(&to_alloc, role_bit(role));
}

void kq_pwr_down_notify() {
    // Only the caller that moves the run state from 1 to 0 continues; any later caller parks
    // forever.
    if (!Atomic_CompareAndSwap_u32(&g_kq_pwr_run_state, 0, 1)) kq_power_park_forever();
    const uint32_t free_mask = Atomic_Get_u32(&to_alloc);
    for (PwmRole role = 0; role < 32; ++role) {
        const shutdown_handler_t handler = shutdown_handlers[role];
        if ((free_mask & role_bit(role)) == 0 && handler != nullptr) handler();
    }
    while (Atomic_Get_u32(&down_enable) != 0xFFFFFFFFu) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
}
