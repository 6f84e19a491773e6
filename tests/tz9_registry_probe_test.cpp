// The box probe of the scan against simulated boxes on pseudo-terminals that the
// serial listing shows through its test seam.
// ctest-resource-lock: port_lease
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/list_ports_seam.h"
#include "support/log_capture.h"
#include "support/sim/box_sim_runner.h"
#include "support/tz9_child_process.h"
#include "support/tz9_com_pty_link.h"
#include "support/tz9_registry_reset.h"
#include "support/tz9_wait.h"
#include "tz9_registry.h"
#include "wog_lse_handle.h"

namespace {

using tz9test::BoxConfig;
using tz9test::BoxSimRunner;
using tz9test::BoxSimulator;

const char kBoxHardwareId[] = "USB\\VID_303A&PID_4001\\0";
const Tz9Mac kMac = 0xA1B2C3D4E5F6ull;

// A simulated box on a port that the listing shows with the given hardware id.
struct ListedBox {
    explicit ListedBox(BoxConfig config = BoxConfig(), const std::string& hardware_id = kBoxHardwareId)
        : box(std::move(config)), runner(box, tz9test::make_com_pty_link()) {
        serial::list_ports_add_extra({port(), "Tz9 box (simulated)", hardware_id});
    }
    std::string port() { return runner.link().name(); }
    int count(const std::string& command) {
        auto all = box.commands();
        return static_cast<int>(std::count(all.begin(), all.end(), command));
    }

