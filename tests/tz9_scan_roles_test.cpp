// What a process knows of a network box does not depend on the role it had in the scan
// service: a process that gave the service up, one that never owned it and the one
// that took it over all read the same position of a box a live hub lists, connected
// and after the box's link was made anew. Three processes, the exported functions and
// a simulated hub.
// ctest-resource-lock: scan_service
// ctest-resource-lock: port_lease
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Tz9SDK.h"
#include "serial_ab/serial_net.h"
#include "support/log_capture.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_child_process.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_wait.h"
#include "tz9_port_lease.h"
#include "tz9_scan_coordinator.h"

namespace {

using tz9test::ChildProcess;
using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::wait_until;

const Tz9Mac k_mac = 0xC0FFEE000001ull;
const char k_box_id[] = "roles-a";
const char k_hub_name[] = "hub-roles";
// The hub's box sits on interface 2: slot 3.
const char k_position[] = "3:0000c0ffee000001:hub-roles";

std::string position_text(const Tz9Device& d) {
    char text[64];
    std::snprintf(text, sizeof text, "%d:%016" PRIx64 ":", d.slot, static_cast<uint64_t>(d.mac));
    Tz9Name hub = d.hub_name;
    hub.str[sizeof hub.str - 1] = '\0';
    return text + std::string(hub.str);
}

// Only this test's boxes count.
bool listed_mac(Tz9Mac mac) { return tz9test::find_listed(tz9_sdk_enum_device(), mac) != nullptr; }
// Enumerates again until the box is listed: a probe may miss it on a loaded machine.
bool found(Tz9Mac mac) { return tz9test::enumerate_until_found(mac, tz9_sdk_enum_device) != nullptr; }

std::atomic<int> box_links{0};
void on_box_up(Tz9Handle*) { ++box_links; }
void on_down(Tz9Handle*) {}

// Enumerates until the box is listed, connects and waits for the recorder link; null
// when any of that fails.
Tz9Handle* connect_linked(Tz9Mac mac = k_mac) {
    if (!found(mac)) return nullptr;
    Tz9Handle* handle = tz9_sdk_connect(mac, nullptr);
    if (handle == nullptr) return nullptr;
    tz9_sdk_register_box_conn_notify(handle, on_box_up, on_down);
    if (!wait_until([handle] { return tz9_sdk_get_record_conn_state(handle); })) {
        tz9_sdk_disconnect(handle);
        return nullptr;
    }
    return handle;
}

// The position a fresh connection reads, or what went wrong first.
std::string connection_position(Tz9Mac mac = k_mac) {
    Tz9Handle* handle = connect_linked(mac);
    if (handle == nullptr) return "no linked connection";
    const std::string position = position_text(tz9_sdk_get_position(handle));
    tz9_sdk_disconnect(handle);
    return position;
}

bool own_service() { return tz9_sdk_scan_service_start() == 0 && wait_until(tz9_scan_coordinator_serving); }

// A client of another process's service: started, and the other owner answers.
bool join_service_as_client() { return tz9_sdk_scan_service_start() == 0 && !tz9_scan_coordinator_serving(); }

HubBox hub_box(const std::string& id, const std::string& mac_text, int interface) {
    HubBox box;
    box.id = id;
    box.interface = interface;
    box.box.box_mac = mac_text;
    box.box.box_id = "2101" + mac_text;
    return box;
}

struct RolesHub {
    explicit RolesHub(const char* ip = "127.0.97.1") : hub(k_hub_name, 0, ip) {
        hub.add_box(hub_box(k_box_id, "C0FFEE000001", 2));
        hub.start_announcing(100);
    }
    ~RolesHub() { hub.stop_announcing(); }
    HubSimulator hub;
};

// A box of the roles hub that the hub drops while this process owns the service.
struct DroppedBox {
    const char* id;
    const char* mac_text;
    Tz9Mac mac;
    const char* hub_ip;
    const char* next_owner;  // the child that takes the service over
    bool leased_elsewhere;
};
const DroppedBox k_dropped_free = {"roles-gone-free", "C0FFEE000002", 0xC0FFEE000002ull, "127.0.97.2",
                                   "ScanRolesChild.DISABLED_NextOwnerAfterADropFree", false};
const DroppedBox k_dropped_held = {"roles-gone-held", "C0FFEE000003", 0xC0FFEE000003ull, "127.0.97.3",
                                   "ScanRolesChild.DISABLED_NextOwnerAfterADropHeld", true};

// Takes the service over and hears the hub's list before anyone asks; when released,
// says whether the requests it served meanwhile opened, probed or listed the box the
// hub had dropped before.
void next_owner_after_a_drop(const DroppedBox& dropped) {
    tz9test::use_private_scan_service();
    tz9test::LogCapture log;
    PortInfoAb live;
    if (!own_service()) tz9test::child_say("failed");
    tz9_sdk_enum_device();  // the owner starts its hub discovery when it serves a request
    if (!wait_until([&] { return get_discovered_net_port(std::string("netPort_") + k_box_id, live); }))
        tz9test::child_say("failed");
    tz9test::child_say("owner");
    tz9test::child_wait_for_parent();
    const std::string port = std::string("netPort_") + dropped.id;
    tz9test::child_say("opened:" + std::to_string(log.count("network open: port=" + port + " ")) +
                       ",warned:" + std::to_string(log.count("try warning " + port)) +
                       ",listed:" + std::to_string(listed_mac(dropped.mac)));
    tz9_sdk_scan_service_stop();
}

// ---- the state of the hub at the hand-over, as one table

// One row: what holds when this process gives the service up. Each row has its own
// hub (address and name) and boxes, so the rows never meet in this process's registry.
struct HandOver {
    bool link_closed;  // the hub went away: no announcements, its list link closed
    bool held;         // this process holds a connection to the live box
    bool left_out;     // the hub's last list left a second box out
    bool back_before;  // a closed hub announces again before the hand-over (else after)
};
const HandOver k_hand_overs[] = {
    {false, true, false, false}, {false, false, true, false}, {true, true, false, false},
    {true, false, false, false}, {true, true, true, true},   {true, true, true, false},
    {true, false, true, true},
};
const char k_row_variable[] = "TZ9_TEST_ROLES_ROW";

std::string row_text(int row, const char* what) { return "table" + std::to_string(row) + "-" + what; }
std::string row_hub(int row) { return row_text(row, "hub"); }
std::string live_port(int row) { return "netPort_" + row_text(row, "live"); }
std::string gone_port(int row) { return "netPort_" + row_text(row, "gone"); }
std::string live_mac_text(int row) { return "C0FFEE01000" + std::to_string(row); }
std::string gone_mac_text(int row) { return "C0FFEE02000" + std::to_string(row); }
Tz9Mac mac_of(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 16); }
// The live box sits on interface 2: slot 3.
std::string row_position(int row) {
    char text[64];
    std::snprintf(text, sizeof text, "3:%016" PRIx64 ":", static_cast<uint64_t>(mac_of(live_mac_text(row))));
    return text + row_hub(row);
}

