/*
 * Stub Wi-Fi calls that succeed without doing anything and report fixed answers: an all-ones
 * address and a -30 reading.
 */
#include "kq_driver/kq_wifi.h"

T_KqConnStatus kq_wifi_conn_status;

void kq_wifi_init() {}

void kq_wifi_connect(const char*, const char*) {}

ip4_addr_t kq_wifi_get_local_sta_ip() { return 0xFFFFFFFFu; }

E_KqFuncStatus kq_wifi_get_rssi_res(uint32_t, int8_t* rssi) {
    if (rssi == nullptr) return e_func_status_invalid_argument;
    *rssi = -30;
    return e_func_status_ok;
}

E_KqFuncStatus kq_wifi_get_rssi_commit() { return e_func_status_ok; }
