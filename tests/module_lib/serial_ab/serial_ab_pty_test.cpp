// The port object over a pseudo-terminal: its device path on POSIX, a COM
// port under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "serial/list_ports_seam.h"
#include "serial_ab/serial_ab.h"
#include "support/tz9_com_pty.h"
#include "support/tz9_serial_timing.h"
#include "support/tz9_wait.h"

namespace {

using Clock = tz9test::SteadyClock;
using tz9test::ms_since;

TEST(SerialAbPty, DefaultReadWaitsAboutFiftyMsAndSetReadTimeoutApplies) {
    tz9test::ComPty pty;
    SerialAb port(pty.port());
    ASSERT_TRUE(port.isOpen());
    uint8_t buf[1024];
    auto start = Clock::now();
    // -138 is what recv_raw returns when nothing arrives within the read time-out.
    EXPECT_EQ(port.recv_raw(buf, sizeof(buf)), -138);  // nothing within the time-out
    long long quick = ms_since(start);
    EXPECT_GE(quick, 45);
    EXPECT_LT(quick, 2000);

    port.set_read_timeout(200);  // (max, 200, 0, 30, 0): total wait
    pty.write("ab");
    start = Clock::now();
    // Two bytes are waiting but the read asks for 1024, so under the total limit it waits the full
    // 200 ms.
    EXPECT_EQ(port.read(sizeof(buf)), "ab");
    long long slow = ms_since(start);
    EXPECT_GE(slow, 190);
    EXPECT_LT(slow, 3000);
}

TEST(SerialAbPty, ReadTimeoutSetBeforeOpenIsUsedAtCreation) {
    tz9test::ComPty pty;
    SerialAb port;
    port.setPort(pty.port());
    // Set on a closed object, the value is stored and applied when open creates the driver, as the
    // 190 ms lower bound shows.
    port.set_read_timeout(200);
    port.open();
    auto start = Clock::now();
    EXPECT_EQ(port.read(16), "");
    EXPECT_GE(ms_since(start), 190);
}

TEST(SerialAbPty, SetPortAfterOpenDoesNotMoveThePort) {
    tz9test::ComPty first;
    tz9test::ComPty second;
    SerialAb port(first.port());
    // setPort on an open SerialAb does not take effect: after close and open, the data still
    // reaches the first device.
    port.setPort(second.port());
    port.close();
    EXPECT_FALSE(port.isOpen());
    port.open();
    EXPECT_EQ(port.write("AT+stop_acq\r\n"), 13u);
    EXPECT_EQ(first.read(13, tz9test::k_generous_ms), "AT+stop_acq\r\n");
    // The driver's SerialException passes through for an open on an open port.
    try {
        port.open();
        FAIL();
    } catch (const serial::SerialException& e) {
        EXPECT_STREQ(e.what(), "SerialException Serial port already open. failed.");
    }
}

TEST(SerialAbPty, RawTransfersReportFixedCodes) {
    tz9test::ComPty pty;
    SerialAb port(pty.port());
    const uint8_t out[3] = {'a', 'b', 'c'};
    EXPECT_EQ(port.write_raw(out, 3), 3);
    EXPECT_EQ(pty.read(3, tz9test::k_generous_ms), "abc");
    pty.write("xy");
    uint8_t in[8];
    int32_t n = -138;
    // Polls until recv_raw returns something other than the no-data code, then expects the two
    // bytes.
    ASSERT_TRUE(tz9test::wait_until([&] { return (n = port.recv_raw(in, sizeof(in))) != -138; }));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(port.recv_raw(in, -1), 0);  // never a huge read into a small buffer
    EXPECT_EQ(port.write_raw(out, 0), 0);
    port.close();
    // After close, recv_raw gives 0 while write_raw gives -126, so a write on a closed port is
    // distinguishable from the read time-out code.
    EXPECT_EQ(port.recv_raw(in, sizeof(in)), 0);
    EXPECT_EQ(port.write_raw(out, 3), -126);
}

TEST(SerialAbPty, WritersMeetAnOpenOrAClosedPortDuringReopen) {
    tz9test::ComPty pty;
    SerialAb port(pty.port());
    std::atomic<bool> stop{false};
    std::atomic<int> written{0}, refused{0};
    std::thread writer([&] {
        while (!stop) {
            try {
                // Counts only full 14-byte writes and refusals. Any other exception is uncaught in
                // this thread and would end the process.
                if (port.write("AT+box_info?\r\n") == 14) ++written;
            } catch (const serial::PortNotOpenedException&) {
                ++refused;
            }
        }
    });
    // Keeps the pty from filling, so the writer never blocks on a full buffer.
    std::thread drain([&] {
        while (!stop) pty.read(4096, 20);
    });
    auto start = Clock::now();
    // At least 200 reopens, continuing until 20 writes have succeeded, but never past
    // k_generous_ms.
    for (int i = 0; (i < 200 || written < 20) && ms_since(start) < tz9test::k_generous_ms; ++i) {
        port.close();
        port.open();
    }
    stop = true;
    writer.join();
    drain.join();
    EXPECT_GE(written.load(), 20);  // writes went through between reopens, none failed otherwise
    EXPECT_TRUE(port.isOpen());
}

TEST(SerialAbPty, ASeamPortLooksLikeABoxPortAndOpens) {
    tz9test::ComPty pty;
    // Injects a listing entry of port, description and hardware id. It is cleared right after
    // listing so later tests do not see it.
    serial::list_ports_add_extra({pty.port(), "Tz9 box (pty)", "USB\\VID_303A&PID_4001\\0"});
    std::vector<PortInfoAb> ports = ListSerialPort::list_ports("pc_usb_default");
    serial::list_ports_clear_extra();
    ASSERT_FALSE(ports.empty());
    // The injected entry comes last in the local listing.
    const PortInfoAb& box = ports.back();
    EXPECT_EQ(box.port, pty.port());
    EXPECT_NE(box.hardware_id.find("VID_303A&PID_4001"), std::string::npos);
    SerialAb port(box.port);
    EXPECT_TRUE(port.isOpen());
}

}  // namespace
