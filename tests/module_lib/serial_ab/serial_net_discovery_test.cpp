// Hub discovery against simulated hubs on the loopback interface: the listener on the
// discovery port (the test process's own, see support/sim/discovery_port.h), hub links
// and their device lists, link closes, stop and restart, and the data consumers'
// registrations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "my_socket/src/sock_plat.h"
#include "serial_ab/msg_pipe.h"
#include "serial_ab/serial_net.h"
#include "support/log_capture.h"
#include "support/sim/discovery_port.h"
#include "support/sim/hub_simulator.h"
#include "support/tcp_pair.h"
#include "support/tz9_child_process.h"
#include "support/tz9_wait.h"
#include "tap_receiver.h"
#include "tz9_scan_owner_flag.h"

using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::TapReceiver;
using tz9test::wait_until;

namespace {

// Every datagram in this file goes to this port, the process's own listener, never to the fixed
// discovery port.
uint16_t discovery_port() { return tz9test::private_discovery_port(); }
// The length 3 is needed because the plain C-string constructor would stop at the NUL and leave
// only CR LF.
const std::string k_end("\r\n\0", 3);
const std::string k_ack = std::string("BEXOTZ9SDKSOCK") + '\0' + k_end;

std::string registration(uint16_t port) {
    return "BEXOTZ9SDKSOCK{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port) + "}" + k_end;
}

// Builds a hub datagram naming the ip and TCP port the listener should connect to, and the hub_id
// that names the hub.
std::string announcement(const std::string& ip, int port, const std::string& hub_id) {
    return "BEXOTZ9USBHUB{\"ip\":\"" + ip + "\",\"port\":" + std::to_string(port) + ",\"hub_id\":\"" + hub_id +
           "\"}" + k_end;
}

// One device element as a hub lists it.
std::string device(const std::string& id, int port, int interface = 0, int conn = 1) {
    // vid and pid are fixed. The tests read slot_id as interface + 1: interface 3 gives slot 4 and
    // interface 5 gives slot 6.
    return "{\"id\":\"" + id + "\",\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"vid\":12346,\"pid\":16385,\"interface\":" + std::to_string(interface) +
           ",\"conn\":" + std::to_string(conn) + "}";
}

std::string list(const std::vector<std::string>& devices) {
    std::string json = "{\"devices\":[";
    for (size_t i = 0; i < devices.size(); ++i) json += (i ? "," : "") + devices[i];
    return json + "]}" + k_end;
}

// out is written only when the port is found, so on a miss the caller's value stays as it was.
bool live(const std::string& port, PortInfoAb* out = nullptr) {
    PortInfoAb info;
    bool found = get_discovered_net_port(port, info);
    if (found && out) *out = info;
    return found;
}

// Looks only in the listing of the named hub, so a port held by another hub counts as not listed.
bool listed(const std::string& port, const std::string& hub) {
    for (const PortInfoAb& p : ListSerialPort::net_ports(hub))
        if (p.port == port) return true;
    return false;
}

std::vector<std::string> hubs() { return ListSerialPort::net_hubs(); }

// Used by the parent in DiscoveryExit: the child reports "linked" only after the datagram reaches
// its listener and the hub links.
void announce_to_child(const HubSimulator& hub) { tz9test::send_udp_datagram(discovery_port(), hub.announcement()); }

// The next datagram of receiver with its source port (network byte order).
std::string next_from(TapReceiver& receiver, uint16_t* port_net) {
    if (MySocket::wait_readable(receiver.udp.get_handle(), 10000) != 1) return "<none>";
    sockaddr_in* from = MySocket::plat::sock_plat_addr_new();
    uint8_t buf[2048];
    int n = receiver.udp.recvfrom(buf, sizeof buf, from);
    uint32_t ip_net = 0;
    MySocket::plat::sock_plat_addr_read(from, &ip_net, port_net);
    MySocket::plat::sock_plat_addr_free(from);
    return n < 0 ? "<error>" : std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Registers again and again until the listener acknowledges: datagrams sent before
// it binds are lost.
bool registration_answered() {
    // A fresh consumer per call. Each try sends one registration and gives its answer 100 ms.
    TapReceiver consumer;
    return wait_until([&] {
        tz9test::send_udp_datagram(discovery_port(), registration(consumer.port));
        return consumer.next(100) == k_ack;
    });
}

// Puts the high byte first in memory, so the result is big-endian on any host: 0x1234 becomes the
// bytes 0x12, 0x34.
uint16_t to_net16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t r;
    std::memcpy(&r, b, sizeof r);
    return r;
}

