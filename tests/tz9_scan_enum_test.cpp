// Enumerations through the scan service against simulated boxes on pseudo-terminals
// (COM ports under Wine), device snapshots and their import across processes.
// ctest-resource-lock: scan_service
// ctest-resource-lock: port_lease
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "serial/list_ports_seam.h"
#include "support/log_capture.h"
#include "support/sim/box_sim_runner.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_child_process.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_registry_reset.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_com_pty_link.h"
#include "support/tz9_scan_suffix.h"
#include "serial_ab/serial_net.h"
#include "tz9_port_lease.h"
#include "tz9_registry.h"
#include "tz9_scan_coordinator.h"
#include "tz9_scan_owner_flag.h"
#include "tz9_scan_wire.h"

namespace {

using tz9test::BoxConfig;
using tz9test::BoxSimRunner;
using tz9test::BoxSimulator;
using tz9test::ChildProcess;
using tz9test::FakeOwner;
using tz9test::device_item;
using tz9test::devices_reply;
using tz9test::device_item_with_box;
using tz9test::registered;

const char kBoxHardwareId[] = "USB\\VID_303A&PID_4001\\0";

using tz9test::enumerate_until_count;
using tz9test::enumerate_until_found;
using tz9test::eventually;
using tz9test::find_listed;
using tz9test::listed_count;

// A simulated box on a port that the serial listing shows.
struct ListedBox {
    explicit ListedBox(const std::string& mac_text) : ListedBox(config(mac_text)) {}
    explicit ListedBox(const BoxConfig& c) : box(c), runner(box, tz9test::make_com_pty_link()) {
        serial::list_ports_add_extra({port(), "Tz9 box (simulated)", kBoxHardwareId});
    }
    static BoxConfig config(const std::string& mac_text) {
        BoxConfig c;
        c.box_mac = mac_text;
        c.box_id = "2101" + mac_text;
        return c;
    }
    std::string port() { return runner.link().name(); }

    BoxSimulator box;
    BoxSimRunner runner;
};

// ---- child-process roles (run only as children)

// Owns the run's private scan service until the parent lets this child go.
void serve_until_released() {
    if (tz9_sdk_scan_service_start() != 0 || !eventually([] { return tz9_scan_coordinator_serving(); }))
        tz9test::child_say("failed");
    tz9test::child_say("owner");
    tz9test::child_wait_for_parent();
    tz9_sdk_scan_service_stop();
    serial::list_ports_clear_extra();
}

TEST(ScanEnumChild, DISABLED_OwnerWithABox) {
    tz9test::use_private_scan_service();
    ListedBox sim("B1B2C3D4E5F6");
    serve_until_released();
}

TEST(ScanEnumChild, DISABLED_OwnerWithBadItems) {
    FakeOwner owner;
    tz9test::child_say(owner.ready() ? "owner" : "failed");
    std::string request;
    owner.serve_one(devices_reply({device_item("0000c1b2c3d4e5f1", "COM241"),
                                   device_item("000c1b2c3d4e5f2", "COM242"),
                                   // family 0x21 without "boxName" and "headMac"
                                   device_item_with_box("0000c1b2c3d4e5f4", "COM244",
                                                        "{\"boxId\":\"2101\",\"boxMac\":\"c1b2c3d4e5f4\"}"),
                                   device_item("0000c1b2c3d4e5f3", "COM243")}),
                    request);
}

// The owner of the service with a box whose information the registry refuses
// beside a good one.
TEST(ScanEnumChild, DISABLED_OwnerWithABadBox) {
    tz9test::use_private_scan_service();
    BoxConfig bad = ListedBox::config("B1B2C3D4E5F7");
    bad.box_info_text = "{\"boxId\":\"2101\",\"boxMac\":\"B1B2C3D4E5F7\"}";
    ListedBox bad_box(bad);
    ListedBox good_box(ListedBox::config("B1B2C3D4E5F8"));
    serve_until_released();
}

TEST(ScanEnumChild, DISABLED_OwnerThatReadsKnown) {
    FakeOwner owner;
    tz9test::child_say(owner.ready() ? "owner" : "failed");
    std::string request;
    owner.serve_one(devices_reply({device_item("0000d1b2c3d4e5f6", "COM244")}), request);
    owner.serve_one(devices_reply({}), request);
    tz9_scan_wire::Json tree = tz9_scan_wire::parse(request);
    const cJSON* known = cJSON_GetObjectItemCaseSensitive(tree.get(), "known");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, known) {
        const cJSON* mac = cJSON_GetObjectItemCaseSensitive(item, "mac");
        if (cJSON_IsString(mac) && std::string(mac->valuestring) == "0000d1b2c3d4e5f6") tz9test::child_say("known");
    }
    tz9test::child_say("done");
}

