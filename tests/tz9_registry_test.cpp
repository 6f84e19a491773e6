// The device registry without ports: recorder names and IDs, the scan metadata
// exchange with the application, and the MAC text exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tz9_registry_reset.h"
#include "tz9_registry.h"

namespace {

using tz9test::import_box;

// Each test starts from an empty registry and leaves none behind, so records imported in one test
// never reach the next, including the lookups that throw for an unknown MAC.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { tz9test::reset_registry(); }
    void TearDown() override { tz9test::reset_registry(); }
};

// Runs get_head_name on a name filled with 'x', so a missing NUL shows as trailing 'x' bytes;
// strnlen bounds the read to the buffer even when no NUL was written.
std::string head_name(int type, const std::string& mac) {
    Tz9Name name;
    std::memset(name.str, 'x', sizeof name.str);
    get_head_name(type, &name, mac);
    return std::string(name.str, strnlen(name.str, sizeof name.str));
}

// The name is a prefix, the type in lower-case hex, '-', and the last four characters of the MAC
// text: 102 is 0x66, giving "Wq66-eeff". Type 44 takes its own prefix.
TEST(HeadName, ByRecorderTypeAndMacText) {
    EXPECT_EQ(head_name(102, "aabbccddeeff"), "Wq66-eeff");
    EXPECT_EQ(head_name(44, "aabbccddeeff"), "Hevotra-eeff");
    // The last four characters are taken as written, colons included: "AA:BB:CC:DD:EE:FF" ends in
    // "E:FF".
    EXPECT_EQ(head_name(0xC1, "AA:BB:CC:DD:EE:FF"), "Wqc1-E:FF");
    // A negative type is printed as its 32-bit unsigned value: -1 becomes "ffffffff".
    EXPECT_EQ(head_name(-1, "aabbccddeeff"), "Wqffffffff-eeff");
    // Shorter than 4 characters: the whole text, never bytes before it.
    EXPECT_EQ(head_name(102, "ef"), "Wq66-ef");
}

// With an empty MAC text only the first byte is written; the rest of the buffer keeps its 'x'
// bytes.
TEST(HeadName, EmptyMacTextClearsOnlyTheFirstByte) {
    Tz9Name name;
    std::memset(name.str, 'x', sizeof name.str);
    get_head_name(102, &name, "");
    EXPECT_EQ(name.str[0], '\0');
    EXPECT_EQ(name.str[1], 'x');
}

// The ID is "KQH", characters 2 and 3 of the MAC text without colons, "00", then its last eight
// characters: "aabbccddeeff" gives "KQH" + "bb" + "00" + "ccddeeff". An empty text gives an empty
// ID.
TEST(HeadId, FromMacText) {
    EXPECT_EQ(get_head_id("aabbccddeeff"), "KQHbb00ccddeeff");
    EXPECT_EQ(get_head_id("AA:BB:CC:DD:EE:FF"), "KQHBB00CCDDEEFF");
    EXPECT_EQ(get_head_id(""), "");
    // Shorter than 8 (or 4) characters: what there is, never bytes outside the text.
    EXPECT_EQ(get_head_id("abcde"), "KQHcd00abcde");
    // "abc" has only "c" at positions 2 and 3; "a" has nothing there, so only "KQH00a" is left.
    EXPECT_EQ(get_head_id("abc"), "KQHc00abc");
    EXPECT_EQ(get_head_id("a"), "KQH00a");
}

// Only four leading hex digits give a type. Three digits, a non-hex character, a "0x" prefix or a
// NUL inside those four characters each give 0.
TEST(DeviceTypeFromId, FirstFourHexDigits) {
    EXPECT_EQ(device_type_from_id("2105A1B2C3D4E5F6"), 0x2105);
    EXPECT_EQ(device_type_from_id("08ff"), 0x08FF);
    EXPECT_EQ(device_type_from_id("210"), 0);
    EXPECT_EQ(device_type_from_id("21G5AA"), 0);
    EXPECT_EQ(device_type_from_id("0x21AA"), 0);
    EXPECT_EQ(device_type_from_id(std::string("21\0" "5AA", 6)), 0);
}