    BoxSimulator box;
    BoxSimRunner runner;
};

class Probe : public ::testing::Test {
protected:
    void SetUp() override { tz9test::reset_registry(); }
    void TearDown() override {
        serial::list_ports_clear_extra();
        tz9test::reset_registry();
    }
    static DevicesType scan() { return update_all_devices("pc_usb_default", false); }
    // The probe gives a box a few tens of milliseconds to answer, which a loaded machine
    // can miss: scans until the box on sim's port is found, as a user scans again.
    static DevicesType scan_until_found(ListedBox& sim) {
        DevicesType found;
        tz9test::wait_until([&] {
            found = scan();
            return found.count(sim.port()) != 0;
        });
        return found;
    }
    // The commands of the last probe: from the last "AT+stop_acq" on.
    static std::vector<std::string> last_probe(ListedBox& sim) {
        const std::vector<std::string> all = sim.box.commands();
        auto start = std::find(all.rbegin(), all.rend(), "AT+stop_acq");
        return start == all.rend() ? all : std::vector<std::string>(std::prev(start.base()), all.end());
    }
};

TEST_F(Probe, FindsABoxAndRegistersItByteForByte) {
    BoxConfig config;
    config.box_id = "0405A1B2C3D4E5F6";
    ListedBox sim(config);
    DevicesType found = scan_until_found(sim);

    ASSERT_EQ(found.count(sim.port()), 1u);
    const Tz9Device& dev = found[sim.port()];
    EXPECT_EQ(dev.mac, kMac);
    EXPECT_EQ(dev.slot, 0);
    EXPECT_STREQ(dev.hub_name.str, "pc_usb_default");
    EXPECT_EQ(dev.device_type, 0x2105);
    EXPECT_EQ(dev.conn_state, 0);

    const DeviceInfo rec = tz9_registered_port(kMac);
    EXPECT_EQ(rec.info, sim.box.box_info_json());
    EXPECT_EQ(rec.port, sim.port());
    EXPECT_EQ(rec.port_info.hardware_id, kBoxHardwareId);
    EXPECT_EQ(dev.box_info_len, static_cast<int32_t>(rec.info.size()) + 65);
    EXPECT_EQ(dev.port_info_len, static_cast<int32_t>(rec.port_info.to_json().size()) + 65);
    EXPECT_EQ(rec.dev.device_type, dev.device_type);
    EXPECT_EQ(rec.dev.box_info_len, dev.box_info_len);
    EXPECT_STREQ(tz9_mac_to_str(kMac).str, "A1B2C3D4E5F6");
    EXPECT_STREQ(tz9_mac_to_ID(kMac).str, "2105A1B2C3D4E5F6");

    EXPECT_EQ(last_probe(sim), (std::vector<std::string>{"AT+stop_acq", "AT+box_info?"}));
}

// A box is registered only with box information that every process can import
// again from a snapshot: the probe and the import apply one rule.
TEST_F(Probe, RegistersOnlyBoxInformationThatTheImportAccepts) {
    struct Case {
        const char* reply;  // what the box answers after "box_info:"
        Tz9Mac mac;         // 0: refused
    } cases[] = {
        // family 0x21 without "boxName" and "headMac"
        {"{\"boxId\":\"2101\",\"boxMac\":\"a1\"}", 0},
        {"{\"boxId\":\"2101\",\"boxMac\":\"a2\",\"boxName\":\"b\",\"headMac\":\"not-a-mac\"}", 0},
        {"{\"boxId\":\"0501\",\"boxMac\":\"a3z\"}", 0},
        {"{\"boxId\":\"0501\",\"boxMac\":\"00\"}", 0},
        {"{\"boxId\":\"\",\"boxMac\":\"a5\"}", 0},
        // "boxMac" outside the box information
        {"{\"boxId\":\"0501\"}\r\n\"boxMac\":\"a6\"", 0},
        // family 0x05 needs neither "boxName" nor "headMac"
        {"{\"boxId\":\"0501\",\"boxMac\":\"a7\"}", 0xa7},
        {"{\"boxId\":\"0401\",\"boxMac\":\"A8\",\"boxName\":\"b\",\"headMac\":\"\"}", 0xa8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        tz9test::reset_registry();
        serial::list_ports_clear_extra();
        BoxConfig config;
        config.box_info_text = c.reply;
        ListedBox sim(config);
        tz9test::LogCapture log;
        const std::string refused = "update_all_devices: box information on " + sim.port() + " refused: ";
        DevicesType found;
        // The probe takes what the box answered within its own short time-outs; on a
        // loaded machine the answer may come too late, and the next scan reads it.
        ASSERT_TRUE(tz9test::wait_until(
            [&] {
                found = scan();
                return found.count(sim.port()) != 0 || log.count(refused) != 0;
            }));
        if (c.mac == 0) {
            EXPECT_EQ(found.count(sim.port()), 0u);
            EXPECT_EQ(log.count(refused), 1);
            std::lock_guard<std::mutex> guard(tz9_devices_lock);
            EXPECT_TRUE(info_map.empty());
            continue;
        }
        ASSERT_EQ(found.count(sim.port()), 1u);
        EXPECT_EQ(found[sim.port()].mac, c.mac);
        // What the probe stored imports unchanged, as a snapshot carries it.
        const DeviceInfo rec = tz9_registered_port(c.mac);
        const std::string port_text = rec.port_info.to_json();
        EXPECT_EQ(user_update_scan_list(found[sim.port()], rec.info.c_str(), static_cast<int>(rec.info.size()),
                                        port_text.c_str(), static_cast<int>(port_text.size())),
                  0);
    }
}

TEST_F(Probe, AStreamingBoxCostsOneMoreRead) {
    ListedBox sim;
    sim.box.feed(reinterpret_cast<const uint8_t*>("AT+start_acq\r\n"), 14, sim.runner.now_us());
    // A few packets wait in the port before the probe opens it.
    ASSERT_TRUE(tz9test::wait_until([&] { return sim.box.stats().packets_intact >= 3; }));
    DevicesType found = scan_until_found(sim);

    EXPECT_EQ(found.count(sim.port()), 1u);
    auto commands = sim.box.commands();
    auto times = sim.box.command_times_us();
    auto stop = std::find(commands.begin(), commands.end(), "AT+stop_acq") - commands.begin();
    auto info = std::find(commands.begin(), commands.end(), "AT+box_info?") - commands.begin();
    ASSERT_LT(static_cast<size_t>(info), commands.size());
    ASSERT_LT(stop, info);
    // The tail of the stream is given 100 ms to arrive before the box is asked.
    EXPECT_GE(times[static_cast<size_t>(info)] - times[static_cast<size_t>(stop)], 100000);
}

TEST_F(Probe, ASilentBoxIsReinitialisedAndNotListed) {
    ListedBox sim;
    tz9test::BoxFaults faults;
    faults.silent = true;
    sim.box.set_faults(faults);
    DevicesType found = scan();
    EXPECT_EQ(found.count(sim.port()), 0u);
    EXPECT_TRUE(tz9test::wait_until([&] { return sim.count("AT+usb_reinit") != 0; }));
    EXPECT_EQ(sim.box.commands(), (std::vector<std::string>{"AT+stop_acq", "AT+box_info?", "AT+usb_reinit"}));
}

TEST_F(Probe, TheRegistryStaysFreeWhileABoxIsProbed) {
    ListedBox sim;
    tz9test::BoxFaults faults;
    faults.silent = true;  // the probe then spends all its reads waiting
    sim.box.set_faults(faults);
    std::thread scanner([] { scan(); });
    ASSERT_TRUE(tz9test::wait_until([&] { return sim.count("AT+stop_acq") != 0; }));
    ASSERT_EQ(sim.count("AT+stop_acq"), 1);
    const bool free = tz9_devices_lock.try_lock();
    if (free) tz9_devices_lock.unlock();
    EXPECT_TRUE(free);
    scanner.join();
}

// Stopped while it probes one of many silent ports, the scan starts no further port:
// it returns, and the ports after the one it was at are never asked.
TEST_F(Probe, AStoppedScanProbesNoFurtherPort) {
    constexpr int k_ports = 8;
    std::vector<std::unique_ptr<ListedBox>> sims;
    for (int n = 0; n < k_ports; ++n) {
        sims.emplace_back(new ListedBox);
        tz9test::BoxFaults faults;
        faults.silent = true;
        sims.back()->box.set_faults(faults);
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    DevicesType found;
    std::thread scanner([&] {
        found = update_all_devices("pc_usb_default", false, [&] { return stop.load(); });
        done = true;
    });
    // The scan takes the ports in the listing's order: the first is being probed.
    ASSERT_TRUE(tz9test::wait_until([&] { return sims[0]->count("AT+stop_acq") != 0; }));
    stop = true;
    scanner.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(found.empty());
    // A loaded machine may let the scan reach a port or two more before the stop.
    for (int n = k_ports / 2; n < k_ports; ++n) EXPECT_TRUE(sims[n]->box.commands().empty()) << sims[n]->port();
}

TEST_F(Probe, OnlyTheTwoReceiverUsbIdsAreProbed) {
    struct Case {
        const char* hardware_id;
        bool probed;
    } cases[] = {
        {"USB\\VID_303A&PID_4001\\0", true},
        {"USB\\VID_cafe&PID_4011\\5&1", true},
        {"USB\\VID_303A&PID_4002\\0", false},
        {"USB\\VID_CAFE&PID_4001\\0", false},
        {"PCI\\VEN_8086&DEV_1234", false},
        {"", false},
    };
    for (const Case& c : cases) {
        tz9test::reset_registry();
        serial::list_ports_clear_extra();
        ListedBox sim(BoxConfig(), c.hardware_id);
        DevicesType found = c.probed ? scan_until_found(sim) : scan();
        EXPECT_EQ(found.count(sim.port()), c.probed ? 1u : 0u) << c.hardware_id;
        EXPECT_EQ(sim.box.commands().empty(), !c.probed) << c.hardware_id;
    }
}

TEST_F(Probe, APortThatDoesNotOpenIsLoggedAndSkipped) {
    tz9test::LogCapture log;
    serial::list_ports_add_extra({"COM251", "gone", kBoxHardwareId});
    DevicesType found = scan();
    EXPECT_EQ(found.count("COM251"), 0u);
    EXPECT_EQ(log.count("update_all_devices: try warning COM251\n\n"), 1);
    EXPECT_EQ(log.count("update_all_devices: 165 "), 1);
}

TEST_F(Probe, APortInUseByTheApplicationIsAnsweredFromTheRegistry) {
    ListedBox sim;
    ASSERT_EQ(scan_until_found(sim).count(sim.port()), 1u);
    ASSERT_EQ(user_update_connect_state(kMac, 1), 0);
    const size_t probes = sim.box.commands().size();

    DevicesType found = scan();
    ASSERT_EQ(found.count(sim.port()), 1u);
    EXPECT_EQ(found[sim.port()].mac, kMac);
    EXPECT_EQ(found[sim.port()].conn_state, 0);  // as the registry stored it
    EXPECT_EQ(sim.box.commands().size(), probes);

    ASSERT_EQ(user_update_connect_state(kMac, 0), 0);
    EXPECT_EQ(scan_until_found(sim).count(sim.port()), 1u);
    EXPECT_GT(sim.box.commands().size(), probes);
}

TEST_F(Probe, APortThisProcessConnectsToIsNotProbed) {
    ListedBox sim;
    ASSERT_EQ(scan_until_found(sim).count(sim.port()), 1u);
    const size_t probes = sim.box.commands().size();
    Tz9Device held{};
    held.mac = 0x77;
    {
        // What a connection's constructor adds (it holds no lease in this test).
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        connected_device_map[sim.port()] = held;
    }
    DevicesType found = scan();
    // The map names a MAC the registry lacks: its own record is reported.
    ASSERT_EQ(found.count(sim.port()), 1u);
    EXPECT_EQ(found[sim.port()].mac, 0x77u);
    EXPECT_EQ(sim.box.commands().size(), probes);
}

TEST_F(Probe, ADirectConnectionMakesThePortBusyUntilItCloses) {
    ListedBox sim;
    ASSERT_EQ(scan_until_found(sim).count(sim.port()), 1u);
    DeviceDirectHandle* direct = tz9_sdk_connect_direct(kMac);
    ASSERT_NE(direct, nullptr);
    const size_t probes = sim.box.commands().size();
    DevicesType found = scan();
    ASSERT_EQ(found.count(sim.port()), 1u);
    EXPECT_EQ(found[sim.port()].conn_state, 1);
    EXPECT_EQ(sim.box.commands().size(), probes);

    tz9_sdk_disconnect_direct(direct);
    found = scan_until_found(sim);
    ASSERT_EQ(found.count(sim.port()), 1u);
    EXPECT_EQ(found[sim.port()].conn_state, 0);
    EXPECT_GT(sim.box.commands().size(), probes);
}

// ---- a port leased by another process

TEST(ProbeChild, DISABLED_HoldCom247And248) {
    Tz9PortLease a("COM247");
    Tz9PortLease b("COM248");
    tz9test::child_say(a.acquired() && b.acquired() ? "held" : "refused");
    tz9test::child_wait_for_parent();
}

TEST_F(Probe, APortLeasedElsewhereIsAnsweredWithTheLowestMacThatNamesIt) {
    tz9test::ChildProcess child("ProbeChild.DISABLED_HoldCom247And248");
    ASSERT_TRUE(child.wait_for("held"));
    ASSERT_EQ(tz9test::import_box("0000000000B2", "COM247"), 0);
    ASSERT_EQ(tz9test::import_box("0000000000A1", "COM247"), 0);
    ASSERT_EQ(tz9test::import_box("0000000000C3", "COM9"), 0);
    serial::list_ports_add_extra({"COM247", "box", kBoxHardwareId});
    serial::list_ports_add_extra({"COM248", "box", kBoxHardwareId});
    tz9test::LogCapture log;

    DevicesType found = scan();
    ASSERT_EQ(found.count("COM247"), 1u);
    EXPECT_EQ(found["COM247"].mac, 0xA1u);
    EXPECT_EQ(found["COM247"].conn_state, 1);
    EXPECT_EQ(found.count("COM248"), 0u);  // busy, and no record names it
    EXPECT_FALSE(log.contains("try warning")) << "a busy port is never opened";
    // The registry's own record keeps its state.
    EXPECT_EQ(tz9_registered_port(0xA1).dev.conn_state, 0);
    child.release();
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
