// The one test of the fixed discovery port 54366 itself: a hub that announces there is
// linked. Every other test listens on a port of its own process. When another program
// on the machine holds 54366, the test says so and is skipped.
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#include <string>

#include "my_socket/my_socket.h"
#include "serial_ab/serial_net.h"
#include "serial_ab/serial_net_listen.h"
#include "support/log_capture.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_wait.h"
#include "tz9_scan_owner_flag.h"

namespace {

const char k_busy[] =
    "UDP port 54366 (hub discovery) is in use by another program on this machine; "
    "the test of the real discovery port did not run";

bool port_free(uint16_t port) {
    MySocket::MyUdp probe;
    return probe.bind("", port) == MySocket::e_error_normal;
}

TEST(DiscoveryRealPort, AHubAnnouncingTo54366IsLinked) {
    ASSERT_EQ(k_hub_discovery_port, 54366);
    serial_net_set_discovery_port(k_hub_discovery_port);
    if (!port_free(k_hub_discovery_port)) GTEST_SKIP() << k_busy;

    tz9test::LogCapture log;
    tz9test::HubSimulator hub("hub-real", k_hub_discovery_port, "127.0.95.1");
    tz9test::HubBox box;
    box.id = "real-1";
    hub.add_box(box);
    hub.start_announcing(100);
    tz9_scan_service_owner_thread_set(true);
    start_tz9_discovery();
    PortInfoAb info;
    bool linked = tz9test::wait_until([&] {
        return get_discovered_net_port("netPort_real-1", info) || log.contains("bind ip 54366 fail");
    }, 20000);
    const bool busy = log.contains("bind ip 54366 fail");
    stop_tz9_discovery();
    tz9_scan_service_owner_thread_set(false);
    if (busy) GTEST_SKIP() << k_busy << " (taken while the test started)";
    ASSERT_TRUE(linked) << "a hub announcing to 54366 was not linked within 20 s";
    EXPECT_EQ(info.hub_name, "hub-real");
}

}  // namespace