bool net_port_listed(const std::string& port) {
    for (const PortInfoAb& info : ListSerialPort::net_ports())
        if (info.port == port) return true;
    return false;
}

// What a process knows once it enumerated: whether the enumeration lists each box,
// whether its own port list holds each port, and where a connection made now finds
// the live box.
std::string known_prefix(int row) {
    const bool live = found(mac_of(live_mac_text(row)));
    return "listed:" + std::to_string(live) + std::to_string(listed_mac(mac_of(gone_mac_text(row)))) +
           ",ports:" + std::to_string(net_port_listed(live_port(row))) +
           std::to_string(net_port_listed(gone_port(row)));
}
std::string expected_known(int row) { return "listed:10,ports:10,position:" + row_position(row); }

int current_row() {
    const char* row = std::getenv(k_row_variable);
    return row != nullptr ? std::atoi(row) : -1;
}

std::string known(int row) { return known_prefix(row) + ",position:" + connection_position(mac_of(live_mac_text(row))); }

// Takes the service over once the test's process gave it up, links the hub when it
// announces and hears the live box; when released, says what it knows.
TEST(ScanRolesChild, DISABLED_TableNextOwner) {
    tz9test::use_private_scan_service();
    const int row = current_row();
    PortInfoAb live;
    if (!own_service()) tz9test::child_say("failed");
    tz9test::child_say("serving");
    tz9_sdk_enum_device();  // the owner starts its hub discovery when it serves a request
    if (!wait_until([&] { return get_discovered_net_port(live_port(row), live); })) tz9test::child_say("failed");
    tz9test::child_say("owner");
    tz9test::child_wait_for_parent();
    tz9test::child_say(known(row));
    tz9_sdk_scan_service_stop();
}

