// The network-port registry and the wire formats of the discovery listener, without
// sockets: datagram and device-list parsing, message reassembly, the registry's rules.
#include "serial_ab/serial_net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial_ab/serial_net_wire.h"
#include "tz9_scan_owner_flag.h"

namespace {

const std::string k_end("\r\n\0", 3);

E_NetDatagram parse(const std::string& bytes, NetDatagram* out) {
    return net_datagram_parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

bool has_port(const std::vector<PortInfoAb>& ports, const std::string& name) {
    for (const PortInfoAb& p : ports)
        if (p.port == name) return true;
    return false;
}

PortInfoAb description(const std::string& port, const std::string& text) {
    PortInfoAb info;
    info.port = port;
    info.description = text;
    info.hardware_id = "VID_303a&PID_4001_x";
    info.hub_name = "far-hub";
    info.slot_id = 2;
    return info;
}

NetPort listed(const std::string& id, int conn, int slot = 1) {
    NetPort entry;
    entry.port_info.port = "netPort_" + id;
    entry.port_info.description = "netPort_127.0.0.1:4000";
    entry.port_info.hardware_id = "VID_303a&PID_4001_" + id;
    entry.port_info.slot_id = slot;
    entry.conn_status = conn;
    entry.ip = "127.0.0.1";
    entry.port = 4000;
    return entry;
}

}  // namespace

TEST(NetDatagramParse, HubAnnouncementsAndTheVariantsThatAreRefused) {
    struct Case {
        std::string bytes;
        E_NetDatagram kind;
        std::string ip;
        uint16_t port;
        std::string hub_name;
    };
    const std::string hub = "BEXOTZ9USBHUB";
    const std::vector<Case> cases = {
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":5000,\"hub_id\":\"hub-1\"}" + k_end, e_net_dgram_hub, "10.0.0.7", 5000,
         "hub-1"},
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":5000,\"hub_id\":\"abcdefghijklmnopqrst\"}" + k_end, e_net_dgram_hub,
         "10.0.0.7", 5000, "abcdefghijklmnopqrst"},
        // 21 characters, none, of another type, empty
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":5000,\"hub_id\":\"abcdefghijklmnopqrstu\"}" + k_end, e_net_dgram_hub,
         "10.0.0.7", 5000, "10.0.0.7"},
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":5000}" + k_end, e_net_dgram_hub, "10.0.0.7", 5000, "10.0.0.7"},
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":5000,\"hub_id\":7}" + k_end, e_net_dgram_hub, "10.0.0.7", 5000,
         "10.0.0.7"},
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":5000,\"hub_id\":\"\"}" + k_end, e_net_dgram_hub, "10.0.0.7", 5000, ""},
        // the port's low 16 bits count
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":65537}" + k_end, e_net_dgram_hub, "10.0.0.7", 1, "10.0.0.7"},
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":65536}" + k_end, e_net_dgram_other, "", 0, ""},
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":0}" + k_end, e_net_dgram_other, "", 0, ""},
        {hub + "{\"ip\":\"10.0.0.7\"}" + k_end, e_net_dgram_other, "", 0, ""},
        {hub + "{\"port\":5000}" + k_end, e_net_dgram_other, "", 0, ""},
        {hub + "{\"ip\":7,\"port\":5000}" + k_end, e_net_dgram_other, "", 0, ""},
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":5000" + k_end, e_net_dgram_other, "", 0, ""},
        {hub + "{\"ip\":\"10.0.0.7\",\"port\":5000}\r\n", e_net_dgram_other, "", 0, ""},
        {"BEXOTZ9usbHUB{\"ip\":\"10.0.0.7\",\"port\":5000}" + k_end, e_net_dgram_other, "", 0, ""},
        {hub + k_end, e_net_dgram_other, "", 0, ""},
        {hub.substr(0, 12) + k_end, e_net_dgram_other, "", 0, ""},
        {"", e_net_dgram_other, "", 0, ""},
        // consumer registrations
        {"BEXOTZ9SDKSOCK{\"ip\":\"127.0.0.1\",\"port\":6000}" + k_end, e_net_dgram_register, "127.0.0.1", 6000, ""},
        {"BEXOTZ9SDKSOCK{\"ip\":\"127.0.0.1\",\"port\":0}" + k_end, e_net_dgram_other, "", 0, ""},
        {"BEXOTZ9SDKSOCK{\"port\":6000}" + k_end, e_net_dgram_other, "", 0, ""},
        {"BEXOTZ9SDKSOCK{\"ip\":\"127.0.0.1\",\"port\":6000}\r\n", e_net_dgram_other, "", 0, ""},
    };
    for (const Case& c : cases) {
        NetDatagram out;
        ASSERT_EQ(parse(c.bytes, &out), c.kind) << c.bytes;
        if (c.kind == e_net_dgram_other) continue;
        EXPECT_EQ(out.ip, c.ip) << c.bytes;
        EXPECT_EQ(out.port, c.port) << c.bytes;
        EXPECT_EQ(out.hub_name, c.hub_name) << c.bytes;
    }
}

