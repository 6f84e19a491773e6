// Direct raw connection end to end against a simulated box.
// ctest-resource-lock: port_lease
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/log_capture.h"
#include "support/sim/box_sim_runner.h"
#include "support/tz9_child_process.h"
#include "support/tz9_com_pty_link.h"
#include "support/tz9_registry_reset.h"
#include "support/tz9_wait.h"
#include "tz9_port_lease.h"
#include "wog_lse_handle.h"

namespace {

using tz9test::BoxSimRunner;
using tz9test::BoxSimulator;

// The same twelve hex digits that each test passes to import_box, so tz9_sdk_connect_direct(kMac)
// looks up the port registered for that box.
const Tz9Mac kMac = 0xA1B2C3D4E5F6ull;
// Log lines are matched whole, including the two trailing newlines, so LogCapture::count counts
// complete messages.
const char kUnknown[] = "tz9_sdk_connect_direct: Unknown TZ9 MAC; enumerate or import device metadata first\n\n";
const char kLeased[] = "tz9_sdk_connect_direct: WOG port is being scanned or used by another connection\n\n";

class Direct : public ::testing::Test {
protected:
    // The registry is reset on both sides of each test, so a box imported by one test is unknown
    // to the next.
    void SetUp() override { tz9test::reset_registry(); }
    void TearDown() override { tz9test::reset_registry(); }
};

// A simulated box whose port the registry knows (as an import from a scan would say).
struct RegisteredBox {
    // runner is built from box, so box must stay declared above runner. Members are built in
    // declaration order, so the simulator exists before the runner takes it. EXPECT is used rather
    // than ASSERT because a constructor cannot return early.
    RegisteredBox() : runner(box, tz9test::make_com_pty_link()) {
        EXPECT_EQ(tz9test::import_box("A1B2C3D4E5F6", runner.link().name()), 0);
    }
    BoxSimulator box;
    BoxSimRunner runner;
};

// Reads until `until` arrived or a generous time passed.
std::string receive_until(DeviceDirectHandle* handle, const std::string& until) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tz9test::k_generous_ms);
    // Reads that return zero or a negative code are skipped, and the loop tries again until the
    // deadline. With the 100 ms receive time-out below, each pass waits at most that long. A
    // partial result is returned as it is, so a failed comparison shows what did arrive.
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        uint8_t buffer[256];
        int32_t n = tz9_sdk_direct_recv(handle, buffer, sizeof buffer);
        if (n > 0) got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    return got;
}

TEST_F(Direct, RawBytesBothWays) {
    RegisteredBox sim;
    DeviceDirectHandle* direct = tz9_sdk_connect_direct(kMac);
    ASSERT_NE(direct, nullptr);
    tz9_sdk_direct_set_recv_time_out(direct, 100);
    EXPECT_TRUE(sim.box.commands().empty()) << "opening sends nothing";

    const std::string ask = "AT+box_info?\r\n";
    EXPECT_EQ(tz9_sdk_direct_send(direct, reinterpret_cast<const uint8_t*>(ask.data()), static_cast<int32_t>(ask.size())),
              static_cast<int32_t>(ask.size()));
    const std::string reply = "AT OK\r\nbox_info:" + sim.box.box_info_json() + "\r\n";
    // The box answers the query with "AT OK" followed by its box_info JSON, and the raw bytes come
    // back unchanged.
    EXPECT_EQ(receive_until(direct, reply), reply);
    tz9_sdk_disconnect_direct(direct);
}

TEST_F(Direct, APortNameTooLongForALeaseIsReportedAsSuch) {
    // "COM" plus (max_name_bytes - 2) nines is max_name_bytes + 1 bytes long, one byte over the
    // lease limit.
    ASSERT_EQ(tz9test::import_box("A1B2C3D4E5F6", "COM" + std::string(Tz9PortLease::max_name_bytes - 2, '9')), 0);
    tz9test::LogCapture log;
    EXPECT_EQ(tz9_sdk_connect_direct(kMac), nullptr);
    EXPECT_EQ(log.count("tz9_sdk_connect_direct: WOG port name is too long for a port lease (at most 120 bytes)\n\n"), 1);
    // The oversize name must be reported as such, not as a busy port.
    EXPECT_FALSE(log.contains(kLeased));
}

TEST_F(Direct, BadBuffersAreRefusedWithoutTouchingThePort) {
    RegisteredBox sim;
    DeviceDirectHandle* direct = tz9_sdk_connect_direct(kMac);
    ASSERT_NE(direct, nullptr);
    uint8_t buffer[16] = {'A', 'T', '\r', '\n'};
    // A null buffer, a zero length and a negative length each give -22 in both directions. The
    // empty command list afterwards shows that none of these calls reached the box.
    EXPECT_EQ(tz9_sdk_direct_recv(direct, nullptr, 10), -22);
    EXPECT_EQ(tz9_sdk_direct_recv(direct, buffer, 0), -22);
    EXPECT_EQ(tz9_sdk_direct_recv(direct, buffer, -1), -22);
    EXPECT_EQ(tz9_sdk_direct_send(direct, nullptr, 4), -22);
    EXPECT_EQ(tz9_sdk_direct_send(direct, buffer, 0), -22);
    EXPECT_EQ(tz9_sdk_direct_send(direct, buffer, -4), -22);
    tz9_sdk_disconnect_direct(direct);
    EXPECT_TRUE(sim.box.commands().empty());
}