// The capacity is the length plus 65 spare bytes. 0x7FFFFFBE + 65 is exactly 2147483647, the
// largest int32; one more byte throws length_error rather than wrapping negative.
TEST(ScanInfoCapacity, LengthPlusSpareUpToTheSignedRange) {
    EXPECT_EQ(scan_info_capacity(0), 65);
    EXPECT_EQ(scan_info_capacity(100), 165);
    EXPECT_EQ(scan_info_capacity(0x7FFFFFBE), 2147483647);
    try {
        scan_info_capacity(0x7FFFFFBF);
        FAIL() << "no length_error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Scan info exceeds supported buffer size");
    }
}

// tz9_registered_port throws invalid_argument for MAC 0, for a MAC with no record, and for a
// record that has box text but no port.
TEST_F(Registry, RegisteredPortRefusesUnknownZeroAndPortlessBoxes) {
    ASSERT_EQ(import_box("A1B2C3D4E5F6", "COM5"), 0);
    EXPECT_EQ(tz9_registered_port(0xA1B2C3D4E5F6ull).port, "COM5");
    {
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        info_map[0x42].info = "{}";  // a record without port
    }
    for (Tz9Mac mac : {Tz9Mac{0}, Tz9Mac{0x42}, Tz9Mac{0x1234}}) {
        try {
            tz9_registered_port(mac);
            ADD_FAILURE() << "no exception for " << mac;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unknown TZ9 MAC; enumerate or import device metadata first");
        }
    }
}

// ---- import

struct ImportCase {
    // The case's label, printed with each failed expectation.
    const char* name;
    std::string box;       // box text
    int extra_nuls;        // NUL bytes counted in box_info_size after the text
    std::string port;      // port text
    // Copied into the device passed to the import, which must match the text's "boxMac".
    Tz9Mac mac;
    // 0 when the import is accepted, 3 when it is refused.
    int expected;
};

// A port text with every field, used wherever a case has a valid port.
const char kPort[] = "{\"port\":\"COM7\",\"description\":\"d\",\"hardware_id\":\"h\",\"hub_name\":\"pc_usb_default\",\"slot_id\":0}";
const Tz9Mac kMac = 0xA1B2C3D4E5F6ull;

// Builds a box text. The default extra fields satisfy the family 0x21 rule of needing "boxName"
// and "headMac", and the default MAC matches kMac.
std::string box_text(const std::string& id, const std::string& extra = ",\"boxName\":\"b\",\"headMac\":\"aabbccddeeff\"",
                     const std::string& mac = "A1B2C3D4E5F6") {
    return "{\"boxId\":\"" + id + "\",\"boxMac\":\"" + mac + "\"" + extra + "}";
}