TEST(NetDatagramParse, ReadsOnlyTheGivenLength) {
    // The terminator is found by length, not by a NUL: a NUL inside the JSON text ends
    // what the parser sees, and a buffer with more bytes after the datagram is not read.
    std::string with_nul = "BEXOTZ9USBHUB{\"ip\":\"1.2.3.4\",\"port\":9}" + std::string(1, '\0') + "x" + k_end;
    NetDatagram out;
    EXPECT_EQ(parse(with_nul, &out), e_net_dgram_hub);
    EXPECT_EQ(out.ip, "1.2.3.4");

    std::string good = "BEXOTZ9USBHUB{\"ip\":\"1.2.3.4\",\"port\":9}" + k_end;
    std::string cut = good.substr(0, good.size() - 1);
    // A heap copy of exactly the cut length lets the sanitizer see any read past it.
    std::vector<uint8_t> exact(cut.begin(), cut.end());
    EXPECT_EQ(net_datagram_parse(exact.data(), exact.size(), &out), e_net_dgram_other);
    std::vector<uint8_t> json_cut(good.begin(), good.begin() + 20);
    json_cut.insert(json_cut.end(), k_end.begin(), k_end.end());
    EXPECT_EQ(net_datagram_parse(json_cut.data(), json_cut.size(), &out), e_net_dgram_other);
}