// Each test begins with the owner flag set and the listener already answering. TearDown stops
// discovery before it clears the flag, the reverse of SetUp.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        tz9_scan_service_owner_thread_set(true);
        start_and_wait();
    }
    void TearDown() override {
        stop_tz9_discovery();
        tz9_scan_service_owner_thread_set(false);
    }

    static void start_and_wait() {
        start_tz9_discovery();
        ASSERT_TRUE(registration_answered()) << "the discovery listener never answered";
    }

    // A registration and its acknowledgement: once it is back, the one discovery thread
    // has handled every datagram sent before it.
    static bool sync() {
        TapReceiver consumer;
        tz9test::send_udp_datagram(discovery_port(), registration(consumer.port));
        // Sent once and not repeated, so it assumes the listener is already bound.
        return consumer.next() == k_ack;
    }

    static void announce(const HubSimulator& hub) { tz9test::send_udp_datagram(discovery_port(), hub.announcement()); }

    // Sends datagram again and again, as a real hub does, until done() holds: a connect
    // that a busy machine lets time out is tried again at the next one.
    static bool announce_until(const std::string& datagram, const std::function<bool()>& done) {
        // The outer wait repeats the send. The inner one gives done 500 ms after each datagram
        // before the next is sent.
        return wait_until([&] {
            tz9test::send_udp_datagram(discovery_port(), datagram);
            return wait_until(done, 500);
        });
    }

    // Announces hub until its link is open, then waits until its first list is sent.
    static bool link(HubSimulator& hub, size_t hubs_then) {
        return announce_until(hub.announcement(), [&] { return hubs().size() == hubs_then && hub.linked(); }) &&
               hub.flush() && sync();
    }

    // The capture lives as long as the fixture, so its counts include lines logged during SetUp.
    tz9test::LogCapture log;
};

}  // namespace

// Further announcements from an already linked hub open no second connection: "TcpConn new" is
// logged once.
TEST_F(DiscoveryTest, AHubDatagramOpensOneLinkNamedByHubId) {
    HubSimulator hub("hub-one");
    ASSERT_TRUE(link(hub, 1));
    EXPECT_EQ(hubs(), std::vector<std::string>{"hub-one"});
    for (int i = 0; i < 3; ++i) announce(hub);
    ASSERT_TRUE(sync());
    EXPECT_EQ(hubs(), std::vector<std::string>{"hub-one"});
    EXPECT_EQ(log.count("TcpConn new"), 1);
}

TEST_F(DiscoveryTest, AHubIsNamedByItsIpWhenHubIdIsTooLong) {
    struct Case {
        std::string hub_id;
        std::string name;
    };
    for (const Case& c : {Case{"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"}, Case{"abcdefghijklmnopqrstu", "127.0.0.1"},
                          Case{"", ""}}) {
        {
            HubSimulator hub(c.hub_id);
            ASSERT_TRUE(link(hub, 1)) << c.hub_id;
            EXPECT_EQ(hubs(), std::vector<std::string>{c.name});
        }
        ASSERT_TRUE(wait_until([] { return hubs().empty(); })) << c.hub_id;
    }
}

TEST_F(DiscoveryTest, RefusedDatagramsOpenNoLinkAndThePortCountsByItsLow16Bits) {
    HubSimulator hub("hub-r");
    const int port = hub.list_port();
    const std::string good = announcement("127.0.0.1", port, "hub-r");
    // substr(13) skips "BEXOTZ9USBHUB", which is 13 characters. The 65536 case has 0 as its low 16
    // bits, and the case without "ip" names no address.
    const std::vector<std::string> refused = {
        good.substr(0, good.size() - 1),                    // CR LF without the NUL
        "BEXOTZ9UsbHub" + good.substr(13),                  // prefix in another case
        good.substr(0, 30) + k_end,                         // JSON cut short
        "BEXOTZ9USBHUB{\"ip\":\"127.0.0.1\",\"port\":65536}" + k_end,
        "BEXOTZ9USBHUB{\"port\":" + std::to_string(port) + "}" + k_end,
        // longer than 1024 bytes
        "BEXOTZ9USBHUB{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port) + std::string(1100, ' ') + "}" + k_end,
    };
    for (const std::string& datagram : refused) tz9test::send_udp_datagram(discovery_port(), datagram);
    ASSERT_TRUE(sync());
    EXPECT_TRUE(hubs().empty());

    // The port counts by its low 16 bits: for example 40000 + 65536 = 105536 still links to 40000.
    // announce_until repeats the datagram in case a connect times out.
    ASSERT_TRUE(announce_until(announcement("127.0.0.1", port + 65536, "hub-r"),
                               [] { return hubs() == std::vector<std::string>{"hub-r"}; }));
}