// Never owns the service: asks the owner and says what it knows.
TEST(ScanRolesChild, DISABLED_TableNeverOwner) {
    tz9test::use_private_scan_service();
    if (!join_service_as_client()) tz9test::child_say("failed");
    tz9test::child_say(known(current_row()));
    tz9_sdk_scan_service_stop();
}

// ---- child-process roles (run only as children)

// Takes the service over once the test's process gave it up; when released, reads
// the box's position through a connection of its own as the owner.
TEST(ScanRolesChild, DISABLED_NextOwner) {
    tz9test::use_private_scan_service();
    tz9test::child_say(own_service() ? "owner" : "failed");
    tz9test::child_wait_for_parent();
    tz9test::child_say("position:" + connection_position());
    tz9_sdk_scan_service_stop();
}

// Never owns the service: asks the owner and reads the box's position.
TEST(ScanRolesChild, DISABLED_NeverOwner) {
    tz9test::use_private_scan_service();
    if (!join_service_as_client()) tz9test::child_say("failed");
    tz9test::child_say("position:" + connection_position());
    tz9_sdk_scan_service_stop();
}

TEST(ScanRolesChild, DISABLED_NextOwnerAfterADropFree) { next_owner_after_a_drop(k_dropped_free); }
TEST(ScanRolesChild, DISABLED_NextOwnerAfterADropHeld) { next_owner_after_a_drop(k_dropped_held); }

// ---- tests

class ScanRoles : public ::testing::Test {
protected:
    void SetUp() override { tz9test::use_private_scan_service(); }
    void TearDown() override { tz9_sdk_scan_service_stop(); }
};

TEST_F(ScanRoles, FormerNeverAndNextOwnerReadTheSamePositionOfALiveNetworkBox) {
    RolesHub hub;
    // This process owns the service, learns the box from its own hub discovery, and
    // gives the service up.
    ASSERT_TRUE(own_service());
    ASSERT_TRUE(found(k_mac));
    tz9_sdk_scan_service_stop();

    ChildProcess next_owner("ScanRolesChild.DISABLED_NextOwner");
    ASSERT_TRUE(next_owner.wait_for("owner")) << next_owner.output();

    // The former owner, now a client of the next one.
    ASSERT_TRUE(join_service_as_client());
    EXPECT_EQ(connection_position(), k_position) << "former owner";

    ChildProcess never_owner("ScanRolesChild.DISABLED_NeverOwner");
    EXPECT_TRUE(never_owner.wait_for(std::string("position:") + k_position)) << "never owner\n"
                                                                              << never_owner.output();
    never_owner.wait();

    next_owner.release();
    EXPECT_TRUE(next_owner.wait_for(std::string("position:") + k_position)) << "next owner\n" << next_owner.output();
}

