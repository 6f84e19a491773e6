// The network port opened on the scan service's own thread (played by the test
// thread) with the hub discovery running: one attempt, answered from this process's
// registry, reaches the box at the endpoint its hub lists. The same through the
// service from another thread, a moved box and a dropped hub link are in
// serial_net_port_scan_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "serial_ab/serial_ab.h"
#include "serial_ab/serial_net.h"
#include "net_port_checks.h"
#include "support/log_capture.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_wait.h"
#include "tz9_scan_owner_flag.h"

using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::box_answers;
using tz9test::listed_description;
using tz9test::wait_until;

namespace {

const std::string kPort = "netPort_np1";

class SerialNetHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        tz9_scan_service_owner_thread_set(true);
        start_tz9_discovery();
        HubBox box;
        box.id = "np1";
        box.interface = 1;
        hub.add_box(box);
        hub.start_announcing(50);
        ASSERT_TRUE(wait_until([] { return !listed_description(kPort).empty(); })) << "the hub never listed the box";
    }
    void TearDown() override {
        hub.stop_announcing();
        stop_tz9_discovery();
        tz9_scan_service_owner_thread_set(false);
    }
    std::string endpoint_of_box() { return "netPort_" + hub.runner("np1").link().name(); }

    // An address of its own: discovery knows hubs by ip (see serial_net_port_scan_test.cpp).
    HubSimulator hub{"hub-np", 0, "127.0.93.12"};
};

}  // namespace

TEST_F(SerialNetHubTest, OpensTheBoxAtTheEndpointItsHubLists) {
    tz9test::LogCapture log;
    SerialAb port(kPort);
    EXPECT_TRUE(port.isOpen());
    EXPECT_TRUE(box_answers(port));
    const std::string endpoint = endpoint_of_box().substr(8);
    EXPECT_TRUE(log.contains("network open: port=" + kPort + " endpoint=" + endpoint + " hub=hub-np slot=2 attempt=1/1"))
        << endpoint;
}
