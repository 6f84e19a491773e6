// The serial driver on a pseudo-terminal: its device path on POSIX, a COM
// port under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "serial/serial_unix.h"
#include "support/tz9_serial_timing.h"
#include "support/tz9_wait.h"
#include "support/tz9_com_pty.h"
#include "support/tz9_wine.h"

namespace {

using Clock = tz9test::SteadyClock;
using serial::Timeout;

// Equals serial::Timeout::max(). Used as the inter-byte limit and read multiplier, it gives the
// mode these tests rely on: a read returns at once with whatever bytes are waiting, and otherwise
// waits up to the read constant for a first byte.
const uint32_t kMax = 0xFFFFFFFFu;

using tz9test::box_timeout;
using tz9test::ms_since;
using tz9test::open_box_port;

// Polls available() through wait_until so the following read starts with every written byte
// already buffered. ASSERT_TRUE inside a void helper ends only this helper, so the calling test
// carries on after a failure here.
void wait_available(serial::Serial& port, size_t count) {
    ASSERT_TRUE(tz9test::wait_until([&] { return port.available() >= count; }));
}

TEST(SerialPty, OpenIsExclusiveAndReopenWorks) {
    tz9test::ComPty pty;
    auto port = open_box_port(pty.port(), box_timeout());
    // Wine does not enforce share mode 0 on a COM port backed by a pty.
    if (!tz9test::running_under_wine()) {
        try {
            // A second Serial on the same device must fail while the first one holds it. Only the
            // message prefix and the recorded line are checked; the rest of the text is not
            // pinned.
            serial::Serial second(pty.port(), 961200);
            FAIL() << "second open succeeded";
        } catch (const serial::IOException& e) {
            EXPECT_NE(std::string(e.what()).find("Unknown error opening the serial port: "),
                      std::string::npos);
            EXPECT_NE(std::string(e.what()).find(", line 86."), std::string::npos);
        }
    }
    try {
        // Opening an object that is already open raises SerialException, not IOException.
        port->open();
        FAIL();
    } catch (const serial::SerialException& e) {
        EXPECT_STREQ(e.what(), "SerialException Serial port already open. failed.");
    }
    port->close();
    EXPECT_FALSE(port->isOpen());
    port->close();  // nothing happens
    EXPECT_NO_THROW(serial::Serial other(pty.port(), 961200));  // released on close
    // Reopening uses the stored port name, and the write followed by the pty read proves the new
    // handle carries data.
    port->open();
    EXPECT_TRUE(port->isOpen());
    port->write(std::string("ok"));
    EXPECT_EQ(pty.read(2, tz9test::k_generous_ms), "ok");
}

TEST(SerialPty, BadByteSizeFailsOpenAndLeavesNoHandle) {
    tz9test::ComPty pty;
    // The empty name leaves the port unopened. setBytesize on a closed port only stores the value,
    // so the bad size is caught by open.
    serial::Serial port("", 961200);
    port.setPort(pty.port());
    port.setBytesize(static_cast<serial::bytesize_t>(4));
    try {
        port.open();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid char len");
    }
    // The failed configure must not keep the device, which the second open just below proves.
    EXPECT_FALSE(port.isOpen());
    serial::Serial other(pty.port(), 961200);  // the device is free again
    EXPECT_TRUE(other.isOpen());
}

TEST(SerialPty, SilentPortReturnsNothingAfterAboutFiftyMs) {
    tz9test::ComPty pty;
    auto port = open_box_port(pty.port(), box_timeout());
    uint8_t buf[1024];
    auto start = Clock::now();
    // The bounds allow 5 ms of timer slack below the 50 ms limit and generous scheduling delay
    // above it.
    EXPECT_EQ(port->read(buf, sizeof(buf)), 0u);
    long long elapsed = ms_since(start);
    EXPECT_GE(elapsed, 45);
    EXPECT_LT(elapsed, 2000);
}

TEST(SerialPty, WaitingBytesReturnWithoutWaitingForMore) {
    tz9test::ComPty pty;
    // A first-byte limit far above any scheduling delay shows "at once".
    auto port = open_box_port(pty.port(), Timeout(kMax, 4000, kMax, 30, 0));
    pty.write("abc");
    wait_available(*port, 3);
    auto start = Clock::now();
    // All three bytes are waiting before the read starts, so the read returns them without running
    // to the 4000 ms first-byte limit.
    EXPECT_EQ(port->read(1024), "abc");
    // Wine treats this COMMTIMEOUTS mode as a plain total time-out.
    if (!tz9test::running_under_wine()) {
        EXPECT_LT(ms_since(start), 2000);
    }
}

TEST(SerialPty, FirstByteEndsTheWait) {
    tz9test::ComPty pty;
    auto port = open_box_port(pty.port(), Timeout(kMax, 4000, kMax, 30, 0));
    // The byte arrives 100 ms after the read begins, so the read is already blocked and must end
    // on that first byte rather than at 4000 ms.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.write("z");
    });
    auto start = Clock::now();
    EXPECT_EQ(port->read(1024), "z");
    if (!tz9test::running_under_wine()) {
        EXPECT_LT(ms_since(start), 3000);
    }
    late.join();
}