// One trailing NUL is accepted, two are not. Trailing white space is allowed but nothing else is.
// "boxMac" must be 12 hex digits in either letter case and must equal the device's MAC. "headMac"
// must be empty or a MAC, with or without colons. The first two digits of "boxId" choose the
// family: 21, 04 and 08 need "boxName" and "headMac" as strings, while 05 needs neither.
std::vector<ImportCase> import_cases() {
    const std::string full = box_text("2101A1B2C3D4E5F6");
    return {
        {"plain", full, 0, kPort, kMac, 0},
        {"with final NUL", full, 1, kPort, kMac, 0},
        {"two final NULs", full, 2, kPort, kMac, 3},
        {"white space after the object", full + " \r\n\t", 0, kPort, kMac, 0},
        {"text after the object", full + "x", 0, kPort, kMac, 3},
        {"two objects", full + full, 0, kPort, kMac, 3},
        {"an array", "[" + full + "]", 0, kPort, kMac, 3},
        {"not JSON", "box", 0, kPort, kMac, 3},
        {"zero MAC", full, 0, kPort, 0, 3},
        {"boxMac of another box", full, 0, kPort, kMac + 1, 3},
        {"lower-case boxMac", box_text("2101", ",\"boxName\":\"b\",\"headMac\":\"\"", "a1b2c3d4e5f6"), 0, kPort, kMac, 0},
        {"boxMac with 0x", box_text("2101", ",\"boxName\":\"b\",\"headMac\":\"\"", "0xA1B2C3D4E5F6"), 0, kPort, kMac, 3},
        {"boxMac not hex", box_text("2101", ",\"boxName\":\"b\",\"headMac\":\"\"", "A1B2C3D4E5G6"), 0, kPort, kMac, 3},
        {"boxMac of 17 digits", box_text("2101", ",\"boxName\":\"b\",\"headMac\":\"\"", "00000A1B2C3D4E5F6"), 0, kPort, kMac, 3},
        {"boxMac a number", "{\"boxId\":\"2101\",\"boxMac\":123,\"boxName\":\"b\",\"headMac\":\"\"}", 0, kPort, 123, 3},
        {"empty boxId", box_text(""), 0, kPort, kMac, 3},
        {"boxId missing", "{\"boxMac\":\"A1B2C3D4E5F6\",\"boxName\":\"b\",\"headMac\":\"\"}", 0, kPort, kMac, 3},
        {"bad headMac", box_text("2101", ",\"boxName\":\"b\",\"headMac\":\"aabbcc\""), 0, kPort, kMac, 3},
        {"headMac with colons", box_text("2101", ",\"boxName\":\"b\",\"headMac\":\"aa:bb:cc:dd:ee:ff\""), 0, kPort, kMac, 0},
        {"headMac a number", box_text("0501", ",\"headMac\":5"), 0, kPort, kMac, 3},
        {"boxName a number", box_text("0501", ",\"boxName\":5"), 0, kPort, kMac, 3},
        {"family 0x21 without boxName", box_text("2101", ",\"headMac\":\"\""), 0, kPort, kMac, 3},
        {"family 0x08 without boxName", box_text("0801", ",\"headMac\":\"\""), 0, kPort, kMac, 3},
        {"04 counts as family 0x21", box_text("0401", ",\"boxName\":\"b\""), 0, kPort, kMac, 3},
        {"family 0x05 without both", box_text("0501", ""), 0, kPort, kMac, 0},
        {"port not JSON", full, 0, "COM7", kMac, 3},
        {"port without name", full, 0, "{\"hub_name\":\"pc_usb_default\"}", kMac, 3},
        {"port with a bad slot", full, 0, "{\"port\":\"COM7\",\"slot_id\":\"1\"}", kMac, 3},
    };
}

// The registry is reset for each case, so the map sizes below show only what this case imported.
TEST_F(Registry, ImportTable) {
    for (const ImportCase& c : import_cases()) {
        tz9test::reset_registry();
        // The NULs are appended after the text and counted in the size passed, as an application's
        // buffer would be.
        std::string box = c.box + std::string(static_cast<size_t>(c.extra_nuls), '\0');
        Tz9Device dev{};
        dev.mac = c.mac;
        EXPECT_EQ(user_update_scan_list(dev, box.data(), static_cast<int>(box.size()), c.port.c_str(),
                                        static_cast<int>(c.port.size())),
                  c.expected)
            << c.name;
        // A refused import leaves the registry as it was.
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        // An accepted import adds exactly one record. A refused one adds none, and mac2str_map
        // grows only together with info_map.
        EXPECT_EQ(info_map.size(), c.expected == 0 ? 1u : 0u) << c.name;
        EXPECT_EQ(mac2str_map.size(), info_map.size()) << c.name;
    }
}

