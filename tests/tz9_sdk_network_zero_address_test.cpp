// A box that a hub lists at address 0, made known by the exported import of its texts.
// Address 0 names no peer, though Linux (and Wine) would reach this computer with it:
// neither the scan nor the connection opens a link, not even to the box that listens
// on that port here. Once with the library linked in, once loaded as an application
// loads it (the DLL under Wine), hearing the real discovery port.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Tz9SDK.h"
#include "my_socket/my_socket.h"
#include "serial_ab/serial_net.h"
#include "serial_ab/serial_net_port_seam.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_wait.h"

namespace {

uint32_t no_pause(uint32_t) { return 0; }

constexpr uint16_t k_library_discovery_port = 54366;

using ImportFn = int (*)(Tz9Device, const char*, int, const char*, int);

// Imports the box `id` of hub, as the hub lists it: at address 0.
int import_at_zero(tz9test::HubSimulator& hub, const std::string& id, Tz9Mac mac, ImportFn import) {
    Tz9Device device{};
    device.mac = mac;
    const std::string info = hub.box(id).box_info_json();
    const std::string port = "{\"port\":\"netPort_" + id + "\",\"description\":\"netPort_0.0.0.0:" +
                             std::to_string(hub.runner(id).link().port()) + "\"}";
    return import(device, info.c_str(), static_cast<int>(info.size()), port.c_str(), static_cast<int>(port.size()));
}

tz9test::HubBox box_at_zero(const std::string& id, const std::string& mac) {
    tz9test::HubBox box;
    box.id = id;
    box.listed_ip = "0.0.0.0";
    box.box.box_mac = mac;
    box.box.box_id = "2101" + mac;
    return box;
}

}  // namespace

TEST(NetworkZeroAddress, AnImportedBoxListedAtAddressZeroIsNotConnected) {
    tz9test::use_private_scan_service();
    serial_net_set_retry_pause(no_pause);
    tz9test::HubSimulator hub("hub-zero");
    hub.add_box(box_at_zero("zero-a", "A1B2C3D4E520"));
    hub.start_announcing(50);
    // The first enumeration starts the hub discovery; the port is live once the hub's
    // list has come.
    tz9_sdk_enum_device();
    PortInfoAb live;
    ASSERT_TRUE(tz9test::wait_until([&] { return get_discovered_net_port("netPort_zero-a", live); }));
    EXPECT_EQ(live.description, "netPort_0.0.0.0:" + std::to_string(hub.runner("zero-a").link().port()));

    const Tz9Mac mac = 0xA1B2C3D4E520ULL;
    ASSERT_EQ(import_at_zero(hub, "zero-a", mac, &user_update_scan_list), 0);
    Tz9Handle* handle = tz9_sdk_connect(mac, nullptr);
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) tz9_sdk_disconnect(handle);
    EXPECT_TRUE(hub.box("zero-a").commands().empty()) << "the box was reached";
    serial_net_set_retry_pause(nullptr);
    tz9_sdk_scan_service_stop();
}

TEST(NetworkZeroAddress, TheLoadedLibraryConnectsNoBoxListedAtAddressZero) {
    {
        MySocket::MyUdp probe;
        if (probe.bind("", k_library_discovery_port) != MySocket::e_error_normal)
            GTEST_SKIP() << "discovery port " << k_library_discovery_port << " taken by another program";
    }
    // Other runs may announce hubs beside this one: an address and names of its own.
    std::mt19937 random(std::random_device{}());
    const std::string tag = std::to_string(random() % 100000000);
    const std::string ip = "127.86." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
    tz9test::HubSimulator hub("hub-zero-" + tag, k_library_discovery_port, ip);
    const std::string id = "zero-" + tag;
    const std::string mac_text = "C8" + std::string(10 - tag.size(), '0') + tag;
    hub.add_box(box_at_zero(id, mac_text));
    hub.start_announcing(100);

    tz9test::SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    // The first enumeration starts the hub discovery; a connection then syncs the port
    // with the list the hub has sent.
    sdk.fn<const Tz9Device* (*)()>("tz9_sdk_enum_device")();
    ASSERT_TRUE(tz9test::wait_until([&] { return hub.linked(); }));
    ASSERT_TRUE(hub.flush());
    const Tz9Mac mac = std::stoull(mac_text, nullptr, 16);
    ASSERT_EQ(import_at_zero(hub, id, mac, sdk.fn<ImportFn>("user_update_scan_list")), 0);
    Tz9Handle* handle = sdk.fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect")(mac, nullptr);
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) sdk.fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect")(handle);
    EXPECT_TRUE(hub.box(id).commands().empty()) << "the box was reached";
    sdk.fn<void (*)()>("tz9_sdk_scan_service_stop")();
}