TEST(ScanEnumChild, DISABLED_SyncPort) {
    tz9test::use_private_scan_service();
    PortInfoAb info;
    bool synced = tz9_sync_net_port("netPort_box-p1", info);
    tz9test::child_say(synced ? "synced:" + info.description : std::string("failed"));
    tz9_sdk_scan_service_stop();
}

// ---- tests

class ScanEnum : public ::testing::Test {
protected:
    void SetUp() override { tz9test::use_private_scan_service(); }
    void TearDown() override {
        tz9_sdk_scan_service_stop();
        serial::list_ports_clear_extra();
    }
    void own_service() {
        ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
        ASSERT_TRUE(eventually([] { return tz9_scan_coordinator_serving(); }));
    }
};

TEST_F(ScanEnum, EnumerationsListTheProbedBoxesInPortOrderEachHubOnce) {
    own_service();
    ListedBox a("A1B2C3D4E5F1");
    ListedBox b("A1B2C3D4E5F2");
    const Tz9Device* devices = enumerate_until_count(2, tz9_sdk_enum_device);
    ASSERT_EQ(listed_count(devices), 2u);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    bool a_first = a.port() < b.port();
    EXPECT_EQ(devices[0].mac, a_first ? 0xA1B2C3D4E5F1ull : 0xA1B2C3D4E5F2ull);
    EXPECT_EQ(devices[1].mac, a_first ? 0xA1B2C3D4E5F2ull : 0xA1B2C3D4E5F1ull);
    EXPECT_STREQ(devices[0].hub_name.str, "pc_usb_default");
    EXPECT_EQ(devices[0].device_type, 0x2101);
    Tz9Device zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&devices[2], &zero, sizeof(zero)), 0);

    {
        // Ports held elsewhere are answered from the registry, not probed: the hub
        // enumeration's scan has both boxes for sure, and lists their hub once.
        Tz9PortLease held_a(a.port(), true);
        Tz9PortLease held_b(b.port(), true);
        ASSERT_TRUE(held_a.acquired() && held_b.acquired());
        const Tz9Name* hubs = tz9_sdk_enum_hub();
        ASSERT_EQ(listed_count(hubs), 1u);
        EXPECT_STREQ(hubs[0].str, "pc_usb_default");
        const Tz9Name end{};
        EXPECT_EQ(std::memcmp(&hubs[1], &end, sizeof(end)), 0);
    }

    Tz9Name local{};
    std::strcpy(local.str, "pc_usb_default");
    EXPECT_EQ(listed_count(enumerate_until_count(2, [&] { return tz9_sdk_enum_in_hub(local); })), 2u);
    Tz9Name other{};
    std::strcpy(other.str, "no-such-hub");
    const Tz9Device* none = tz9_sdk_enum_in_hub(other);
    EXPECT_EQ(listed_count(none), 0u);
    EXPECT_EQ(none[0].slot, 0);

    // The next call replaces the array (the old one is freed: the sanitizers watch it).
    const Tz9Device* again = enumerate_until_count(2, tz9_sdk_enum_device);
    ASSERT_EQ(listed_count(again), 2u);
}

TEST_F(ScanEnum, SnapshotItemsCarryTheRegistryTexts) {
    own_service();
    ListedBox sim("A1B2C3D4E5F6");
    std::string reply;
    tz9_scan_wire::Json tree;
    const cJSON* item = nullptr;
    eventually([&] {  // a loaded machine may make the probe miss the box once
        tz9test::RawClient client;
        if (!client.connected()) return false;
        reply = client.exchange(
            "{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"pc_usb_default\",\"all\":false,\"known\":[]}");
        tree = tz9_scan_wire::parse(reply);
        item = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(tree.get(), "devices"), 0);
        return item != nullptr;
    });
    ASSERT_NE(item, nullptr) << reply;
    auto text_of = [&](const char* key) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
        return cJSON_IsString(v) ? std::string(v->valuestring) : std::string("?");
    };
    auto number_of = [&](const char* key) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
        return cJSON_IsNumber(v) ? v->valueint : -1;
    };
    EXPECT_EQ(text_of("mac"), "0000a1b2c3d4e5f6");
    EXPECT_EQ(text_of("hub"), "pc_usb_default");
    EXPECT_EQ(text_of("box"), sim.box.box_info_json());
    EXPECT_EQ(text_of("port"), tz9_registered_port(0xA1B2C3D4E5F6ull).port_info.to_json());
    EXPECT_EQ(number_of("slot"), 0);
    EXPECT_EQ(number_of("type"), 0x2101);
    EXPECT_EQ(number_of("busy"), 0);
    EXPECT_EQ(reply.find('\n'), std::string::npos);  // compact
}