// Address 0 names no peer, though it reaches this computer on Linux: a datagram naming
// it, as an empty address or as "0.0.0.0", opens no hub link to a local port and sends
// no acknowledgement there.
TEST_F(DiscoveryTest, ADatagramNamingAddressZeroReachesNoLocalPort) {
    // The listener would accept a TCP link opened to its port. The consumer would receive an
    // acknowledgement sent to its port.
    tz9test::Listener listener;
    TapReceiver consumer;
    // Each literal is copied into ip, so SCOPED_TRACE and the datagrams see a std::string.
    for (const std::string ip : {"", "0.0.0.0"}) {
        SCOPED_TRACE("\"" + ip + "\"");
        tz9test::send_udp_datagram(discovery_port(), announcement(ip, listener.port, "hub-zero"));
        tz9test::send_udp_datagram(discovery_port(), "BEXOTZ9SDKSOCK{\"ip\":\"" + ip + "\",\"port\":" +
                                                         std::to_string(consumer.port) + "}" + k_end);
        ASSERT_TRUE(sync());
        // A timeout of 0 polls without waiting; 0 means no connection is pending.
        EXPECT_EQ(MySocket::wait_readable(listener.server.get_handle(), 0), 0) << "a hub link arrived";
        EXPECT_EQ(consumer.next(0), "<none>");
        EXPECT_TRUE(hubs().empty());
    }
}

TEST_F(DiscoveryTest, ListsFillTheRegistryWithNamesDescriptionsAndHardwareIds) {
    HubSimulator hub("hub-l");
    HubBox box;
    box.id = "box-l1";
    // 255 and 4096 come back in hex in the hardware id ("ff", "1000"), and interface 3 gives
    // slot_id 4.
    box.vid = 255;
    box.pid = 4096;
    box.interface = 3;
    hub.add_box(box);
    ASSERT_TRUE(link(hub, 1));
    PortInfoAb info;
    ASSERT_TRUE(wait_until([&] { return live("netPort_box-l1", &info); }));
    EXPECT_EQ(info.description, "netPort_" + hub.runner("box-l1").link().name());
    EXPECT_EQ(info.hardware_id, "VID_ff&PID_1000_box-l1");
    EXPECT_EQ(info.slot_id, 4);
    EXPECT_EQ(info.hub_name, "hub-l");
    EXPECT_TRUE(listed("netPort_box-l1", "hub-l"));
    bool in_hub_listing = false;
    for (const PortInfoAb& p : ListSerialPort::list_ports("hub-l")) in_hub_listing |= p.port == "netPort_box-l1";
    EXPECT_TRUE(in_hub_listing);

    // A device without "conn" is stored but neither listed nor live.
    hub.send_raw(list({"{\"id\":\"l2\",\"ip\":\"127.0.0.1\",\"port\":4000,\"vid\":1,\"pid\":1}",
                       device("l3", 4001)}));
    ASSERT_TRUE(wait_until([] { return live("netPort_l3"); }));
    EXPECT_FALSE(live("netPort_l2"));
    EXPECT_FALSE(listed("netPort_l2", "hub-l"));
    EXPECT_FALSE(live("netPort_box-l1"));  // the later list left it out
}

