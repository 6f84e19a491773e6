// An application may start child processes that inherit its handles (any program that
// redirects a child's standard streams does). What the library opens must not reach
// such a child: once the application has closed its connection and stopped the scan
// service, the box link and the hub's list link close and the discovery port is free,
// while the child still runs. The library is loaded as an application loads it, and
// listens on the real discovery port.
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "Tz9SDK.h"
#include "my_socket/my_socket.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_child_process.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_wait.h"

namespace {

using tz9test::ChildProcess;
using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::SdkLoaded;

constexpr uint16_t k_library_discovery_port = 54366;

bool discovery_port_free() {
    MySocket::MyUdp probe;
    return probe.bind("", k_library_discovery_port) == MySocket::e_error_normal;
}

std::atomic<int> box_links{0};
void on_box_link(Tz9Handle*) { ++box_links; }
void on_box_unlink(Tz9Handle*) {}

TEST(ChildHandlesChild, DISABLED_WaitsForParent) {
    tz9test::child_say("waiting");
    tz9test::child_wait_for_parent();
}

TEST(ChildHandles, LinksAndDiscoveryPortCloseWhileAnInheritingChildRuns) {
    if (!discovery_port_free())
        GTEST_SKIP() << "discovery port " << k_library_discovery_port << " taken by another program";
    // Other runs may announce hubs beside this one: an address and names of its own.
    std::mt19937 random(std::random_device{}());
    const std::string tag = std::to_string(random() % 100000000);
    const std::string ip = "127.87." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
    HubSimulator hub("hub-inherit-" + tag, k_library_discovery_port, ip);
    HubBox box;
    box.id = "inherit-" + tag;
    box.box.box_mac = "C9" + std::string(10 - tag.size(), '0') + tag;
    box.box.box_id = "2101" + box.box.box_mac;
    hub.add_box(box);
    hub.start_announcing(100);
    const Tz9Mac mac = std::stoull(box.box.box_mac, nullptr, 16);

    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    ASSERT_NE(tz9test::enumerate_until_found(mac, sdk.fn<const Tz9Device* (*)()>("tz9_sdk_enum_device")), nullptr);
    Tz9Handle* handle = sdk.fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect")(mac, nullptr);
    ASSERT_NE(handle, nullptr);
    sdk.fn<void (*)(Tz9Handle*, FuncTz9RecorderConnected, FuncTz9RecorderDisconnected)>(
        "tz9_sdk_register_box_conn_notify")(handle, &on_box_link, &on_box_unlink);
    tz9test::SimLink& box_link = hub.runner(box.id).link();
    ASSERT_TRUE(tz9test::wait_until([&] { return box_links.load() > 0 && box_link.has_peer() && hub.linked(); }));
    ASSERT_FALSE(discovery_port_free());

    // Started as an application starts a child whose standard streams it redirects.
    std::unique_ptr<ChildProcess> child =
        tz9test::start_child_saying("ChildHandlesChild.DISABLED_WaitsForParent", "waiting");
    ASSERT_NE(child, nullptr) << "the child did not start";
    sdk.fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect")(handle);
    sdk.fn<void (*)()>("tz9_sdk_scan_service_stop")();
    hub.stop_announcing();

    tz9test::wait_until([&] { return !box_link.has_peer() && !hub.linked() && discovery_port_free(); });
    EXPECT_FALSE(box_link.has_peer()) << "the box link is still open";
    EXPECT_FALSE(hub.linked()) << "the hub's list link is still open";
    EXPECT_TRUE(discovery_port_free()) << "discovery port still bound";
    int code = 0;
    EXPECT_FALSE(child->ended_within(0, &code)) << "the child ended early: " << child->output();
    child->release();
    EXPECT_EQ(child->wait(), 0);
}

}  // namespace