// Null buffers, a zero box size or a negative port size are refused with 3 before any text is
// read.
TEST_F(Registry, ImportRefusesMissingBuffersAndSizes) {
    const std::string box = box_text("2101A1B2C3D4E5F6");
    const std::string port = kPort;
    Tz9Device dev{};
    dev.mac = kMac;
    const int bn = static_cast<int>(box.size()), pn = static_cast<int>(port.size());
    EXPECT_EQ(user_update_scan_list(dev, nullptr, bn, port.c_str(), pn), 3);
    EXPECT_EQ(user_update_scan_list(dev, box.c_str(), bn, nullptr, pn), 3);
    EXPECT_EQ(user_update_scan_list(dev, box.c_str(), 0, port.c_str(), pn), 3);
    EXPECT_EQ(user_update_scan_list(dev, box.c_str(), bn, port.c_str(), -1), 3);
    // A size shorter than the text cuts it: what is left is not JSON.
    EXPECT_EQ(user_update_scan_list(dev, box.c_str(), bn - 1, port.c_str(), pn), 3);
    // A NUL inside the port text.
    const std::string port_nul = port + std::string("\0\0", 2);
    // Two NULs after the port text are refused but one is accepted, the same rule the box text
    // follows.
    EXPECT_EQ(user_update_scan_list(dev, box.c_str(), bn, port_nul.c_str(), pn + 2), 3);
    EXPECT_EQ(user_update_scan_list(dev, box.c_str(), bn, port_nul.c_str(), pn + 1), 0);
}

// The texts are stored unchanged, while the record's device fields mix the two sources.
TEST_F(Registry, ImportCompletesTheRecordAndStoresTextsAsGiven) {
    const std::string box = box_text("0405A1B2C3D4E5F6");
    const std::string port =
        "{\"port\":\"COM7\",\"description\":\"d\",\"hardware_id\":\"h\",\"hub_name\":\"a-hub-name-of-24-chars\",\"slot_id\":3}";
    Tz9Device dev{};
    dev.mac = kMac;
    dev.slot = 9;
    dev.conn_state = 1;
    // This type is overwritten: the stored type comes from the ID's first four digits, with a
    // leading "04" turned into "21", so "0405..." gives 0x2105.
    dev.device_type = 0x7777;
    // The hub name has no NUL, yet the record comes back as 20 'h' bytes and a terminator. The
    // port text's own "hub_name" and "slot_id" do not replace the device's fields.
    std::memset(dev.hub_name.str, 'h', sizeof dev.hub_name.str);  // no NUL at all
    ASSERT_EQ(user_update_scan_list(dev, box.c_str(), static_cast<int>(box.size()), port.c_str(),
                                    static_cast<int>(port.size())),
              0);
    DeviceInfo rec = tz9_registered_port(kMac);
    EXPECT_EQ(rec.info, box);
    EXPECT_EQ(rec.port, "COM7");
    EXPECT_EQ(rec.port_info.slot_id, 3);
    EXPECT_EQ(rec.dev.device_type, 0x2105);  // "04" is written "21"
    EXPECT_EQ(rec.dev.slot, 9);              // slot, conn_state and hub name stay as given
    EXPECT_EQ(rec.dev.conn_state, 1);
    EXPECT_EQ(std::string(rec.dev.hub_name.str), std::string(20, 'h'));
    // Both lengths are the texts' sizes plus 65, the same rule scan_info_capacity gives.
    EXPECT_EQ(rec.dev.box_info_len, static_cast<int32_t>(box.size()) + 65);
    EXPECT_EQ(rec.dev.port_info_len, static_cast<int32_t>(rec.port_info.to_json().size()) + 65);
    EXPECT_STREQ(tz9_mac_to_str(kMac).str, "A1B2C3D4E5F6");
    EXPECT_STREQ(tz9_mac_to_ID(kMac).str, "2105A1B2C3D4E5F6");
}