// After its absence x2 comes back with a new port 4992, interface 5 and conn 2. Everything is
// taken from the new element: the description gives 4992, not the old 4002, and slot_id is 6.
TEST_F(DiscoveryTest, ALeftOutDeviceTurnsAbsentAndComesBackWhole) {
    HubSimulator hub("hub-b");
    ASSERT_TRUE(link(hub, 1));
    hub.send_raw(list({device("x1", 4001), device("x2", 4002, 0)}));
    ASSERT_TRUE(wait_until([] { return live("netPort_x2"); }));
    hub.send_raw(list({device("x1", 4001)}));
    ASSERT_TRUE(wait_until([] { return !live("netPort_x2"); }));
    EXPECT_FALSE(listed("netPort_x2", "hub-b"));
    EXPECT_TRUE(live("netPort_x1"));

    hub.send_raw(list({device("x1", 4001), device("x2", 4992, 5, 2)}));
    PortInfoAb info;
    ASSERT_TRUE(wait_until([&] { return live("netPort_x2", &info); }));
    EXPECT_EQ(info.description, "netPort_127.0.0.1:4992");
    EXPECT_EQ(info.slot_id, 6);
    EXPECT_EQ(info.hub_name, "hub-b");
}

TEST_F(DiscoveryTest, TheLaterOfTwoHubsListingOneIdKeepsIt) {
    // The distinct loopback addresses keep the two simulated hubs from being taken for one.
    HubSimulator hub_a("hub-a", discovery_port(), "127.0.0.1");
    HubSimulator hub_b("hub-b", discovery_port(), "127.0.0.2");
    ASSERT_TRUE(link(hub_a, 1));
    ASSERT_TRUE(link(hub_b, 2));
    hub_a.send_raw(list({device("shared", 4001), device("a1", 4002)}));
    ASSERT_TRUE(wait_until([] { return live("netPort_a1"); }));
    hub_b.send_raw(list({device("shared", 4101)}));
    PortInfoAb info;
    ASSERT_TRUE(wait_until([&] { return live("netPort_shared", &info) && info.hub_name == "hub-b"; }));
    EXPECT_EQ(info.description, "netPort_127.0.0.1:4101");

    // hub-a's next list and its close leave the entry to hub-b.
    hub_a.send_raw(list({device("a1", 4002), device("a-mark", 4003)}));
    ASSERT_TRUE(wait_until([] { return live("netPort_a-mark"); }));
    EXPECT_TRUE(live("netPort_shared"));
    hub_a.drop_link();
    // Waiting for both conditions shows that the close removed hub-a's own entries and hub-a
    // itself.
    ASSERT_TRUE(wait_until([] { return !live("netPort_a1") && hubs().size() == 1; }));
    ASSERT_TRUE(live("netPort_shared", &info));
    EXPECT_EQ(info.hub_name, "hub-b");
    EXPECT_EQ(hubs(), std::vector<std::string>{"hub-b"});
}

TEST_F(DiscoveryTest, AClosedHubLinkMarksItsEntriesAbsentWithTheCloseLine) {
    HubSimulator hub("hub-c");
    HubBox box;
    box.id = "box-c1";
    hub.add_box(box);
    ASSERT_TRUE(link(hub, 1));
    ASSERT_TRUE(wait_until([] { return live("netPort_box-c1"); }));
    hub.drop_link();
    // The close marks the entries absent before it forgets the hub: wait for both.
    ASSERT_TRUE(wait_until([] { return !live("netPort_box-c1") && hubs().empty(); }));
    EXPECT_FALSE(listed("netPort_box-c1", "hub-c"));
    std::vector<std::string> lines = log.matching("remote adv tcp close");
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = " operator(): remote adv tcp close, mark tcp status = -1, 127.0.0.1\n\n";
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    EXPECT_EQ(lines[0][0], '(');

    // The hub's next datagram opens a new link and its list brings the device back.
    EXPECT_TRUE(announce_until(hub.announcement(), [] { return live("netPort_box-c1"); }));
}

TEST_F(DiscoveryTest, StoppingClosesEveryHubLinkAndAStartLinksThemAgain) {
    HubSimulator hub_a("hub-sa", discovery_port(), "127.0.0.1");
    HubSimulator hub_b("hub-sb", discovery_port(), "127.0.0.2");
    HubBox box;
    box.id = "box-sa";
    hub_a.add_box(box);
    box.id = "box-sb";
    hub_b.add_box(box);
    ASSERT_TRUE(link(hub_a, 1));
    ASSERT_TRUE(link(hub_b, 2));
    ASSERT_TRUE(wait_until([] { return live("netPort_box-sa") && live("netPort_box-sb"); }));

    // No wait follows: the stop has already closed both links (two close lines) and emptied the
    // registry by the time it returns.
    stop_tz9_discovery();
    EXPECT_FALSE(net_discovery_running());
    EXPECT_EQ(log.count("remote adv tcp close"), 2);
    EXPECT_FALSE(live("netPort_box-sa"));
    EXPECT_FALSE(live("netPort_box-sb"));
    EXPECT_TRUE(ListSerialPort::net_ports("hub-sa").empty());
    EXPECT_TRUE(ListSerialPort::net_ports("hub-sb").empty());
    EXPECT_TRUE(hubs().empty());

    // Asserts that the restarted listener answers before either hub announces again.
    start_and_wait();
    EXPECT_TRUE(announce_until(hub_a.announcement(), [] { return live("netPort_box-sa"); }));
    EXPECT_TRUE(announce_until(hub_b.announcement(), [] { return live("netPort_box-sb"); }));
}

