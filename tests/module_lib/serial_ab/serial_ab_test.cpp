// The port object's name rules, its state without an implementation, port
// descriptions in JSON, and the listing per hub.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "serial/list_ports_seam.h"
#include "serial_ab/serial_ab.h"
#include "tz9_scan_owner_flag.h"

namespace {

TEST(SerialAbNames, ComInAnyCaseOpensALocalSerialPort) {
    // The COM prefix matches in any letter case. Each name reaches the driver, which throws
    // IOException because no such port exists.
    for (const char* name : {"COM199", "com199", "cOm199"}) {
        SerialAb port;
        port.setPort(name);
        // The serial driver is asked: its own failure for a port that is not there.
        EXPECT_THROW(port.open(), serial::IOException) << name;
        EXPECT_FALSE(port.isOpen());
    }
}

TEST(SerialAbNames, NetPortNamesGoToTheNetworkSide) {
    // As the scan service's own thread: one attempt answered from this process's
    // registry, which lists neither name, so no service and no pauses are involved.
    tz9_scan_service_owner_thread_set(true);
    for (const char* name : {"netPort_ab12", "NETPORT_x"}) {
        SerialAb port;
        port.setPort(name);
        try {
            port.open();
            ADD_FAILURE() << name << " opened";
        } catch (const serial::IOException& e) {
            // Both spellings of netPort are routed to the network side, and that side's failure
            // text is what is checked.
            EXPECT_NE(std::string(e.what()).find("Unable to synchronize network port"), std::string::npos) << name;
        }
        EXPECT_FALSE(port.isOpen());
    }
    tz9_scan_service_owner_thread_set(false);
}

TEST(SerialAbNames, OtherNamesAreRefusedWithTheName) {
    // Names that are neither COM nor netPort, including an empty name and COM preceded by
    // anything, are refused by the constructor with a message ending in the name.
    for (const std::string name : {"tty0", "", "\\\\.\\COM3", "xcom3"}) {
        try {
            SerialAb port(name);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "not limit porr" + name);
        }
    }
}

// A default SerialAb holds no implementation. recv_raw returns 0, write_raw returns -1, and the
// string and buffer calls throw PortNotOpenedException.
TEST(SerialAbNames, WithoutImplementationNothingIsTouched) {
    SerialAb port;
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.recv_raw(buf, 4), 0);
    EXPECT_EQ(port.write_raw(buf, 4), -1);
    // Transfers before any open fail as on a closed port rather than crash.
    EXPECT_THROW(port.write("AT\r\n"), serial::PortNotOpenedException);
    EXPECT_THROW(port.read(4), serial::PortNotOpenedException);
    EXPECT_THROW(port.read(buf, 4), serial::PortNotOpenedException);
    EXPECT_NO_THROW(port.close());
}

TEST(PortInfoAbJson, DefaultIsOneCompactLine) {
    // Every field is written in a fixed order, without spaces, with slot_id as a number.
    EXPECT_EQ(PortInfoAb().to_json(),
              "{\"port\":\"\",\"description\":\"\",\"hardware_id\":\"\",\"hub_name\":\"\","
              "\"slot_id\":0}");
}

TEST(PortInfoAbJson, RoundTripKeepsEveryField) {
    // Built from a serial::PortInfo, hub_name becomes pc_usb_default. slot_id is set negative to
    // check that the sign survives.
    PortInfoAb in(serial::PortInfo{"COM7", "USB \"Serial\" Device (COM7)", "USB\\VID_303A&PID_4001"});
    EXPECT_EQ(in.hub_name, "pc_usb_default");
    in.slot_id = -12;
    std::string text = in.to_json();
    EXPECT_NE(text.find("\"slot_id\":-12}"), std::string::npos);
    PortInfoAb out;
    ASSERT_TRUE(PortInfoAb::from_json(text, out));
    EXPECT_EQ(out.port, in.port);
    EXPECT_EQ(out.description, in.description);
    EXPECT_EQ(out.hardware_id, in.hardware_id);
    EXPECT_EQ(out.hub_name, in.hub_name);
    EXPECT_EQ(out.slot_id, -12);
}