// A connection made while its process owned the service keeps the box's position when
// the process gives the service up, and after its link to the box is made anew
// through the next owner.
TEST_F(ScanRoles, AConnectionKeepsItsPositionWhenItsProcessGivesTheServiceUp) {
    RolesHub hub;
    ASSERT_TRUE(own_service());
    box_links = 0;
    Tz9Handle* handle = connect_linked();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(position_text(tz9_sdk_get_position(handle)), k_position) << "owner, connected";

    tz9_sdk_scan_service_stop();
    ChildProcess next_owner("ScanRolesChild.DISABLED_NextOwner");
    ASSERT_TRUE(next_owner.wait_for("owner")) << next_owner.output();
    EXPECT_EQ(position_text(tz9_sdk_get_position(handle)), k_position) << "former owner, connected";

    // The box moves to a new endpoint: the connection loses its link and opens the
    // port again through the next owner.
    const int links_before = box_links.load();
    hub.hub.move_box(k_box_id);
    ASSERT_TRUE(wait_until([&] { return box_links.load() > links_before; }));
    ASSERT_TRUE(wait_until([handle] { return tz9_sdk_get_record_conn_state(handle); }));
    EXPECT_EQ(position_text(tz9_sdk_get_position(handle)), k_position) << "former owner, reconnected";
    tz9_sdk_disconnect(handle);

    next_owner.release();
    EXPECT_TRUE(next_owner.wait_for(std::string("position:") + k_position)) << "next owner\n" << next_owner.output();
}

// A box its hub dropped while this process owned the service stays gone when the
// service changes hands: the next owner, which hears the hub list without it, neither
// opens nor probes nor lists it, although this process (now a client) still sends
// what it learnt of the box with every request; also while its port is leased
// elsewhere.
TEST_F(ScanRoles, ABoxDroppedBeforeTheServiceChangedHandsStaysGoneForTheNextOwner) {
    for (const DroppedBox& dropped : {k_dropped_free, k_dropped_held}) {
        SCOPED_TRACE(dropped.id);
        RolesHub hub(dropped.hub_ip);
        hub.hub.add_box(hub_box(dropped.id, dropped.mac_text, 0));
        ASSERT_TRUE(own_service());
        ASSERT_TRUE(found(k_mac) && found(dropped.mac));
        const std::string port = std::string("netPort_") + dropped.id;
        std::unique_ptr<Tz9PortLease> lease;
        if (dropped.leased_elsewhere) {
            lease.reset(new Tz9PortLease(port, true));
            ASSERT_TRUE(lease->acquired());
        }
        hub.hub.remove_box(dropped.id);
        PortInfoAb live;
        ASSERT_TRUE(wait_until([&] { return !get_discovered_net_port(port, live); }));
        tz9_sdk_scan_service_stop();

        ChildProcess next_owner(dropped.next_owner);
        ASSERT_TRUE(next_owner.wait_for("owner")) << next_owner.output();
        ASSERT_TRUE(join_service_as_client());
        ASSERT_TRUE(found(k_mac));
        for (int enumeration = 0; enumeration < 3; ++enumeration)
            EXPECT_FALSE(listed_mac(dropped.mac)) << "enumeration " << enumeration;
        next_owner.release();
        EXPECT_TRUE(next_owner.wait_for("opened:0,warned:0,listed:0")) << next_owner.output();
        next_owner.wait();
        tz9_sdk_scan_service_stop();
    }
}


