// What only POSIX shows of the serial driver: the termios settings, a write
// that a full pty cuts short, and a device that hangs up.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "serial/serial_unix.h"
#include "support/tz9_serial_timing.h"
#include "support/tz9_pty.h"

namespace {

using Clock = tz9test::SteadyClock;
using serial::Timeout;

using tz9test::box_timeout;
using tz9test::ms_since;
using tz9test::open_box_port;

TEST(SerialPosix, MissingDeviceNamesItWithoutPrefix) {
    try {
        serial::Serial port("/dev/tz9-no-such-port", 961200);
        FAIL();
    } catch (const serial::IOException& e) {
        EXPECT_STREQ(e.what(),
                     "IO Exception: Specified port, /dev/tz9-no-such-port, does not exist., file "
                     "module_lib/serial/src/impl/win, line 83.");
    }
}

TEST(SerialPosix, LineSettingsReachTheDriver) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), box_timeout());
    ASSERT_TRUE(port->isOpen());
    struct termios2 t {};
    ASSERT_EQ(ioctl(pty.observer_fd(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, 961200u);  // not rounded to a standard rate
    EXPECT_EQ(t.c_ispeed, 961200u);
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

    // (A pty keeps no parity, so only stop bits and flow control are visible.)
    port->setStopbits(serial::stopbits_two);
    port->setFlowcontrol(serial::flowcontrol_hardware);
    ASSERT_EQ(ioctl(pty.observer_fd(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
    port->setFlowcontrol(serial::flowcontrol_software);
    ASSERT_EQ(ioctl(pty.observer_fd(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
}

TEST(SerialPosix, WriteEndsAtItsTimeoutWhenTheDeviceStopsReading) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), box_timeout());
    std::string big(1 << 20, 'x');  // far more than the pty buffers
    auto start = Clock::now();
    size_t n = port->write(big);
    long long elapsed = ms_since(start);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, big.size());
    EXPECT_GE(elapsed, 25);
    EXPECT_LT(elapsed, 3000);
}

TEST(SerialPosix, HangUpIsAReadError) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), box_timeout());
    pty.close_master();
    uint8_t b;
    try {
        port->read(&b, 1);
        FAIL();
    } catch (const serial::IOException& e) {
        EXPECT_STREQ(e.what(),
                     "IO Exception: Error while reading from the serial port: 5, file "
                     "module_lib/serial/src/impl/win, line 340.");
    }
    EXPECT_TRUE(port->isOpen());  // a failed read does not close the port
}

}  // namespace