TEST_F(ScanEnum, AnotherProcessesBoxIsImportedAndCanBeOpenedHere) {
    ChildProcess child("ScanEnumChild.DISABLED_OwnerWithABox");
    ASSERT_TRUE(child.wait_for("owner"));
    const Tz9Device* devices = enumerate_until_count(1, tz9_sdk_enum_device);
    ASSERT_EQ(listed_count(devices), 1u);
    EXPECT_EQ(devices[0].mac, 0xB1B2C3D4E5F6ull);
    EXPECT_FALSE(tz9_scan_coordinator_serving());
    ASSERT_TRUE(registered(0xB1B2C3D4E5F6ull));
    EXPECT_STREQ(tz9_mac_to_str(0xB1B2C3D4E5F6ull).str, "B1B2C3D4E5F6");

    DeviceDirectHandle* direct = tz9_sdk_connect_direct(0xB1B2C3D4E5F6ull);
    ASSERT_NE(direct, nullptr);
    tz9_sdk_direct_set_recv_time_out(direct, 200);
    const char command[] = "AT+box_info?\r\n";
    EXPECT_EQ(tz9_sdk_direct_send(direct, reinterpret_cast<const uint8_t*>(command), sizeof(command) - 1),
              static_cast<int32_t>(sizeof(command) - 1));
    std::string received;
    eventually([&] {
        uint8_t buf[512];
        int32_t n = tz9_sdk_direct_recv(direct, buf, sizeof(buf));
        if (n > 0) received.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        return received.find("B1B2C3D4E5F6") != std::string::npos;
    });
    tz9_sdk_disconnect_direct(direct);
    EXPECT_NE(received.find("box_info:"), std::string::npos) << received;
    child.release();
}

TEST_F(ScanEnum, AnItemTheImportRefusesIsLoggedAndSkipped) {
    ChildProcess child("ScanEnumChild.DISABLED_OwnerWithBadItems");
    ASSERT_TRUE(child.wait_for("owner"));
    tz9test::LogCapture log;
    const Tz9Device* devices = tz9_sdk_enum_device();
    ASSERT_EQ(listed_count(devices), 2u);
    EXPECT_EQ(devices[0].mac, 0xc1b2c3d4e5f1ull);
    EXPECT_EQ(devices[1].mac, 0xc1b2c3d4e5f3ull);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    EXPECT_EQ(log.count("import_snapshot: Invalid MAC; device item skipped"), 1);
    EXPECT_EQ(log.count("import_snapshot: Invalid device metadata: port=COM244 mac=0000c1b2c3d4e5f4 type=8449; "
                        "device item skipped"),
              1);
    EXPECT_TRUE(registered(0xc1b2c3d4e5f1ull));
    EXPECT_TRUE(registered(0xc1b2c3d4e5f3ull));
    EXPECT_FALSE(registered(0xc1b2c3d4e5f4ull));
}

// One box with incomplete information hides nothing: the other box is found by
// the owner and by every process that asks it.
TEST_F(ScanEnum, ABoxWithBadInformationHidesNoOtherBox) {
    ChildProcess child("ScanEnumChild.DISABLED_OwnerWithABadBox");
    ASSERT_TRUE(child.wait_for("owner"));
    const Tz9Device* devices = enumerate_until_count(1, tz9_sdk_enum_device);
    ASSERT_EQ(listed_count(devices), 1u);
    EXPECT_EQ(devices[0].mac, 0xB1B2C3D4E5F8ull);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    EXPECT_FALSE(registered(0xB1B2C3D4E5F7ull));
    child.release();
}