TEST(NetDeviceList, BuildsEntriesAndSkipsInvalidElements) {
    const std::string id99(99, 'd');
    const std::string id100(100, 'e');
    const std::string text =
        "{\"devices\":["
        "{\"id\":\"a1\",\"ip\":\"10.1.1.1\",\"port\":4001,\"vid\":255,\"pid\":4096,\"interface\":3,\"conn\":1},"
        "{\"id\":\"a2\",\"ip\":\"10.1.1.2\",\"port\":65535,\"vid\":1,\"pid\":1},"
        "{\"id\":\"" + id99 + "\",\"ip\":\"h\",\"port\":1,\"vid\":1,\"pid\":1,\"conn\":0},"
        // addresses a port description could not carry
        "{\"id\":\"c0\",\"ip\":\"\",\"port\":1,\"vid\":1,\"pid\":1},"
        "{\"id\":\"c1\",\"ip\":\"10.1 .1.1\",\"port\":1,\"vid\":1,\"pid\":1},"
        "{\"id\":\"c2\",\"ip\":\"10.1.1.1\\t\",\"port\":1,\"vid\":1,\"pid\":1},"
        "{\"id\":\"c3\",\"ip\":\"\\r\\n\",\"port\":1,\"vid\":1,\"pid\":1},"
        "{\"id\":\"" + id100 + "\",\"ip\":\"x\",\"port\":1,\"vid\":1,\"pid\":1},"
        "{\"id\":\"b0\",\"ip\":\"x\",\"port\":1,\"vid\":0,\"pid\":1},"
        "{\"id\":\"b1\",\"ip\":\"x\",\"port\":1,\"vid\":1,\"pid\":-2},"
        "{\"id\":\"b2\",\"ip\":\"x\",\"port\":0,\"vid\":1,\"pid\":1},"
        "{\"id\":\"b3\",\"ip\":\"x\",\"port\":65536,\"vid\":1,\"pid\":1},"
        "{\"id\":\"b4\",\"port\":1,\"vid\":1,\"pid\":1},"
        "{\"id\":5,\"ip\":\"x\",\"port\":1,\"vid\":1,\"pid\":1},"
        "{\"ID\":\"b6\",\"ip\":\"x\",\"port\":1,\"vid\":1,\"pid\":1},"
        "7]}";
    std::vector<NetPort> out;
    ASSERT_TRUE(net_device_list_parse(text.data(), text.size(), 42, &out));
    ASSERT_EQ(out.size(), 3u);

    EXPECT_EQ(out[0].port_info.port, "netPort_a1");
    EXPECT_EQ(out[0].port_info.description, "netPort_10.1.1.1:4001");
    EXPECT_EQ(out[0].port_info.hardware_id, "VID_ff&PID_1000_a1");
    EXPECT_EQ(out[0].port_info.slot_id, 4);
    EXPECT_EQ(out[0].conn_status, 1);
    EXPECT_EQ(out[0].ip, "10.1.1.1");
    EXPECT_EQ(out[0].port, 4001);
    EXPECT_EQ(out[0].supper_fd, 42u);
    EXPECT_EQ(out[0].occi_char, nullptr);

    // No "interface": slot 0; no "conn": -1.
    EXPECT_EQ(out[1].port_info.hardware_id, "VID_1&PID_1_a2");
    EXPECT_EQ(out[1].port_info.slot_id, 0);
    EXPECT_EQ(out[1].conn_status, -1);
    EXPECT_EQ(out[1].port, 65535);

    EXPECT_EQ(out[2].port_info.port, "netPort_" + id99);
    EXPECT_EQ(out[2].port_info.description, "netPort_h:1");
    // Every element the reader keeps is one whose description the registry records.
    for (const NetPort& entry : out) EXPECT_TRUE(register_net_port(entry.port_info)) << entry.port_info.description;
}

TEST(NetDeviceList, TheInterfaceGivesTheSlotWithinRange) {
    struct Case {
        const char* interface;  // the JSON value, or nullptr when absent
        int slot;
    } cases[] = {
        {nullptr, 0},      {"3", 4},          {"-1", 0},         {"-5", -4},         {"2147483646", 2147483647},
        {"2147483647", 0},  // no room for its slot number: counts as none
        {"1e12", 0},       {"-1e12", -2147483647},
    };
    for (const Case& c : cases) {
        std::string text = "{\"devices\":[{\"id\":\"i1\",\"ip\":\"10.1.1.1\",\"port\":4001,\"vid\":1,\"pid\":1";
        if (c.interface != nullptr) text += std::string(",\"interface\":") + c.interface;
        text += "}]}";
        std::vector<NetPort> out;
        ASSERT_TRUE(net_device_list_parse(text.data(), text.size(), 1, &out)) << text;
        ASSERT_EQ(out.size(), 1u) << text;
        EXPECT_EQ(out[0].port_info.slot_id, c.slot) << text;
    }
}

TEST(NetDeviceList, MessagesWithoutADevicesArrayAreRefused) {
    for (const std::string text : {"", "not json", "{\"devices\":5}", "{\"Devices\":[]}", "[1,2]", "{\"devices\":"}) {
        std::vector<NetPort> out(1);
        EXPECT_FALSE(net_device_list_parse(text.data(), text.size(), 1, &out)) << text;
        EXPECT_EQ(out.size(), 1u) << text;
    }
    std::vector<NetPort> out(2);
    const std::string empty = "{\"devices\":[]}";
    EXPECT_TRUE(net_device_list_parse(empty.data(), empty.size(), 1, &out));
    EXPECT_TRUE(out.empty());
}