// A text that does not fit its record, cut before each character of 2, 3 and 4 bytes,
// on each of its bytes, and just after it (the text fits exactly): what the record
// keeps of it.
struct Cut {
    std::string text;
    std::string kept;
};
// For each multi-byte character c and each count of its bytes that still fit, the text is the
// first room - fitting bytes of head followed by c. Example: room 16, a 2-byte c and fitting 1
// give 15 bytes of head then c, 17 bytes in all, and keep 15. When fitting equals c's size the
// text fits exactly and c is kept.
std::vector<Cut> cuts(const std::string& head, size_t room) {
    std::vector<Cut> out;
    for (const std::string c : {"\xc2\xb7", "\xef\xbc\x8c", "\xf0\x9f\x98\x80"}) {
        for (size_t fitting = 0; fitting <= c.size(); ++fitting) {  // bytes of c before the cut
            const std::string before = head.substr(0, room - fitting);
            out.push_back({before + c, before + (fitting == c.size() ? c : "")});
        }
    }
    return out;
}

// An ID (16 bytes) and a hub name (20 bytes) longer than their records are kept as far
// as they fit, never ending inside a character: one that does not fit whole is left out.
TEST_F(Registry, TextsCutToTheirRecordsNeverEndInsideACharacter) {
    // Each cut ID goes through box_text, so the case is accepted whatever the cut. The ID the
    // registry hands back shows what was kept.
    for (const Cut& id : cuts("2105A1B2C3D4E5F6", 16)) {
        tz9test::reset_registry();
        const std::string box = box_text(id.text);
        Tz9Device dev{};
        dev.mac = kMac;
        ASSERT_EQ(user_update_scan_list(dev, box.c_str(), static_cast<int>(box.size()), kPort,
                                        static_cast<int>(std::strlen(kPort))),
                  0)
            << id.text;
        EXPECT_EQ(std::string(tz9_mac_to_ID(kMac).str), id.kept);
    }
    for (const Cut& hub : cuts("abcdefghijklmnopqrst", 20)) {
        tz9test::reset_registry();
        const std::string box = box_text("2101A1B2C3D4E5F6");
        Tz9Device dev{};
        dev.mac = kMac;
        // The hub name is handed in a fixed-size field; the import keeps whole characters only.
        std::memcpy(dev.hub_name.str, hub.text.data(), std::min(hub.text.size(), sizeof dev.hub_name.str));
        ASSERT_EQ(user_update_scan_list(dev, box.c_str(), static_cast<int>(box.size()), kPort,
                                        static_cast<int>(std::strlen(kPort))),
                  0)
            << hub.text;
        EXPECT_EQ(std::string(tz9_registered_port(kMac).dev.hub_name.str), hub.kept);
    }
}

// ---- export

TEST_F(Registry, ExportNeedsRoomForTheNul) {
    // import_box fills dev, so its lengths are the capacities the registry reported.
    Tz9Device dev{};
    ASSERT_EQ(import_box("A1B2C3D4E5F6", "COM7", &dev), 0);
    const DeviceInfo rec = tz9_registered_port(dev.mac);
    const int box_len = static_cast<int>(rec.info.size());
    const int port_len = static_cast<int>(rec.port_info.to_json().size());
    // The '#' bytes show whether an export wrote anything.
    std::vector<char> box(static_cast<size_t>(dev.box_info_len), '#'), port(static_cast<size_t>(dev.port_info_len), '#');

    // Each buffer needs its text plus one byte for the NUL. A size equal to the text length, a
    // zero size or a negative size gives 3 and writes into neither buffer.
    struct SizeCase {
        int box_size, port_size, expected;
    } cases[] = {
        {box_len, port_len + 1, 3},
        {box_len + 1, port_len, 3},
        {0, port_len + 1, 3},
        {box_len + 1, -5, 3},
        {box_len + 1, port_len + 1, 0},
        {dev.box_info_len, dev.port_info_len, 0},
    };
    for (const SizeCase& c : cases) {
        std::fill(box.begin(), box.end(), '#');
        std::fill(port.begin(), port.end(), '#');
        EXPECT_EQ(user_get_scan_info(dev, box.data(), c.box_size, port.data(), c.port_size), c.expected)
            << c.box_size << " " << c.port_size;
        if (c.expected == 0) {
            EXPECT_EQ(std::string(box.data()), rec.info);
            EXPECT_EQ(std::string(port.data()), rec.port_info.to_json());
        } else {
            EXPECT_EQ(box[0], '#');  // nothing written
            EXPECT_EQ(port[0], '#');
        }
    }
    EXPECT_EQ(user_get_scan_info(dev, nullptr, 100, port.data(), 100), 3);
    EXPECT_EQ(user_get_scan_info(dev, box.data(), 100, nullptr, 100), 3);
    // A device with MAC 0 is refused as an argument (3), while a MAC with no record gives 1.
    Tz9Device zero{};
    EXPECT_EQ(user_get_scan_info(zero, box.data(), 100, port.data(), 100), 3);
    Tz9Device unknown{};
    unknown.mac = 0x1234;
    EXPECT_EQ(user_get_scan_info(unknown, box.data(), 100, port.data(), 100), 1);
}