TEST_F(DiscoveryTest, AListSplitOverSegmentsDoesNotHoldTheThread) {
    HubSimulator hub("hub-s");
    ASSERT_TRUE(link(hub, 1));
    const std::string message = list({device("sp1", 4001)});
    // 25 bytes end inside the JSON, so nothing can be applied yet.
    hub.send_raw(message.substr(0, 25));
    ASSERT_TRUE(hub.flush());
    // The thread still answers datagrams while the rest of the message is missing.
    ASSERT_TRUE(sync());
    EXPECT_FALSE(live("netPort_sp1"));
    // substr(25, size - 26) covers bytes 25 through size - 2, holding back only the last byte, the
    // NUL of k_end.
    hub.send_raw(message.substr(25, message.size() - 26));
    ASSERT_TRUE(hub.flush());
    ASSERT_TRUE(sync());
    EXPECT_FALSE(live("netPort_sp1"));  // its final NUL is still missing
    hub.send_raw(message.substr(message.size() - 1));
    EXPECT_TRUE(wait_until([] { return live("netPort_sp1"); }));
}

TEST_F(DiscoveryTest, TwoMessagesInOneSegmentAreAppliedInOrder) {
    HubSimulator hub("hub-t");
    ASSERT_TRUE(link(hub, 1));
    // Clears earlier lines so that the count below starts after the link was opened.
    log.clear();
    hub.send_raw(list({device("t1", 4001, 0)}) + list({device("t1", 4001, 2), device("t2", 4002)}));
    ASSERT_TRUE(wait_until([] { return live("netPort_t2"); }));
    PortInfoAb info;
    ASSERT_TRUE(live("netPort_t1", &info));
    // Slot 3 comes from interface 2 of the second list, so the second message was applied after
    // the first.
    EXPECT_EQ(info.slot_id, 3);
    // Only the two lists sent here: the hub's empty list of the new link may be
    // logged after the clear.
    std::vector<std::string> messages = log.matching("listen_hub_task: {\"devices\":[{");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("\"interface\":0"), std::string::npos);
    EXPECT_NE(messages[1].find("\"t2\""), std::string::npos);
}

TEST_F(DiscoveryTest, AnOversizedMessageIsDroppedWithALogLineAndTheNextOneApplied) {
    HubSimulator hub("hub-o");
    ASSERT_TRUE(link(hub, 1));
    // 5000 bytes with no end go past the 4096-byte limit.
    hub.send_raw(std::string(5000, 'z'));
    ASSERT_TRUE(hub.flush());
    ASSERT_TRUE(sync());
    EXPECT_TRUE(wait_until([&] { return log.contains("hub list message over 4096 bytes without end, dropped"); }));
    // The 3000 bytes before k_end stay under the limit, so the oversize line is logged only once;
    // the list after it is still applied.
    hub.send_raw(std::string(3000, 'z') + k_end + list({device("o1", 4001)}));
    EXPECT_TRUE(wait_until([] { return live("netPort_o1"); }));
    EXPECT_EQ(log.count("hub list message over 4096 bytes"), 1);
}