class HubListAssemblerTest : public ::testing::Test {
protected:
    int push(const std::string& bytes) {
        return assembler.push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &messages);
    }
    HubListAssembler assembler;
    std::vector<std::string> messages;
};

TEST_F(HubListAssemblerTest, CutsMessagesInArrivalOrderWhateverTheSegments) {
    const std::string stream = "{\"a\":1}" + k_end + "{\"b\":2}" + k_end + "{\"c\":3}" + k_end;
    // Every split point, the terminator's own bytes included.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        HubListAssembler fresh;
        std::vector<std::string> got;
        fresh.push(reinterpret_cast<const uint8_t*>(stream.data()), cut, &got);
        fresh.push(reinterpret_cast<const uint8_t*>(stream.data()) + cut, stream.size() - cut, &got);
        EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"})) << cut;
        EXPECT_EQ(fresh.pending(), 0u);
    }
    EXPECT_EQ(push("x\r\n"), 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(push(std::string(1, '\0')), 0);
    EXPECT_EQ(messages, std::vector<std::string>{"x"});
}

TEST_F(HubListAssemblerTest, AMessageThatFillsExactly4096BytesIsKept) {
    const std::string body(4093, 'm');
    EXPECT_EQ(push(body + "\r\n"), 0);
    EXPECT_EQ(push(std::string(1, '\0')), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), 4093u);
}

TEST_F(HubListAssemblerTest, AnOversizedMessageIsDroppedUpToItsTerminator) {
    // 4094 bytes before the terminator: one too many.
    EXPECT_EQ(push(std::string(4094, 'o') + k_end + "next" + k_end), 1);
    EXPECT_EQ(messages, std::vector<std::string>{"next"});

    // Without a terminator in sight: given up at 4096 bytes, the rest skipped as it
    // comes, and held memory stays small.
    messages.clear();
    EXPECT_EQ(push(std::string(3000, 'p')), 0);
    EXPECT_EQ(push(std::string(3000, 'p')), 1);
    EXPECT_LT(assembler.pending(), 4u);
    EXPECT_EQ(push(std::string(10000, 'p') + "\r"), 0);
    EXPECT_EQ(push(std::string("\n") + '\0' + "after" + k_end), 0);
    EXPECT_EQ(messages, std::vector<std::string>{"after"});
}

