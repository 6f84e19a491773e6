/*
 * Tracks a connection as two atomic status bits, connected and failing, and turns them into good,
 * bad or not connected. After any bad reading, kq_conn_status_get keeps reporting bad for
 * fail_last_ms.
 */
#include "base_lib/conn_status.h"

#include "kq_time.h"
#include "private/FreeRTOS/atomic.h"

namespace {
constexpr uint32_t k_connected = 1;
constexpr uint32_t k_failing = 2;
}  // namespace

T_KqConnStatus::T_KqConnStatus() : status(0), fail_start_time(0), fail_get_flag(false), fail_last_ms(0), fail_hold(false) {}

void kq_conn_status_init(T_KqConnStatus* conn, uint32_t fail_last_ms) {
    conn->status = 0;
    conn->fail_start_time = 0;
    conn->fail_hold = false;
    conn->fail_last_ms = fail_last_ms;
    conn->fail_get_flag = true;
}

void kq_conn_status_on_connect(T_KqConnStatus* conn) {
    conn->fail_get_flag = true;
    conn->status = k_connected;
}

void kq_conn_status_on_disconnect(T_KqConnStatus* conn) { conn->status = 0; }

void kq_conn_status_on_fail(T_KqConnStatus* conn) {
    conn->fail_get_flag = false;
    // Sets failing only when the status is exactly connected. The cleared flag still makes the
    // next reading bad once.
    Atomic_CompareAndSwap_u32(&conn->status, k_connected | k_failing, k_connected);
}

void kq_conn_status_on_normal(T_KqConnStatus* conn) {
    Atomic_CompareAndSwap_u32(&conn->status, k_connected, k_connected | k_failing);
}

// With fail_last_ms 3000 and a bad reading at 1000 ms, a reading at 2500 stays bad; at 4000 the
// difference is 3000, the hold ends and a good state reads good.
E_ConnStatus kq_conn_status_get(T_KqConnStatus* conn) {
    const uint32_t status = conn->status.load();
    const uint32_t now = get_cur_time_ms_u32();
    E_ConnStatus result = e_conn_status_not_connected;
    if (status & k_connected) {
        if (!(status & k_failing) && conn->fail_get_flag) {
            result = e_conn_status_good;
        } else {
            conn->fail_start_time = now;
            conn->fail_hold = true;
            result = e_conn_status_bad;
        }
        if (conn->fail_hold) {
            // Unsigned difference: stays right across the wrap of the 32-bit clock.
            if (now - conn->fail_start_time < conn->fail_last_ms) {
                result = e_conn_status_bad;
            } else {
                conn->fail_hold = false;
            }
        }
    }
    conn->fail_get_flag = true;
    return result;
}