TEST_F(DiscoveryTest, MalformedListsChangeNothingAndAnEmptyListEmpties) {
    HubSimulator hub("hub-m");
    ASSERT_TRUE(link(hub, 1));
    hub.send_raw(list({device("m1", 4001)}));
    ASSERT_TRUE(wait_until([] { return live("netPort_m1"); }));
    // Four bad messages: not JSON, "devices" not an array, a key in another case, and no "devices"
    // key. The last one's log line marks that all four were read.
    hub.send_raw("not json" + k_end + "{\"devices\":5}" + k_end + "{\"Devices\":[]}" + k_end + "{\"marker\":1}" +
                 k_end);
    ASSERT_TRUE(wait_until([&] { return log.contains("listen_hub_task: {\"marker\":1}"); }));
    EXPECT_TRUE(log.contains("listen_hub_task: not json\n\n"));
    // None of the four bad messages removed m1.
    EXPECT_TRUE(live("netPort_m1"));
    hub.send_raw(list({}));
    EXPECT_TRUE(wait_until([] { return !live("netPort_m1"); }));
    EXPECT_EQ(hubs(), std::vector<std::string>{"hub-m"});
}

TEST_F(DiscoveryTest, ARegistrationIsAcknowledgedFromTheTapSocketAndMovesTheDestination) {
    TapReceiver first;
    tz9test::send_udp_datagram(discovery_port(), registration(first.port));
    uint16_t ack_from = 0;
    EXPECT_EQ(next_from(first, &ack_from), k_ack);
    EXPECT_EQ(k_ack.size(), 18u);
    // The acknowledgement comes from a socket other than the one bound to the discovery port.
    EXPECT_NE(ack_from, to_net16(discovery_port()));

    // Data sent through the pipe reaches the consumer registered last, from the same source port
    // as the acknowledgement.
    MsgPIPE pipe;
    ASSERT_TRUE(pipe.notify("data-1"));
    uint16_t data_from = 0;
    EXPECT_EQ(next_from(first, &data_from), "data-1");
    EXPECT_EQ(data_from, ack_from);

    TapReceiver second;
    tz9test::send_udp_datagram(discovery_port(), registration(second.port));
    EXPECT_EQ(second.next(), k_ack);
    ASSERT_TRUE(pipe.notify("data-2"));
    EXPECT_EQ(second.next(), "data-2");
    // After the second registration the first consumer gets nothing within 200 ms: the destination
    // moved and was not copied.
    EXPECT_EQ(first.next(200), "<none>");
}

TEST(DiscoveryBind, ABusyPortIsTriedAgainUntilFreeAndAStopEndsTheTries) {
    // No fixture here, so discovery is not started beforehand and the port can be taken first.
    tz9test::LogCapture log;
    tz9_scan_service_owner_thread_set(true);
    std::unique_ptr<MySocket::MyUdp> holder(new MySocket::MyUdp());
    ASSERT_EQ(holder->bind("", discovery_port()), MySocket::e_error_normal);
    const std::string fail_line = "listen_hub_task: bind ip " + std::to_string(discovery_port()) + " fail\n";
    start_tz9_discovery();
    ASSERT_TRUE(wait_until([&] { return log.contains(fail_line); }));
    stop_tz9_discovery();  // ends the pause between tries
    EXPECT_FALSE(net_discovery_running());

    start_tz9_discovery();
    // Two fail lines after the restart show the tries began again.
    ASSERT_TRUE(wait_until([&] { return log.count(fail_line) >= 2; }));
    holder.reset();
    // The next try, about 5 s after the last, binds.
    EXPECT_TRUE(registration_answered());
    stop_tz9_discovery();
    tz9_scan_service_owner_thread_set(false);
}

// ---- a process that ends with discovery still running

TEST(DiscoveryChild, DISABLED_ExitWhileLinked) {
    tz9_scan_service_owner_thread_set(true);
    start_tz9_discovery();
    tz9test::child_say("started");
    // Waits for the hub the parent announces to this process.
    ASSERT_TRUE(wait_until([] { return !hubs().empty(); }));
    tz9test::child_say("linked");
    tz9test::child_wait_for_parent();
    // Returns without stopping: the process's exit stops the thread, whose link close
    // still logs.
}

TEST(DiscoveryExit, AProcessEndingWithHubsLinkedStopsDiscoveryCleanly) {
    HubSimulator hub("hub-exit");
    tz9test::ChildProcess child("DiscoveryChild.DISABLED_ExitWhileLinked");
    ASSERT_TRUE(child.wait_for("started"));
    // Announces again and again: datagrams sent before the child's listener binds are lost.
    ASSERT_TRUE(wait_until([&] {
        announce_to_child(hub);
        return child.wait_for("linked", 100);
    }));
    child.release();
    // An exit code of 0 means the child's exit with discovery still running ended without a
    // failure.
    EXPECT_EQ(child.wait(), 0);
}