TEST_F(Registry, ExportedTextsImportUnchanged) {
    Tz9Device dev{};
    ASSERT_EQ(import_box("A1B2C3D4E5F6", "COM7", &dev), 0);
    // The vectors start zeroed, so every byte after the exported NUL is also NUL.
    std::vector<char> box(static_cast<size_t>(dev.box_info_len)), port(static_cast<size_t>(dev.port_info_len));
    ASSERT_EQ(user_get_scan_info(dev, box.data(), dev.box_info_len, port.data(), dev.port_info_len), 0);
    tz9test::reset_registry();
    // Passing the whole capacity counts the 65 spare bytes as trailing NULs, and more than one
    // trailing NUL is refused.
    ASSERT_EQ(user_update_scan_list(dev, box.data(), dev.box_info_len, port.data(), dev.port_info_len), 3)
        << "the spare bytes after the NUL count as NULs";
    // Only the length plus one NUL is passed, which the import accepts.
    ASSERT_EQ(user_update_scan_list(dev, box.data(), static_cast<int>(strlen(box.data())) + 1, port.data(),
                                    static_cast<int>(strlen(port.data())) + 1),
              0);
    EXPECT_EQ(tz9_registered_port(dev.mac).port, "COM7");
}

// ---- connect state

TEST_F(Registry, ConnectStateArguments) {
    Tz9Device dev{};
    ASSERT_EQ(import_box("A1B2C3D4E5F6", "COM7", &dev), 0);
    // Only states 0 and 1 are accepted, and MAC 0 is refused.
    EXPECT_EQ(user_update_connect_state(dev.mac, 2), 3);
    EXPECT_EQ(user_update_connect_state(dev.mac, -1), 3);
    EXPECT_EQ(user_update_connect_state(0, 1), 3);
    // Marking an unknown MAC in use fails with 1, but releasing it succeeds, since there is
    // nothing to remove.
    EXPECT_EQ(user_update_connect_state(0x1234, 1), 1);
    EXPECT_EQ(user_update_connect_state(0x1234, 0), 0);  // never reported: fine
    EXPECT_EQ(user_update_connect_state(dev.mac, 1), 0);
    {
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        // The in-use entry is keyed by the record's port, not by the MAC.
        ASSERT_EQ(user_connected_device_map.count("COM7"), 1u);
        EXPECT_EQ(user_connected_device_map["COM7"].mac, dev.mac);
    }
    EXPECT_EQ(user_update_connect_state(dev.mac, 0), 0);
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    EXPECT_TRUE(user_connected_device_map.empty());
}

// Releasing a removes only its port, COM7; b's port stays in the map.
TEST_F(Registry, ReleasingOneBoxLeavesTheOthersInUse) {
    Tz9Device a{}, b{};
    ASSERT_EQ(import_box("0000000000A1", "COM7", &a), 0);
    ASSERT_EQ(import_box("0000000000B2", "COM8", &b), 0);
    ASSERT_EQ(user_update_connect_state(a.mac, 1), 0);
    ASSERT_EQ(user_update_connect_state(b.mac, 1), 0);
    ASSERT_EQ(user_update_connect_state(a.mac, 0), 0);
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    ASSERT_EQ(user_connected_device_map.size(), 1u);
    EXPECT_EQ(user_connected_device_map.begin()->first, "COM8");
}