TEST_F(ScanEnum, LearntDevicesAreSentWithEveryLaterRequest) {
    ChildProcess child("ScanEnumChild.DISABLED_OwnerThatReadsKnown");
    ASSERT_TRUE(child.wait_for("owner"));
    EXPECT_EQ(listed_count(tz9_sdk_enum_device()), 1u);
    EXPECT_EQ(listed_count(tz9_sdk_enum_device()), 0u);
    EXPECT_TRUE(child.wait_for("known"));
}

TEST_F(ScanEnum, APortThatTheOwnersHubListsIsSynchronisedThroughTheService) {
    own_service();
    // Discovery knows a hub by its ip: an address of this test's own keeps a simulated
    // hub of another test on the same machine from standing in for this one.
    tz9test::HubSimulator hub("hub-p", 0, "127.0.94.21");
    tz9test::HubBox box;
    box.id = "box-p1";
    box.interface = 2;
    box.box.box_mac = "E1B2C3D4E5F6";
    hub.add_box(box);
    hub.start_announcing(100);
    tz9_sdk_enum_device();  // the owner starts its hub discovery when it serves a request
    PortInfoAb info;
    ASSERT_TRUE(eventually([&] { return tz9_sync_net_port("netPort_box-p1", info); }, 60000));
    const std::string description = "netPort_" + hub.runner("box-p1").link().name();
    EXPECT_EQ(info.port, "netPort_box-p1");
    EXPECT_EQ(info.description, description);
    EXPECT_EQ(info.hub_name, "hub-p");
    EXPECT_EQ(info.slot_id, 3);

    // Another process asks the owner the same way.
    ChildProcess child("ScanEnumChild.DISABLED_SyncPort");
    EXPECT_TRUE(child.wait_for("synced:" + description));

    // On the owner's own thread the answer comes from the discovery directly; an
    // application thread is never the owner thread.
    EXPECT_FALSE(tz9_scan_service_owner_thread());
    hub.stop_announcing();
}

// A box its hub has dropped stays gone, although this process still sends what it
// learnt of it with every request: later enumerations neither show it nor probe it,
// also while another holder keeps its port leased, until the hub lists it again.
TEST_F(ScanEnum, ABoxItsHubDroppedIsNeitherShownNorProbedUntilListedAgain) {
    own_service();
    struct Case {
        const char* id;
        const char* hub_ip;
        const char* mac_text;
        Tz9Mac mac;
        bool leased_elsewhere;
    };
    const Case cases[] = {
        {"drop-free", "127.0.96.1", "E2B2C3D4E5F1", 0xE2B2C3D4E5F1ull, false},
        {"drop-held", "127.0.96.2", "E2B2C3D4E5F2", 0xE2B2C3D4E5F2ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        tz9test::HubSimulator hub("hub-drop", 0, c.hub_ip);
        tz9test::HubBox box;
        box.id = c.id;
        box.box.box_mac = c.mac_text;
        box.box.box_id = std::string("2101") + c.mac_text;
        hub.add_box(box);
        hub.start_announcing(100);
        const std::string port = "netPort_" + box.id;
        ASSERT_NE(enumerate_until_found(c.mac, tz9_sdk_enum_device), nullptr);

        std::unique_ptr<Tz9PortLease> lease;
        if (c.leased_elsewhere) {
            lease.reset(new Tz9PortLease(port, true));
            ASSERT_TRUE(lease->acquired());
        }
        hub.send_raw(std::string("{\"devices\":[]}\r\n\0", 17));
        ASSERT_TRUE(hub.flush());
        PortInfoAb live;
        ASSERT_TRUE(eventually([&] { return !get_discovered_net_port(port, live); }));

        tz9test::LogCapture log;
        for (int enumeration = 0; enumeration < 3; ++enumeration) {
            EXPECT_EQ(find_listed(tz9_sdk_enum_device(), c.mac), nullptr) << "enumeration " << enumeration;
            EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
        }
        for (const PortInfoAb& listed : ListSerialPort::net_ports()) EXPECT_NE(listed.port, port);
        EXPECT_EQ(log.count("network open: port=" + port + " "), 0);
        EXPECT_EQ(log.count("try warning " + port), 0);

        // Listed again: found again, busy while the lease is held elsewhere.
        hub.send_raw(hub.list_message());
        ASSERT_TRUE(hub.flush());
        const Tz9Device* back = enumerate_until_found(c.mac, tz9_sdk_enum_device);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->conn_state, c.leased_elsewhere ? 1 : 0);
        EXPECT_STREQ(back->hub_name.str, "hub-drop");
        hub.stop_announcing();
    }
}

}  // namespace
