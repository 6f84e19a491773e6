// The network port opened from an application thread: each attempt asks the scan
// service (this process owns a private one) for the port's current endpoint, with a
// pause before each retry. The pause goes through the test seam, which records it and
// lets the hub change what discovery holds before the next attempt.
// ctest-resource-lock: scan_service
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serial_ab/serial_ab.h"
#include "serial_ab/serial_net.h"
#include "serial_ab/serial_net_port.h"
#include "serial_ab/serial_net_port_seam.h"
#include "net_port_checks.h"
#include "support/log_capture.h"
#include "support/sim/discovery_port.h"
#include "support/sim/hub_simulator.h"
#include "support/sim/sim_link.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_wait.h"
#include "tz9_scan_coordinator.h"

using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::box_answers;
using tz9test::listed_description;
using tz9test::wait_until;

namespace {

// Discovery knows a hub by its ip: an address of this test's own keeps a simulated
// hub of another test on the same machine from standing in for this one.
const char kHubIp[] = "127.0.93.11";

std::vector<uint32_t> pauses;
std::function<void()> on_pause;
uint32_t seam_pause(uint32_t ms) {
    pauses.push_back(ms);
    if (on_pause) on_pause();
    return 0;
}

class SerialNetScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        tz9test::use_private_scan_service();
        pauses.clear();
        on_pause = nullptr;
        serial_net_set_retry_pause(seam_pause);
    }
    void TearDown() override {
        serial_net_set_retry_pause(nullptr);
        on_pause = nullptr;
        tz9_scan_service_stop_now();
    }
    // A hub with one box, listed by the discovery that the first request starts.
    void hub_with_box(HubSimulator& hub, const std::string& id) {
        HubBox box;
        box.id = id;
        hub.add_box(box);
        hub.start_announcing(50);
        PortInfoAb ignored;
        tz9_sync_net_port("netPort_" + id, ignored);
        ASSERT_TRUE(wait_until([&] { return !listed_description("netPort_" + id).empty(); }));
    }
    static std::string endpoint_of(HubSimulator& hub, const std::string& id) {
        return "netPort_" + hub.runner(id).link().name();
    }
};

}  // namespace

TEST_F(SerialNetScanTest, APortNoHubListsFailsAfterThreeRequestsAndTwoPauses) {
    tz9test::LogCapture log;
    testing::internal::CaptureStderr();
    try {
        SerialNet net("netPort_nowhere");
        ADD_FAILURE() << "opened";
    } catch (const serial::IOException& e) {
        EXPECT_NE(std::string(e.what()).find("Unable to synchronize network port with discovery service; retry "
                                             "after discovery, file module_lib/serial_ab/serial_net, line 626."),
                  std::string::npos)
            << e.what();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pauses, (std::vector<uint32_t>{3500, 3500}));
    size_t requests = 0;
    for (size_t at = errors.find("TZ9 port sync: "); at != std::string::npos; at = errors.find("TZ9 port sync: ", at + 1))
        ++requests;
    EXPECT_EQ(requests, 3u) << errors;
    EXPECT_EQ(log.count("network open: "), 0);
}

TEST_F(SerialNetScanTest, TheBoxIsOpenedAtTheEndpointTheServiceReportsAndAfterItMoves) {
    HubSimulator hub("hub-scan", 0, kHubIp);
    hub_with_box(hub, "sc1");
    tz9test::LogCapture log;
    SerialAb port("netPort_sc1");
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(log.contains("network open: port=netPort_sc1 endpoint=" + endpoint_of(hub, "sc1").substr(8) +
                             " hub=hub-scan slot=1 attempt=1/3"));
    ASSERT_TRUE(box_answers(port));

    hub.move_box("sc1");
    ASSERT_TRUE(wait_until([&] { return listed_description("netPort_sc1") == endpoint_of(hub, "sc1"); }));
    ASSERT_TRUE(wait_until([&] {
        uint8_t buffer[64];
        port.recv_raw(buffer, sizeof buffer);
        return !port.isOpen();
    }));
    port.close();
    port.open();
    EXPECT_TRUE(box_answers(port));
}