TEST(NetPortRegistry, RegisterNetPortAcceptsOnlyWellFormedDescriptions) {
    struct Case {
        std::string port;
        std::string description;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"netPort_r1", "netPort_10.0.0.5:4001", true},
        {"netPort_r2", "netPort_10.0.0.5:1", true},
        {"netPort_r3", "netPort_10.0.0.5:65535", true},
        {"netPort_r4", "netPort_host:with:colons:80", true},
        {"netPort_r6", "netPort_10.0.0.5:000080", true},
        {"netPort_r5", "netPort_10.0.0.5:0", false},
        {"netPort_r5", "netPort_10.0.0.5:65536", false},
        {"netPort_r5", "netPort_10.0.0.5:+80", false},
        {"netPort_r5", "netPort_10.0.0.5:-80", false},
        {"netPort_r5", "netPort_10.0.0.5: 80", false},
        {"netPort_r5", "netPort_10.0.0.5:80 ", false},
        {"netPort_r5", "netPort_10.0.0.5:", false},
        {"netPort_r5", "netPort_10.0.0.5:8x", false},
        {"netPort_r5", "netPort_10.0.0.5:000080000", false},
        {"netPort_r5", "netPort_10.0 .0.5:80", false},
        {"netPort_r5", "netPort_10.0.0.5\t:80", false},
        {"netPort_r5", "netPort_10.0.0.5\r:80", false},
        {"netPort_r5", "netPort_:80", false},
        {"netPort_r5", "netPort_10.0.0.5", false},
        {"netPort_r5", "NETPORT_10.0.0.5:80", false},
        {"netPort_r5", "COM3", false},
        {"", "netPort_10.0.0.5:80", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(register_net_port(description(c.port, c.description)), c.accepted) << c.description;

    // A recorded description is listed (conn 0) but is no hub's live port.
    std::vector<PortInfoAb> ports = ListSerialPort::net_ports();
    EXPECT_TRUE(has_port(ports, "netPort_r1"));
    EXPECT_FALSE(has_port(ports, "netPort_r5"));
    EXPECT_TRUE(has_port(ListSerialPort::net_ports("far-hub"), "netPort_r4"));
    PortInfoAb out;
    EXPECT_FALSE(get_discovered_net_port("netPort_r1", out));
    EXPECT_FALSE(get_discovered_net_port("netPort_nothing", out));
}

TEST(NetPortRegistry, PortInfoFromJsonRecordsNetworkDescriptions) {
    PortInfoAb out;
    ASSERT_TRUE(PortInfoAb::from_json(description("netPort_j1", "netPort_10.9.9.9:700").to_json(), out));
    EXPECT_EQ(out.port, "netPort_j1");
    EXPECT_TRUE(has_port(ListSerialPort::list_ports("far-hub"), "netPort_j1"));
    EXPECT_FALSE(PortInfoAb::from_json(description("netPort_j2", "netPort_10.9.9.9:0").to_json(), out));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_j2"));
}

TEST(NetPortRegistry, ListsReplaceWholeAndLeftOutDevicesAreDropped) {
    const MySocket::T_Socket link = 70001;
    const size_t before = net_port_registry_size();
    net_hub_name_set(link, "hub-u");
    update_port_fd(link, {listed("u1", 1), listed("u2", 2, 5)});
    PortInfoAb out;
    ASSERT_TRUE(get_discovered_net_port("netPort_u2", out));
    EXPECT_EQ(out.hub_name, "hub-u");
    EXPECT_EQ(out.slot_id, 5);
    EXPECT_EQ(net_port_registry_size(), before + 2);

    update_port_fd(link, {listed("u1", 1)});
    EXPECT_FALSE(get_discovered_net_port("netPort_u2", out));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports("hub-u"), "netPort_u2"));
    EXPECT_EQ(net_port_registry_size(), before + 1);

    NetPort back = listed("u2", 0, 7);
    back.port_info.description = "netPort_127.0.0.1:4444";
    update_port_fd(link, {listed("u1", 1), back});
    ASSERT_TRUE(get_discovered_net_port("netPort_u2", out));
    EXPECT_EQ(out.slot_id, 7);
    EXPECT_EQ(out.description, "netPort_127.0.0.1:4444");

    // A listed entry without "conn" is kept but neither listed nor live.
    update_port_fd(link, {listed("u1", -1)});
    EXPECT_FALSE(get_discovered_net_port("netPort_u1", out));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_u1"));
    EXPECT_EQ(net_port_registry_size(), before + 1);

    // The link closes: its hub's entries go.
    update_port_fd(link, {});
    net_hub_name_erase(link);
    EXPECT_EQ(net_port_registry_size(), before);
}

