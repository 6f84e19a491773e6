// The network port against a simulated hub, with the hub discovery running and the
// test thread playing the scan service's own thread (one attempt, answered from this
// process's registry): a box is reached at the endpoint its hub lists, again at a new
// one after it moves, and an open link outlives the hub's list link.
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#include <string>

#include "serial_ab/serial_ab.h"
#include "serial_ab/serial_net.h"
#include "support/log_capture.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_wait.h"
#include "tz9_scan_owner_flag.h"

using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::wait_until;

namespace {

const std::string kPort = "netPort_np1";

std::string listed_description() {
    PortInfoAb info;
    return get_discovered_net_port(kPort, info) ? info.description : std::string();
}

// Asks the box for its information and reads until the answer is there.
bool box_answers(SerialAb& port) {
    port.write("AT+box_info?\r\n");
    std::string got;
    return wait_until([&] {
        got += port.read(256);
        return got.find("box_info:{") != std::string::npos;
    });
}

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
        ASSERT_TRUE(wait_until([] { return !listed_description().empty(); })) << "the hub never listed the box";
    }
    void TearDown() override {
        hub.stop_announcing();
        stop_tz9_discovery();
        tz9_scan_service_owner_thread_set(false);
    }
    std::string endpoint_of_box() { return "netPort_" + hub.runner("np1").link().name(); }

    HubSimulator hub{"hub-np"};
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

TEST_F(SerialNetHubTest, AMovedBoxIsReachedAtItsNewEndpointAfterReconnect) {
    SerialAb port(kPort);
    ASSERT_TRUE(box_answers(port));
    const std::string before = listed_description();

    hub.move_box("np1");
    // The old endpoint is gone: the link finds its peer closed and drops itself.
    ASSERT_TRUE(wait_until([&] {
        uint8_t buffer[64];
        port.recv_raw(buffer, sizeof buffer);
        return !port.isOpen();
    }));
    ASSERT_TRUE(wait_until([&] { return listed_description() == endpoint_of_box(); }));
    EXPECT_NE(listed_description(), before);

    port.close();
    port.open();
    EXPECT_TRUE(port.isOpen());
    EXPECT_TRUE(box_answers(port));
}

TEST_F(SerialNetHubTest, AnOpenLinkOutlivesTheHubLinkAndReopensOnceTheHubIsBack) {
    SerialAb port(kPort);
    ASSERT_TRUE(box_answers(port));

    // Silent hub: the drop is seen before the hub can link again.
    hub.stop_announcing();
    hub.drop_link();
    ASSERT_TRUE(wait_until([] { return listed_description().empty(); })) << "the registry kept the entry";
    EXPECT_TRUE(box_answers(port));

    hub.start_announcing(50);
    ASSERT_TRUE(wait_until([] { return !listed_description().empty(); })) << "the hub never came back";
    EXPECT_TRUE(box_answers(port));

    port.close();
    port.open();
    EXPECT_TRUE(box_answers(port));
}