// ---- MAC texts

TEST_F(Registry, MacTexts) {
    ASSERT_EQ(import_box("A1B2C3D4E5F6", "COM7"), 0);
    const Tz9Mac box = 0xA1B2C3D4E5F6ull;
    const Tz9Mac recorder = 0x665544332211ull;
    {
        // What a connection adds for its recorder.
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        // A recorder's text is stored with colons, unlike a box's text.
        mac2str_map[recorder] = "11:22:33:44:55:66";
        // get_head_id("112233445566") gives "KQH" + "22" + "00" + "33445566", the ID checked
        // below.
        mac2id_map[recorder] = get_head_id("112233445566");
    }
    EXPECT_STREQ(tz9_mac_to_str(box).str, "A1B2C3D4E5F6");
    // Too long for the record: its 12 digits, never a cut text; that text finds the MAC.
    EXPECT_STREQ(tz9_mac_to_str(recorder).str, "112233445566");
    Tz9MacStr text{};
    std::strcpy(text.str, "112233445566");
    EXPECT_EQ(tz9_str_to_mac(text), recorder);
    EXPECT_STREQ(tz9_mac_to_ID(recorder).str, "KQH220033445566");
    // An unknown MAC gives a text of all NULs, never stale bytes.
    const Tz9MacStr none = tz9_mac_to_str(0x1234);
    EXPECT_TRUE(std::all_of(std::begin(none.str), std::end(none.str), [](char c) { return c == '\0'; }));
    {
        // The box's letter case is kept.
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        mac2str_map[0xffeeddccbbaaull] = "aa:bb:cc:dd:ee:ff";
    }
    // The export drops the colons but keeps lower case.
    EXPECT_STREQ(tz9_mac_to_str(0xffeeddccbbaaull).str, "aabbccddeeff");
    std::strcpy(text.str, "A1B2C3D4E5F6");
    EXPECT_EQ(tz9_str_to_mac(text), box);
    std::strcpy(text.str, "a1b2c3d4e5f6");
    EXPECT_EQ(tz9_str_to_mac(text), 0u);  // letter case counts
    {
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        // The stored text is one character shorter; the lookup below still finds the recorder from
        // 17 unterminated bytes.
        mac2str_map[recorder] = "11:22:33:44:55:6";
    }
    std::memcpy(text.str, "11:22:33:44:55:66", 17);  // no NUL: the 17th byte does not count
    EXPECT_EQ(tz9_str_to_mac(text), recorder);
}

// Run under the thread sanitizer this shows every export takes the registry lock.
TEST_F(Registry, ExportsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string mac_text = "0000000000A" + std::to_string(t);
            const std::string port = "COM" + std::to_string(100 + t);
            Tz9MacStr text{};
            std::memcpy(text.str, mac_text.data(), mac_text.size());
            for (int i = 0; i < 200; ++i) {
                Tz9Device dev{};
                ASSERT_EQ(import_box(mac_text, port, &dev), 0);
                char box[512], port_text[512];
                EXPECT_EQ(user_get_scan_info(dev, box, sizeof box, port_text, sizeof port_text), 0);
                // The state alternates 0 and 1. The last pass, i = 199, leaves every box in use,
                // which the check after the join relies on.
                EXPECT_EQ(user_update_connect_state(dev.mac, i % 2), 0);
                EXPECT_EQ(tz9_str_to_mac(text), dev.mac);
                EXPECT_EQ(tz9_registered_port(dev.mac).port, port);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    // Repeated imports of one MAC replace its record, so four threads leave four records.
    EXPECT_EQ(info_map.size(), 4u);
    EXPECT_EQ(user_connected_device_map.size(), 4u);  // each thread's last report was "in use"
}

}  // namespace
