// Power roles: numbered roles (0..31) that can forbid power-down and low-power mode
// and register a shutdown handler; the shutdown sequence calls the handlers, waits
// until every role allows power-down, then ends the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "public.h"

// A role number 0..31; role 0 belongs to the power-aware lock and is never handed out.
typedef int8_t PwmRole;
typedef void (*shutdown_handler_t)();

// Bit r set: role r is free (roles 1..31).
extern std::atomic<uint32_t> to_alloc;
// Bit r set: role r allows low-power mode / power-down.
extern std::atomic<uint32_t> lpm_enable;
extern std::atomic<uint32_t> down_enable;
// 1 while running, 0 once the shutdown sequence has begun.
extern std::atomic<uint32_t> g_kq_pwr_run_state;
extern std::atomic<shutdown_handler_t> shutdown_handlers[32];

bool kq_power_get_run_state();
// The lowest free role, distinct for concurrent callers, with its handler cleared;
// -1 (and a log line) when none is free.
PwmRole kq_power_role_alloc();
// Roles outside 0..31 are refused (invalid argument) or, below, ignored.
E_KqFuncStatus kq_power_register_shutdown_handler(PwmRole role, shutdown_handler_t handler);
void kq_pwr_down_enable(PwmRole role);
// After the shutdown has begun a role can no longer forbid power-down: the caller's
// thread is parked for ever (the process ends under it).
void kq_pwr_down_disable(PwmRole role);
void kq_pwr_lpm_enable(PwmRole role);
void kq_pwr_lpm_disable(PwmRole role);
// Allows both for the role and marks it free; its handler stays until it is handed out.
void kq_power_role_free(PwmRole role);
// The shutdown sequence; a second caller is parked for ever.
[[noreturn]] void kq_pwr_down_notify();

// Sleeps in 100 ms steps for ever.
[[noreturn]] void kq_power_park_forever();
