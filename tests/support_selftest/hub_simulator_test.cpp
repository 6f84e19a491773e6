/*
 * Exercises the hub simulator as the library sees it: a client reads the device list from the list
 * port, up to the CR LF NUL terminator, and then connects to a box's own port taken from that
 * list. Removing a box pushes a whole new list on the link already open, and raw bytes sent
 * afterwards follow it there. Between go_away and come_back the list port sends no list to any
 * link.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/sim/hub_simulator.h"
#include "support/tz9_wait.h"

using namespace tz9test;

namespace {
// The length argument keeps the trailing NUL, which a plain literal would cut off.
const std::string k_terminator("\r\n\0", 3);

// Finds the first "port" after the box's id; 7 skips the text "port": itself, so in
// ...,"port":5123,... stoi reads 5123 and stops at the comma.
uint16_t endpoint_of(const std::string& list, const std::string& id) {
    size_t at = list.find("\"id\":\"" + id + "\"");
    size_t port = list.find("\"port\":", at);
    return static_cast<uint16_t>(std::stoi(list.substr(port + 7)));
}
}  // namespace

TEST(HubSimulator, ListsItsBoxesAndServesEachOnItsOwnEndpoint) {
    HubSimulator hub("hub-a", 1);  // announcements go nowhere: this test reads the link only
    HubBox box;
    box.id = "dev7";
    box.interface = 3;
    box.box.box_mac = "0A0B0C0D0E0F";
    hub.add_box(box);
    EXPECT_EQ(hub.announcement().substr(0, 13), "BEXOTZ9USBHUB");
    EXPECT_EQ(hub.announcement().substr(hub.announcement().size() - 3), k_terminator);

    TestTcpClient library(hub.list_port());
    ASSERT_TRUE(library.connected());
    std::string list = library.receive_until(k_terminator, k_generous_ms);
    ASSERT_NE(list.find(k_terminator), std::string::npos) << list;
    // rfind at position 0 holds only if the list begins with this text.
    EXPECT_EQ(list.rfind("{\"devices\":[{\"id\":\"dev7\",\"ip\":\"127.0.0.1\"", 0), 0u) << list;
    EXPECT_NE(list.find("\"vid\":12346,\"pid\":16385,\"interface\":3,\"conn\":1"), std::string::npos) << list;

    TestTcpClient device(endpoint_of(list, "dev7"));
    device.send("AT+box_info?\r\n");
    EXPECT_NE(device.receive_until("}\r\n", k_generous_ms).find("\"boxMac\":\"0A0B0C0D0E0F\""), std::string::npos);

    // A change sends a whole new list; raw bytes follow it on the same link.
    hub.remove_box("dev7");
    hub.send_raw("not json" + k_terminator);
    std::string next = library.receive_until("not json" + k_terminator, k_generous_ms);
    // Comparing the whole reply shows that the new list and then the raw bytes arrive, with
    // nothing else in between.
    EXPECT_EQ(next, "{\"devices\":[]}" + k_terminator + "not json" + k_terminator);
}

// Away, the hub closes the open link and every new one before any list; back, a new
// link gets the list again.
TEST(HubSimulator, AHubThatWentAwayClosesEveryLinkUntilItComesBack) {
    HubSimulator hub("hub-b", 1);
    HubBox box;
    box.id = "dev8";
    hub.add_box(box);
    TestTcpClient before(hub.list_port());
    ASSERT_NE(before.receive_until(k_terminator, k_generous_ms).find("\"dev8\""), std::string::npos);

    hub.go_away();
    // An empty read means no list arrived before the limit ran out.
    EXPECT_EQ(before.receive_until(k_terminator, k_generous_ms), "");
    for (int link = 0; link < 3; ++link) {
        TestTcpClient late(hub.list_port());
        EXPECT_EQ(late.receive_until(k_terminator, k_generous_ms), "") << "link " << link;
    }

    hub.come_back();
    TestTcpClient after(hub.list_port());
    EXPECT_NE(after.receive_until(k_terminator, k_generous_ms).find("\"dev8\""), std::string::npos);
}