// Whatever state the hub was in when the service changed hands, the process that gave
// it up, one that never owned it and the one that took it over know the same of the
// hub's boxes: the live box listed, in their port lists and found at its position, by
// a connection held through the hand-over and after its link was made anew, or by a
// new one; a box the hub's last list left out nowhere.
TEST_F(ScanRoles, WhatEachRoleKnowsDoesNotDependOnTheHubsStateAtTheHandOver) {
    int row = 0;
    for (const HandOver& h : k_hand_overs) {
        ++row;
        SCOPED_TRACE("row " + std::to_string(row) + ": list link " + (h.link_closed ? "closed" : "open") +
                     (h.held ? ", box held" : ", box free") + (h.left_out ? ", a box left out" : "") +
                     (h.link_closed ? (h.back_before ? ", hub back before" : ", hub back after") : ""));
        const std::string row_value = std::to_string(row);
        // The children find their row here; putenv keeps this buffer (glibc) or copies it.
        static char row_assignment[64];
        std::snprintf(row_assignment, sizeof row_assignment, "%s=%d", k_row_variable, row);
        ASSERT_EQ(putenv(row_assignment), 0);
        HubSimulator hub(row_hub(row), 0, "127.0.98." + row_value);
        hub.add_box(hub_box(row_text(row, "live"), live_mac_text(row), 2));
        if (h.left_out) hub.add_box(hub_box(row_text(row, "gone"), gone_mac_text(row), 0));
        hub.start_announcing(100);
        PortInfoAb info;

        ASSERT_TRUE(own_service());
        ASSERT_TRUE(found(mac_of(live_mac_text(row))));
        if (h.left_out) {
            ASSERT_TRUE(found(mac_of(gone_mac_text(row))));
        }
        Tz9Handle* handle = nullptr;
        if (h.held) {
            handle = connect_linked(mac_of(live_mac_text(row)));
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(position_text(tz9_sdk_get_position(handle)), row_position(row)) << "owner, connected";
        }
        if (h.left_out) {
            hub.remove_box(row_text(row, "gone"));
            ASSERT_TRUE(wait_until([&] { return !get_discovered_net_port(gone_port(row), info); }));
        }
        if (h.link_closed) {
            hub.go_away();
            ASSERT_TRUE(wait_until([&] { return !get_discovered_net_port(live_port(row), info); }));
            if (h.back_before) {
                hub.come_back(100);
                ASSERT_TRUE(wait_until([&] { return get_discovered_net_port(live_port(row), info); }));
            }
        }
        tz9_sdk_scan_service_stop();

        ChildProcess next_owner("ScanRolesChild.DISABLED_TableNextOwner");
        ASSERT_TRUE(next_owner.wait_for("serving")) << next_owner.output();
        if (h.link_closed && !h.back_before) hub.come_back(100);
        ASSERT_TRUE(next_owner.wait_for("owner")) << next_owner.output();

        // The former owner, now a client of the next one; the box's link is made anew
        // through the next owner.
        ASSERT_TRUE(join_service_as_client());
        const std::string former = known_prefix(row);
        if (h.held) {
            EXPECT_EQ(position_text(tz9_sdk_get_position(handle)), row_position(row)) << "former owner, connected";
            const int links_before = box_links.load();
            hub.move_box(row_text(row, "live"));
            EXPECT_TRUE(wait_until([&] { return box_links.load() > links_before; }));
            EXPECT_TRUE(wait_until([handle] { return tz9_sdk_get_record_conn_state(handle); }));
            EXPECT_EQ(former + ",position:" + position_text(tz9_sdk_get_position(handle)), expected_known(row))
                << "former owner, reconnected";
            tz9_sdk_disconnect(handle);
        } else {
            hub.move_box(row_text(row, "live"));
            ASSERT_TRUE(hub.flush());
            EXPECT_EQ(former + ",position:" + connection_position(mac_of(live_mac_text(row))), expected_known(row))
                << "former owner";
        }

        ChildProcess never_owner("ScanRolesChild.DISABLED_TableNeverOwner");
        EXPECT_TRUE(never_owner.wait_for(expected_known(row))) << "never owner\n" << never_owner.output();
        never_owner.wait();

        next_owner.release();
        EXPECT_TRUE(next_owner.wait_for(expected_known(row))) << "next owner\n" << next_owner.output();
        next_owner.wait();
        tz9_sdk_scan_service_stop();
    }
}

}  // namespace