TEST(NetPortRegistry, AnEntryAnOpenPortHoldsOutlivesItsHubsListUntilThePortGoes) {
    const MySocket::T_Socket link = 70031;
    const size_t before = net_port_registry_size();
    update_port_fd(link, {listed("h1", 1), listed("h2", 1)});
    SerialNet* const holder = reinterpret_cast<SerialNet*>(0x10);  // never dereferenced
    set_net_port_occupant("netPort_h1", holder);

    update_port_fd(link, {listed("h2", 1)});
    EXPECT_EQ(net_port_registry_size(), before + 2);
    PortInfoAb out;
    EXPECT_FALSE(get_discovered_net_port("netPort_h1", out));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_h1"));
    // What a hub listed is not overwritten by a description while a port holds it.
    EXPECT_TRUE(register_net_port(description("netPort_h1", "netPort_10.0.0.9:9")));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_h1"));

    // Listed again while held, and dropped again: still held.
    update_port_fd(link, {listed("h1", 1), listed("h2", 1)});
    EXPECT_TRUE(get_discovered_net_port("netPort_h1", out));
    update_port_fd(link, {});
    EXPECT_EQ(net_port_registry_size(), before + 1);

    clear_net_port_occupant("netPort_h1");
    EXPECT_EQ(net_port_registry_size(), before);
    // Releasing a port its hub still lists keeps the entry.
    update_port_fd(link, {listed("h2", 1)});
    set_net_port_occupant("netPort_h2", holder);
    clear_net_port_occupant("netPort_h2");
    EXPECT_TRUE(get_discovered_net_port("netPort_h2", out));
    update_port_fd(link, {});
    EXPECT_EQ(net_port_registry_size(), before);
}

// A hub that lists a new id in every message: the registry holds its last list only.
TEST(NetPortRegistry, AHubListingEverNewIdsKeepsTheRegistryAtItsLastList) {
    const MySocket::T_Socket link = 70041;
    const size_t before = net_port_registry_size();
    net_hub_name_set(link, "hub-n");
    const int lists = 100000;
    for (int i = 0; i < lists; ++i) {
        const std::string text = "{\"devices\":[{\"id\":\"n" + std::to_string(i) +
                                 "\",\"ip\":\"10.2.0.1\",\"port\":4001,\"vid\":1,\"pid\":1,\"conn\":1}]}";
        std::vector<NetPort> devices;
        ASSERT_TRUE(net_device_list_parse(text.data(), text.size(), link, &devices));
        update_port_fd(link, devices);
    }
    EXPECT_EQ(net_port_registry_size(), before + 1);
    EXPECT_EQ(ListSerialPort::net_ports("hub-n").size(), 1u);
    PortInfoAb out;
    EXPECT_TRUE(get_discovered_net_port("netPort_n" + std::to_string(lists - 1), out));
    update_port_fd(link, {});
    net_hub_name_erase(link);
    EXPECT_EQ(net_port_registry_size(), before);
}

// Every request to the scan service carries the descriptions its client once learnt:
// none of them brings back an id that its hub has dropped, until a hub lists it again.
TEST(NetPortRegistry, ADescriptionDoesNotReviveAnIdItsHubDropped) {
    const MySocket::T_Socket link = 70051;
    net_hub_name_set(link, "hub-d");
    const size_t before = net_port_registry_size();
    update_port_fd(link, {listed("d1", 1), listed("d2", 1)});
    update_port_fd(link, {listed("d2", 1)});
    EXPECT_TRUE(register_net_port(description("netPort_d1", "netPort_127.0.0.1:4000")));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_d1"));
    EXPECT_EQ(net_port_registry_size(), before + 1);

    // The hub's link closes: its last ids stay gone too.
    update_port_fd(link, {});
    EXPECT_TRUE(register_net_port(description("netPort_d2", "netPort_127.0.0.1:4000")));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_d2"));
    EXPECT_EQ(net_port_registry_size(), before);

    // Listed again, it is back; dropped again, gone again.
    update_port_fd(link, {listed("d1", 1)});
    PortInfoAb out;
    EXPECT_TRUE(get_discovered_net_port("netPort_d1", out));
    update_port_fd(link, {});
    EXPECT_TRUE(register_net_port(description("netPort_d1", "netPort_127.0.0.1:4000")));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_d1"));

    // An id no hub has listed is recorded from its description as before.
    EXPECT_TRUE(register_net_port(description("netPort_d3", "netPort_10.0.0.9:9")));
    EXPECT_TRUE(has_port(ListSerialPort::net_ports(), "netPort_d3"));
    net_hub_name_erase(link);
}