TEST_F(SerialNetScanTest, AFailedConnectIsRetriedAtTheEndpointDiscoveryHoldsThen) {
    HubSimulator hub("hub-scan", 0, kHubIp);
    hub_with_box(hub, "sc2");
    const std::string live = endpoint_of(hub, "sc2");
    uint16_t dead_port;
    {
        auto gone = tz9test::make_tcp_link();
        dead_port = gone->port();
    }
    // The hub's list now sends the box to an endpoint where nothing listens.
    std::string stale = hub.list_message();
    const std::string live_member = "\"port\":" + std::to_string(hub.runner("sc2").link().port());
    ASSERT_NE(stale.find(live_member), std::string::npos) << stale;
    stale.replace(stale.find(live_member), live_member.size(), "\"port\":" + std::to_string(dead_port));
    hub.send_raw(stale);
    ASSERT_TRUE(hub.flush());
    ASSERT_TRUE(wait_until([&] { return listed_description("netPort_sc2") != live; }));

    on_pause = [&] {
        hub.send_raw(hub.list_message());
        ASSERT_TRUE(hub.flush());
        ASSERT_TRUE(wait_until([&] { return listed_description("netPort_sc2") == live; }));
    };
    tz9test::LogCapture log;
    SerialAb port("netPort_sc2");
    EXPECT_EQ(pauses, (std::vector<uint32_t>{3500}));
    EXPECT_TRUE(log.contains("network open failed: endpoint=127.0.0.1:" + std::to_string(dead_port) +
                             " socket_error="));
    EXPECT_TRUE(log.contains("; refreshing discovery before retry"));
    EXPECT_TRUE(log.contains("network open: port=netPort_sc2 endpoint=" + live.substr(8) + " hub=hub-scan slot=1 attempt=2/3"));
    EXPECT_TRUE(box_answers(port));
}

// The hub goes away while the box's own link is open: that link lives on, the
// service forgets the box, and finds it again once the hub is back. A row where
// an announcement the hub sent just before it went is read only after: the link
// it opens finds no hub, and the box stays forgotten.
TEST_F(SerialNetScanTest, AnOpenLinkOutlivesTheHubLinkAndTheServiceFindsTheBoxAgain) {
    for (const bool late_announcement : {false, true}) {
        SCOPED_TRACE(late_announcement ? "an announcement read after the hub went" : "the hub went");
        const std::string name = late_announcement ? "netPort_sc4" : "netPort_sc3";
        pauses.clear();
        on_pause = nullptr;
        HubSimulator hub("hub-scan", 0, kHubIp);
        hub_with_box(hub, name.substr(8));
        SerialAb port(name);
        ASSERT_TRUE(box_answers(port));

        tz9test::LogCapture log;
        hub.go_away();
        ASSERT_TRUE(wait_until([&] { return listed_description(name).empty(); }));
        if (late_announcement) {
            // Until the library has opened a link and seen it closed (a datagram may
            // be lost, so it is sent again now and then).
            ASSERT_TRUE(wait_until([&] {
                tz9test::send_udp_datagram(tz9test::private_discovery_port(), hub.announcement());
                return wait_until([&] { return log.count("remote adv tcp close") >= 2; }, 1000);
            })) << "no link to the hub was opened and closed again";
            EXPECT_EQ(listed_description(name), "") << "the hub listed the box while away";
        }
        EXPECT_TRUE(box_answers(port));

        // While the hub is away a reopen waits for it: the pause brings it back.
        port.close();
        on_pause = [&] {
            hub.come_back(50);
            ASSERT_TRUE(wait_until([&] { return !listed_description(name).empty(); }));
        };
        port.open();
        EXPECT_EQ(pauses, (std::vector<uint32_t>{3500}));
        EXPECT_TRUE(box_answers(port));
    }
}
