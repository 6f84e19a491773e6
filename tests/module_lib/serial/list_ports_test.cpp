/*
 * Checks that ports added through the list_ports seam come after the platform's own ports, keep
 * their fields, and disappear once cleared.
 */
#include <gtest/gtest.h>

#include "serial/list_ports_seam.h"
#include "serial/serial_unix.h"

namespace {

TEST(ListPorts, ExtraPortsComeAfterThePlatformPorts) {
    const size_t platform = serial::list_ports().size();
    serial::list_ports_add_extra({"COM201", "Tz9 box (test)", "USB\\VID_303A&PID_4001\\1"});
    // An entry with an empty description and hardware id still counts as a port.
    serial::list_ports_add_extra({"COM202", "", ""});
    std::vector<serial::PortInfo> ports = serial::list_ports();
    ASSERT_EQ(ports.size(), platform + 2);
    EXPECT_EQ(ports[platform].port, "COM201");
    EXPECT_EQ(ports[platform].description, "Tz9 box (test)");
    EXPECT_EQ(ports[platform].hardware_id, "USB\\VID_303A&PID_4001\\1");
    EXPECT_EQ(ports[platform + 1].port, "COM202");
    // Clearing brings the count back to the platform's, so extras do not carry over into later
    // tests.
    serial::list_ports_clear_extra();
    EXPECT_EQ(serial::list_ports().size(), platform);
}

}  // namespace
