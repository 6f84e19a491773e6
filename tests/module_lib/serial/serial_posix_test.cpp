// The serial driver on real pseudo-terminals.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "serial/serial_unix.h"
#include "support/tz9_pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using serial::Timeout;

const uint32_t kMax = 0xFFFFFFFFu;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::unique_ptr<serial::Serial> open_box_port(const std::string& name, Timeout t) {
    return std::make_unique<serial::Serial>(name, 961200, t, serial::eightbits,
                                            serial::parity_none, serial::stopbits_one,
                                            serial::flowcontrol_none);
}

// Port object defaults: at once when bytes wait, else up to 50 ms for the first.
Timeout box_timeout() { return Timeout(kMax, 50, kMax, 30, 0); }

void wait_available(serial::Serial& port, size_t count) {
    auto start = Clock::now();
    while (port.available() < count && ms_since(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(port.available(), count);
}

TEST(SerialPty, MissingDeviceNamesItWithoutPrefix) {
    try {
        serial::Serial port("/dev/tz9-no-such-port", 961200);
        FAIL();
    } catch (const serial::IOException& e) {
        EXPECT_STREQ(e.what(),
                     "IO Exception: Specified port, /dev/tz9-no-such-port, does not exist., file "
                     "module_lib/serial/src/impl/win, line 83.");
    }
}

TEST(SerialPty, LineSettingsReachTheDriver) {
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

TEST(SerialPty, OpenIsExclusiveAndReopenWorks) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), box_timeout());
    try {
        serial::Serial second(pty.port(), 961200);
        FAIL() << "second open succeeded";
    } catch (const serial::IOException& e) {
        EXPECT_NE(std::string(e.what()).find("Unknown error opening the serial port: "),
                  std::string::npos);
        EXPECT_NE(std::string(e.what()).find(", line 86."), std::string::npos);
    }
    try {
        port->open();
        FAIL();
    } catch (const serial::SerialException& e) {
        EXPECT_STREQ(e.what(), "SerialException Serial port already open. failed.");
    }
    port->close();
    EXPECT_FALSE(port->isOpen());
    port->close();  // nothing happens
    EXPECT_NO_THROW(serial::Serial other(pty.port(), 961200));  // released on close
    port->open();
    EXPECT_TRUE(port->isOpen());
    port->write(std::string("ok"));
    EXPECT_EQ(pty.read(2, 5000), "ok");
}

TEST(SerialPty, BadByteSizeFailsOpenAndLeavesNoHandle) {
    tz9test::PtyPair pty;
    serial::Serial port("", 961200);
    port.setPort(pty.port());
    port.setBytesize(static_cast<serial::bytesize_t>(4));
    try {
        port.open();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid char len");
    }
    EXPECT_FALSE(port.isOpen());
    serial::Serial other(pty.port(), 961200);  // the device is free again
    EXPECT_TRUE(other.isOpen());
}

TEST(SerialPty, SilentPortReturnsNothingAfterAboutFiftyMs) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), box_timeout());
    uint8_t buf[1024];
    auto start = Clock::now();
    EXPECT_EQ(port->read(buf, sizeof(buf)), 0u);
    long long elapsed = ms_since(start);
    EXPECT_GE(elapsed, 45);
    EXPECT_LT(elapsed, 2000);
}

TEST(SerialPty, WaitingBytesReturnWithoutWaitingForMore) {
    tz9test::PtyPair pty;
    // A first-byte limit far above any scheduling delay shows "at once".
    auto port = open_box_port(pty.port(), Timeout(kMax, 4000, kMax, 30, 0));
    pty.write("abc");
    wait_available(*port, 3);
    auto start = Clock::now();
    EXPECT_EQ(port->read(1024), "abc");
    EXPECT_LT(ms_since(start), 2000);
}

TEST(SerialPty, FirstByteEndsTheWait) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), Timeout(kMax, 8000, kMax, 30, 0));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.write("z");
    });
    auto start = Clock::now();
    EXPECT_EQ(port->read(1024), "z");
    EXPECT_LT(ms_since(start), 4000);
    late.join();
}

TEST(SerialPty, TotalTimeoutWaitsItsWholeTime) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), Timeout(kMax, 200, 0, 30, 0));
    pty.write("abc");
    wait_available(*port, 3);
    auto start = Clock::now();
    EXPECT_EQ(port->read(1024), "abc");
    long long elapsed = ms_since(start);
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 3000);

    // All requested bytes in: no reason to wait for the limit.
    Timeout longer(kMax, 8000, 0, 30, 0);
    port->setTimeout(longer);
    pty.write("defg");
    start = Clock::now();
    EXPECT_EQ(port->read(4), "defg");
    EXPECT_LT(ms_since(start), 4000);
}

TEST(SerialPty, WriteEndsAtItsTimeoutWhenTheDeviceStopsReading) {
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

TEST(SerialPty, HangUpIsAReadError) {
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

TEST(SerialPty, WriterDoesNotWaitForABlockedReader) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), Timeout(kMax, 20000, kMax, 1000, 0));
    std::string got;
    std::thread reader([&] { got = port->read(16); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reader block
    EXPECT_EQ(port->write(std::string("ping")), 4u);
    EXPECT_EQ(pty.read(4, 5000), "ping");
    pty.write("pong");
    reader.join();
    EXPECT_EQ(got, "pong");
}

TEST(SerialPty, ReadlineStopsAtSizeEolOrSilence) {
    tz9test::PtyPair pty;
    auto port = open_box_port(pty.port(), box_timeout());
    pty.write("AT OK\r\nbox");
    wait_available(*port, 10);
    EXPECT_EQ(port->readline(1, "\r\n"), "A");
    EXPECT_EQ(port->readline(100, "\r\n"), "T OK\r\n");
    EXPECT_EQ(port->readline(100, "\r\n"), "box");  // silence ends the line
    pty.write("a\nb\nc");
    wait_available(*port, 5);
    std::vector<std::string> lines = port->readlines(100, "\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a\n");
    EXPECT_EQ(lines[2], "c");
}

TEST(SerialPty, SetPortMovesAnOpenPort) {
    tz9test::PtyPair first;
    tz9test::PtyPair second;
    auto port = open_box_port(first.port(), box_timeout());
    port->setPort(second.port());
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(port->getPort(), second.port());
    port->write(std::string("hi"));
    EXPECT_EQ(second.read(2, 5000), "hi");
    EXPECT_NO_THROW(serial::Serial again(first.port(), 961200));  // the first was released
}

}  // namespace
