// A box that a hub lists at address 0, made known by the exported import of its texts.
// Address 0 names no peer, though Linux (and Wine) would reach this computer with it:
// neither the scan nor the connection opens a link, not even to the box that listens
// on that port here.
// ctest-resource-lock: scan_service
#include <gtest/gtest.h>

#include <string>

#include "Tz9SDK.h"
#include "serial_ab/serial_net.h"
#include "serial_ab/serial_net_port_seam.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_wait.h"

namespace {

uint32_t no_pause(uint32_t) { return 0; }

}  // namespace

TEST(NetworkZeroAddress, AnImportedBoxListedAtAddressZeroIsNotConnected) {
    tz9test::use_private_scan_service();
    serial_net_set_retry_pause(no_pause);
    tz9test::HubSimulator hub("hub-zero");
    tz9test::HubBox listed;
    listed.id = "zero-a";
    listed.listed_ip = "0.0.0.0";
    listed.box.box_mac = "A1B2C3D4E520";
    listed.box.box_id = "2101A1B2C3D4E520";
    hub.add_box(listed);
    hub.start_announcing(50);
    // The first enumeration starts the hub discovery; the port is live once the hub's
    // list has come.
    tz9_sdk_enum_device();
    PortInfoAb live;
    ASSERT_TRUE(tz9test::wait_until([&] { return get_discovered_net_port("netPort_zero-a", live); }));
    EXPECT_EQ(live.description, "netPort_0.0.0.0:" + std::to_string(hub.runner("zero-a").link().port()));

    Tz9Device device{};
    device.mac = 0xA1B2C3D4E520ULL;
    const std::string info = hub.box("zero-a").box_info_json();
    const std::string port_info = "{\"port\":\"netPort_zero-a\",\"description\":\"" + live.description + "\"}";
    ASSERT_EQ(user_update_scan_list(device, info.c_str(), static_cast<int>(info.size()), port_info.c_str(),
                                    static_cast<int>(port_info.size())),
              0);
    Tz9Handle* handle = tz9_sdk_connect(device.mac, nullptr);
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) tz9_sdk_disconnect(handle);
    EXPECT_TRUE(hub.box("zero-a").commands().empty()) << "the box was reached";
    serial_net_set_retry_pause(nullptr);
    tz9_sdk_scan_service_stop();
}