TEST(SerialPty, TotalTimeoutWaitsItsWholeTime) {
    tz9test::ComPty pty;
    // A max inter-byte limit with a zero read multiplier makes 200 ms a plain total limit. A read
    // for 1024 bytes waits the whole time even though three are already in.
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
    // Asking for exactly the four bytes sent lets the read end as soon as they arrive, well under
    // the 8000 ms limit.
    EXPECT_EQ(port->read(4), "defg");
    EXPECT_LT(ms_since(start), 4000);
}

TEST(SerialPty, WriterDoesNotWaitForABlockedReader) {
    tz9test::ComPty pty;
    // The 20000 ms first-byte limit keeps the reader blocked until "pong" arrives. The write must
    // still complete while that read is pending, so the two directions do not wait for each other.
    auto port = open_box_port(pty.port(), Timeout(kMax, 20000, kMax, 1000, 0));
    std::string got;
    std::thread reader([&] { got = port->read(16); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reader block
    EXPECT_EQ(port->write(std::string("ping")), 4u);
    EXPECT_EQ(pty.read(4, tz9test::k_generous_ms), "ping");
    pty.write("pong");
    // Joined before got is checked, because the reader thread assigns it.
    reader.join();
    EXPECT_EQ(got, "pong");
}

TEST(SerialPty, ReadlineStopsAtSizeEolOrSilence) {
    tz9test::ComPty pty;
    auto port = open_box_port(pty.port(), box_timeout());
    // Ten bytes in total. readline stops at whichever comes first: the size limit, the end-of-line
    // string (which stays in the result), or a read that returns nothing.
    pty.write("AT OK\r\nbox");
    wait_available(*port, 10);
    EXPECT_EQ(port->readline(1, "\r\n"), "A");
    EXPECT_EQ(port->readline(100, "\r\n"), "T OK\r\n");
    EXPECT_EQ(port->readline(100, "\r\n"), "box");  // silence ends the line
    pty.write("a\nb\nc");
    wait_available(*port, 5);
    // The input splits into "a\n", "b\n" and "c", and the last line is ended by silence.
    std::vector<std::string> lines = port->readlines(100, "\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a\n");
    EXPECT_EQ(lines[2], "c");
}

TEST(SerialPty, SetPortMovesAnOpenPort) {
    tz9test::ComPty first;
    tz9test::ComPty second;
    auto port = open_box_port(first.port(), box_timeout());
    // setPort on an open port releases the first device and opens the second under the same
    // object.
    port->setPort(second.port());
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(port->getPort(), second.port());
    port->write(std::string("hi"));
    EXPECT_EQ(second.read(2, tz9test::k_generous_ms), "hi");
    EXPECT_NO_THROW(serial::Serial again(first.port(), 961200));  // the first was released
}

TEST(SerialPty, FlushInputDropsWaitingBytes) {
    tz9test::ComPty pty;
    auto port = open_box_port(pty.port(), box_timeout());
    pty.write("stale");
    wait_available(*port, 5);
    // flushInput discards bytes already buffered, so only data written afterwards is read.
    port->flushInput();
    EXPECT_EQ(port->available(), 0u);
    pty.write("new");
    wait_available(*port, 3);
    EXPECT_EQ(port->read(16), "new");
}

}  // namespace
