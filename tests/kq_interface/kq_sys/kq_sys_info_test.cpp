/*
 * Checks that the system-info accessors return fixed identity values: an eight-byte zero MAC and
 * constant id, versions and device type.
 */
#include "kq_sys/kq_sys_info.h"

#include <gtest/gtest.h>

TEST(KqSysInfo, FixedIdentityValues) {
    const uint8_t* mac = get_this_mac();
    ASSERT_NE(mac, nullptr);
    // Reads eight bytes from the returned pointer, and streams the index so a failure names the
    // byte.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(mac[i], 0) << i;
    EXPECT_EQ(get_this_id(), 3u);
    EXPECT_EQ(get_this_hw_version(), 32u);
    EXPECT_EQ(get_this_sw_version(), 2u);
    EXPECT_EQ(get_this_dev_type(), 0);
}