// A process that gives the scan service up ends its own discovery: that drops nothing.
// What its hubs listed is forgotten, so the next owner's reports record it here as in
// any other process; a port this process holds open stays listed, hub and slot kept;
// and the ids its hubs dropped before are forgotten too: only this process's own
// discovery could have learnt them again.
TEST(NetPortRegistry, TheEndOfThisProcesssDiscoveryDropsNothing) {
    const MySocket::T_Socket link = 70071;
    net_hub_name_set(link, "hub-end");
    update_port_fd(link, {listed("g1", 1, 3), listed("g2", 1), listed("g3", 1)});
    update_port_fd(link, {listed("g1", 1, 3), listed("g3", 1)});  // g2 dropped by its hub
    SerialNet* const open_port = reinterpret_cast<SerialNet*>(0x10);  // never dereferenced
    set_net_port_occupant("netPort_g1", open_port);
    forget_hub_link(link);
    net_hub_name_erase(link);
    stop_tz9_discovery();

    std::vector<PortInfoAb> hub_ports = ListSerialPort::net_ports("hub-end");
    ASSERT_EQ(hub_ports.size(), 1u);
    EXPECT_EQ(hub_ports[0].port, "netPort_g1");
    EXPECT_EQ(hub_ports[0].slot_id, 3);
    PortInfoAb out;
    EXPECT_FALSE(get_discovered_net_port("netPort_g1", out));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_g3"));

    // The next owner's reports: they update g1 and record g2 and g3.
    for (const char* port : {"netPort_g1", "netPort_g2", "netPort_g3"})
        EXPECT_TRUE(register_net_port(description(port, "netPort_10.0.0.7:7")));
    for (const char* port : {"netPort_g1", "netPort_g2", "netPort_g3"})
        EXPECT_TRUE(has_port(ListSerialPort::net_ports("far-hub"), port)) << port;

    // A link of the same number later is another hub: the held port is not its.
    update_port_fd(link, {});
    EXPECT_TRUE(has_port(ListSerialPort::net_ports(), "netPort_g1"));
    clear_net_port_occupant("netPort_g1");
}

// A process that takes the scan service over learns of a hub's boxes from other
// processes' descriptions before, or after, it hears the hub: a hub linked here that
// lists its boxes without one of them has dropped it, whichever came first.
TEST(NetPortRegistry, ADescribedPortItsLinkedHubLeavesOutIsGone) {
    const MySocket::T_Socket link = 70081;
    auto described = [](const std::string& id, const std::string& hub) {
        PortInfoAb info = description("netPort_" + id, "netPort_10.0.0.8:8");
        info.hub_name = hub;
        EXPECT_TRUE(register_net_port(info));
        return has_port(ListSerialPort::net_ports(), "netPort_" + id);
    };
    // Before the hub is linked, and while it is linked but has not listed yet.
    EXPECT_TRUE(described("k1", "hub-k"));
    net_hub_name_set(link, "hub-k");
    EXPECT_TRUE(described("k2", "hub-k"));
    EXPECT_TRUE(described("k3", "hub-k"));
    EXPECT_TRUE(described("k4", "other-hub"));

    update_port_fd(link, {listed("k3", 1)});
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_k1"));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports(), "netPort_k2"));
    EXPECT_TRUE(has_port(ListSerialPort::net_ports("hub-k"), "netPort_k3"));
    EXPECT_TRUE(has_port(ListSerialPort::net_ports("other-hub"), "netPort_k4"));
    // After its list: a description of its port that it left out changes nothing.
    EXPECT_FALSE(described("k1", "hub-k"));
    EXPECT_FALSE(described("k5", "hub-k"));
    EXPECT_TRUE(described("k6", "other-hub"));

    // Listed, it is back; once the link is gone, descriptions of that hub record again.
    update_port_fd(link, {listed("k3", 1), listed("k5", 1)});
    EXPECT_TRUE(has_port(ListSerialPort::net_ports("hub-k"), "netPort_k5"));
    forget_hub_link(link);
    net_hub_name_erase(link);
    stop_tz9_discovery();
    EXPECT_TRUE(described("k1", "hub-k"));
}

