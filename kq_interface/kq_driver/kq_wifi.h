// Wi-Fi driver stubs: the desktop is always "connected" through the host's network.
#pragma once

#include <cstdint>

#include "base_lib/conn_status.h"
#include "public.h"

typedef uint32_t ip4_addr_t;

// The stub's link-quality record, built when the library is loaded.
extern T_KqConnStatus kq_wifi_conn_status;

void kq_wifi_init();
void kq_wifi_connect(const char* ssid, const char* password);
ip4_addr_t kq_wifi_get_local_sta_ip();  // 0xFFFFFFFF
E_KqFuncStatus kq_wifi_get_rssi_res(uint32_t timeout_ms, int8_t* rssi);  // -30
E_KqFuncStatus kq_wifi_get_rssi_commit();