// slot_id accepts null, integral values such as 3.0 and the full int32 range. Fractions, strings,
// out-of-range values, non-string port or description, embedded or trailing NUL, trailing text and
// non-object roots are refused.
TEST(PortInfoAbJson, AcceptsAndRefusesByTable) {
    struct Case {
        std::string text;
        bool accepted;
        int slot;
    } cases[] = {
        {"{}", true, 0},
        {" {\"slot_id\":null} ", true, 0},
        {"{\"slot_id\":3.0}", true, 3},
        {"{\"slot_id\":-2147483648}", true, -2147483648},
        {"{\"slot_id\":2147483647,\"extra\":[1]}", true, 2147483647},
        {"{\"port\":null,\"hub_name\":\"h\"}", true, 0},
        {"[]", false, 0},
        {"\"COM3\"", false, 0},
        {"{} x", false, 0},
        {"{}{}", false, 0},
        {std::string("{\"port\":\"CO\0M3\"}", 16), false, 0},
        {std::string("{}\0", 3), false, 0},
        {"{\"port\":3}", false, 0},
        {"{\"description\":true}", false, 0},
        {"{\"slot_id\":\"3\"}", false, 0},
        {"{\"slot_id\":1.5}", false, 0},
        {"{\"slot_id\":2147483648}", false, 0},
        {"{\"slot_id\":-2147483649}", false, 0},
        {"{\"slot_id\":1e999}", false, 0},
        {"", false, 0},
        {"{\"port\":", false, 0},
    };
    for (const Case& c : cases) {
        PortInfoAb out;
        out.port = "untouched";
        out.slot_id = 77;
        // The object is prefilled with sentinels. On acceptance, absent fields are reset to their
        // defaults (port empty, slot 0); on refusal, the object is left untouched.
        bool ok = PortInfoAb::from_json(c.text, out);
        EXPECT_EQ(ok, c.accepted) << c.text;
        if (ok) {
            EXPECT_EQ(out.slot_id, c.slot) << c.text;
            EXPECT_EQ(out.port, "") << c.text;
        } else {
            EXPECT_EQ(out.port, "untouched") << c.text;
            EXPECT_EQ(out.slot_id, 77) << c.text;
        }
    }
}

TEST(PortInfoAbJson, FirstMemberOfANameCounts) {
    PortInfoAb out;
    // With a repeated key the first occurrence wins. Keys are case-sensitive, so "Port" holding a
    // number is ignored rather than refused.
    ASSERT_TRUE(PortInfoAb::from_json("{\"port\":\"COM1\",\"port\":\"COM2\",\"Port\":5}", out));
    EXPECT_EQ(out.port, "COM1");
}

// Each test lists ports with one seam entry, COM211, added before it and removed afterwards.
class ListByHub : public ::testing::Test {
protected:
    void SetUp() override {
        serial::list_ports_add_extra({"COM211", "Tz9 box (test)", "USB\\VID_303A&PID_4001\\7"});
    }
    void TearDown() override { serial::list_ports_clear_extra(); }

    static bool has(const std::vector<PortInfoAb>& ports, const std::string& name) {
        for (const PortInfoAb& p : ports)
            if (p.port == name) return true;
        return false;
    }
};

TEST_F(ListByHub, LocalPortsCarryTheLocalHubAndComeLast) {
    std::vector<PortInfoAb> all = ListSerialPort::list_ports();
    ASSERT_FALSE(all.empty());
    // The seam entry is listed last, with hub pc_usb_default, slot 0 and its hardware id
    // unchanged.
    EXPECT_EQ(all.back().port, "COM211");
    EXPECT_EQ(all.back().hub_name, "pc_usb_default");
    EXPECT_EQ(all.back().slot_id, 0);
    EXPECT_EQ(all.back().hardware_id, "USB\\VID_303A&PID_4001\\7");
    // An empty hub name lists the same number of ports as the default argument.
    EXPECT_EQ(ListSerialPort::list_ports("").size(), all.size());
    EXPECT_TRUE(has(ListSerialPort::list_ports("pc_usb_default"), "COM211"));
    for (const PortInfoAb& p : ListSerialPort::list_ports("pc_usb_default"))
        EXPECT_EQ(p.hub_name, "pc_usb_default");
}

TEST_F(ListByHub, NetworkSelectionsNeverHoldSerialPorts) {
    // "_net_all" and a named hub select network ports only, never local serial ones.
    for (const PortInfoAb& p : ListSerialPort::list_ports("_net_all"))
        EXPECT_NE(p.hub_name, "pc_usb_default");
    EXPECT_FALSE(has(ListSerialPort::list_ports("_net_all"), "COM211"));
    EXPECT_FALSE(has(ListSerialPort::list_ports("hub-1"), "COM211"));
    // get_instance returns the same object on every call.
    EXPECT_EQ(ListSerialPort::get_instance(), ListSerialPort::get_instance());
}

}  // namespace
