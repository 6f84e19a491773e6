/*
 * Checks the fixed values the Wi-Fi stub returns: an all-ones IP, an RSSI of -30, and a
 * not-connected status. A null RSSI pointer is refused as an invalid argument.
 */
#include "kq_driver/kq_wifi.h"

#include <gtest/gtest.h>

TEST(KqWifi, StubValues) {
    kq_wifi_init();
    kq_wifi_connect("ssid", "password");
    EXPECT_EQ(kq_wifi_get_local_sta_ip(), 0xFFFFFFFFu);
    int8_t rssi = 0;
    EXPECT_EQ(kq_wifi_get_rssi_res(100, &rssi), e_func_status_ok);
    EXPECT_EQ(rssi, -30);
    EXPECT_EQ(kq_wifi_get_rssi_res(100, nullptr), e_func_status_invalid_argument);
    EXPECT_EQ(kq_wifi_get_rssi_commit(), e_func_status_ok);
    EXPECT_EQ(kq_conn_status_get(&kq_wifi_conn_status), e_conn_status_not_connected);
}