// The dropped ids are remembered within a bound: past it the oldest is forgotten.
TEST(NetPortRegistry, TheDroppedIdsRememberedAreBounded) {
    const MySocket::T_Socket link = 70061;
    const size_t dropped = k_net_ports_dropped_kept + 1;
    for (size_t i = 0; i < dropped; ++i) update_port_fd(link, {listed("e" + std::to_string(i), 1)});
    update_port_fd(link, {});
    auto recorded = [](size_t i) {
        const std::string port = "netPort_e" + std::to_string(i);
        EXPECT_TRUE(register_net_port(description(port, "netPort_10.0.0.9:9")));
        return has_port(ListSerialPort::net_ports(), port);
    };
    EXPECT_TRUE(recorded(0));
    EXPECT_FALSE(recorded(1));
    EXPECT_FALSE(recorded(dropped - 1));
}

TEST(NetPortRegistry, TheLaterHubTakesOverAnIdThatTwoHubsList) {
    const MySocket::T_Socket hub_a = 70011;
    const MySocket::T_Socket hub_b = 70012;
    net_hub_name_set(hub_a, "hub-a");
    net_hub_name_set(hub_b, "hub-b");
    update_port_fd(hub_a, {listed("s1", 1), listed("a-only", 1)});
    update_port_fd(hub_b, {listed("s1", 3)});
    PortInfoAb out;
    ASSERT_TRUE(get_discovered_net_port("netPort_s1", out));
    EXPECT_EQ(out.hub_name, "hub-b");
    EXPECT_TRUE(has_port(ListSerialPort::net_ports("hub-b"), "netPort_s1"));
    EXPECT_FALSE(has_port(ListSerialPort::net_ports("hub-a"), "netPort_s1"));

    // hub-a's next list and its close no longer touch it.
    update_port_fd(hub_a, {listed("a-only", 1)});
    update_port_fd(hub_a, {});
    EXPECT_TRUE(get_discovered_net_port("netPort_s1", out));
    EXPECT_FALSE(get_discovered_net_port("netPort_a-only", out));
    net_hub_name_erase(hub_a);
    net_hub_name_erase(hub_b);
}

TEST(NetPortRegistry, NetHubsListsTheNamesOfOpenLinksInSocketOrder) {
    net_hub_name_set(70022, "second");
    net_hub_name_set(70021, "first");
    net_hub_name_set(70023, "first");
    EXPECT_EQ(ListSerialPort::net_hubs(), (std::vector<std::string>{"first", "second", "first"}));
    for (MySocket::T_Socket s : {70021, 70022, 70023}) net_hub_name_erase(s);
    EXPECT_TRUE(ListSerialPort::net_hubs().empty());
}

TEST(NetDiscoveryControl, StartsOnlyOnTheScanServiceOwnerThread) {
    start_tz9_discovery();
    EXPECT_FALSE(net_discovery_running());
    stop_tz9_discovery();  // stopping what never ran is harmless
    EXPECT_FALSE(net_discovery_running());
}

TEST(NetReplace, ReplacesEveryOccurrenceLeftToRight) {
    struct Case {
        std::string base, src, dst, want;
    };
    const std::vector<Case> cases = {
        {"a.b.c", ".", "::", "a::b::c"},
        {"aaa", "a", "aa", "aaaaaa"},  // the inserted text is not searched again
        {"abcabc", "abc", "", ""},
        {"xyz", "q", "r", "xyz"},
        {"xyz", "", "r", "xyz"},
    };
    for (Case c : cases) {
        std::string base = c.base;
        EXPECT_EQ(replace(base, c.src, c.dst), c.want) << c.base;
        EXPECT_EQ(base, c.want);
    }
}