TEST_F(Direct, AReadWaitsTheTimeOutThatWasSet) {
    RegisteredBox sim;
    DeviceDirectHandle* direct = tz9_sdk_connect_direct(kMac);
    ASSERT_NE(direct, nullptr);
    tz9_sdk_direct_set_recv_time_out(direct, 200);
    uint8_t buffer[16];
    const auto start = std::chrono::steady_clock::now();
    // No data is sent, so the read can only end by timing out.
    const int32_t n = tz9_sdk_direct_recv(direct, buffer, sizeof buffer);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(n, -138);  // the serial read time-out
    // The 190 ms lower bound allows 10 ms of timer slack below the 200 ms that was set.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(5));
    tz9_sdk_disconnect_direct(direct);
}

TEST_F(Direct, UnregisteredBoxIsRefusedWithALogLine) {
    tz9test::LogCapture log;
    EXPECT_EQ(tz9_sdk_connect_direct(kMac), nullptr);
    // MAC 0 is just as unknown as an unimported box; the count of 2 means one log line per refused
    // call.
    EXPECT_EQ(tz9_sdk_connect_direct(0), nullptr);
    EXPECT_EQ(log.count(kUnknown), 2);
}

TEST_F(Direct, OneDirectConnectionPerPortAndTheLeaseIsReturnedOnClose) {
    RegisteredBox sim;
    tz9test::LogCapture log;
    DeviceDirectHandle* first = tz9_sdk_connect_direct(kMac);
    ASSERT_NE(first, nullptr);
    // While the first handle holds the port's lease, a second direct connection is refused with
    // exactly one kLeased line.
    EXPECT_EQ(tz9_sdk_connect_direct(kMac), nullptr);
    EXPECT_EQ(log.count(kLeased), 1);
    tz9_sdk_disconnect_direct(first);
    // Connecting succeeds again after the disconnect, which shows that closing returned the lease.
    DeviceDirectHandle* again = tz9_sdk_connect_direct(kMac);
    EXPECT_NE(again, nullptr);
    tz9_sdk_disconnect_direct(again);
}

TEST_F(Direct, APortThatDoesNotOpenGivesNullAndReleasesTheLease) {
    ASSERT_EQ(tz9test::import_box("A1B2C3D4E5F6", "COM250"), 0);
    tz9test::LogCapture log;
    EXPECT_EQ(tz9_sdk_connect_direct(kMac), nullptr);
    // Exactly one line carries the function's prefix, and it is not the lease message.
    EXPECT_EQ(log.count("tz9_sdk_connect_direct: "), 1);
    EXPECT_FALSE(log.contains(kLeased));
    // The lease can be acquired here only if the failed connect released it.
    Tz9PortLease lease("COM250", true);
    EXPECT_TRUE(lease.acquired());
}

TEST_F(Direct, ANullHandleIsRefused) {
    uint8_t buffer[4] = {};
    // A null handle must not crash disconnect or set_recv_time_out, and recv and send both report
    // -22.
    tz9_sdk_disconnect_direct(nullptr);
    tz9_sdk_direct_set_recv_time_out(nullptr, 10);
    EXPECT_EQ(tz9_sdk_direct_recv(nullptr, buffer, 4), -22);
    EXPECT_EQ(tz9_sdk_direct_send(nullptr, buffer, 4), -22);
}

// Runs in a child process, which holds COM246's lease until the parent releases it. It reports
// whether the lease was acquired.
TEST(DirectChild, DISABLED_HoldCom246) {
    Tz9PortLease lease("COM246");
    tz9test::child_say(lease.acquired() ? "held" : "refused");
    tz9test::child_wait_for_parent();
}

TEST_F(Direct, APortLeasedByAnotherProcessIsRefused) {
    ASSERT_EQ(tz9test::import_box("A1B2C3D4E5F6", "COM246"), 0);
    tz9test::ChildProcess child("DirectChild.DISABLED_HoldCom246");
    // Waiting for "held" makes sure the lease belongs to the other process before the parent tries
    // to connect.
    ASSERT_TRUE(child.wait_for("held"));
    tz9test::LogCapture log;
    EXPECT_EQ(tz9_sdk_connect_direct(kMac), nullptr);
    EXPECT_EQ(log.count(kLeased), 1);
    // Releasing the child lets it finish and drop its lease; an exit code of 0 means its test
    // passed.
    child.release();
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
