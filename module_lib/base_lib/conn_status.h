// Link-quality tracker: link events in, a polled three-valued quality out. A failure
// keeps the link "bad" for a hold time after a query noticed it, and a failure that
// came and went between two queries is still reported once. Events and queries may
// run on different threads.
#pragma once

#include <atomic>
#include <cstdint>

typedef enum E_ConnStatus {
    e_conn_status_not_connected = 0,
    e_conn_status_good = 1,
    e_conn_status_bad = 2,
} E_ConnStatus;

typedef struct T_KqConnStatus {
    T_KqConnStatus();

    // Bit 0: connected; bit 1: failing (only while connected).
    std::atomic<uint32_t> status;
    // Monotonic ms (32-bit) at which a query last saw a failure.
    std::atomic<uint32_t> fail_start_time;
    // False when a failure was reported since the last query.
    std::atomic<bool> fail_get_flag;
    uint32_t fail_last_ms;  // hold time
    // A seen failure whose hold time has not yet been found over; without one there is
    // nothing to hold, whatever the clock reads (start-up, 32-bit wrap).
    std::atomic<bool> fail_hold;
} T_KqConnStatus, KqConnStatus;

void kq_conn_status_init(T_KqConnStatus* conn, uint32_t fail_last_ms);
void kq_conn_status_on_connect(T_KqConnStatus* conn);
void kq_conn_status_on_disconnect(T_KqConnStatus* conn);
void kq_conn_status_on_normal(T_KqConnStatus* conn);
void kq_conn_status_on_fail(T_KqConnStatus* conn);
E_ConnStatus kq_conn_status_get(T_KqConnStatus* conn);
