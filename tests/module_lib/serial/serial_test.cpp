// Behaviour of the serial driver that needs no device.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "serial/serial_unix.h"

namespace {

// Path text that every driver IOException embeds after ", file "; used to build the expected
// messages.
const char* const kImplFile = "module_lib/serial/src/impl/win";

// Each exception type has a fixed wrapper. IOException appends the file and line it is given and
// reports error number 0 when none is passed; the other two place their text between the type name
// and " failed.".
TEST(SerialExceptions, TextsFollowTheirFixedForms) {
    serial::IOException io("some/file", 83, "Specified port, COM9, does not exist.");
    EXPECT_STREQ(io.what(),
                 "IO Exception: Specified port, COM9, does not exist., file some/file, line 83.");
    EXPECT_EQ(io.getErrorNumber(), 0);
    EXPECT_STREQ(serial::SerialException("Serial port already open.").what(),
                 "SerialException Serial port already open. failed.");
    EXPECT_STREQ(serial::PortNotOpenedException("Serial::read").what(),
                 "PortNotOpenedException Serial::read failed.");
}

TEST(SerialTimeout, SimpleTimeoutBoundsReadAndWriteAlike) {
    // simpleTimeout(30) puts 30 ms in both constants, zero in both multipliers and max as the
    // inter-byte limit, so a transfer of any size is bounded by 30 ms in total.
    serial::Timeout t = serial::Timeout::simpleTimeout(30);
    EXPECT_EQ(serial::Timeout::max(), 0xFFFFFFFFu);
    EXPECT_EQ(t.inter_byte_timeout, 0xFFFFFFFFu);
    EXPECT_EQ(t.read_timeout_constant, 30u);
    EXPECT_EQ(t.read_timeout_multiplier, 0u);
    EXPECT_EQ(t.write_timeout_constant, 30u);
    EXPECT_EQ(t.write_timeout_multiplier, 0u);
}

TEST(SerialClosed, EveryTransferNamesItsOperation) {
    serial::Serial port;  // no name: nothing is opened
    EXPECT_FALSE(port.isOpen());
    // available() and close() are accepted on a closed port. Every transfer or line-control call
    // below throws PortNotOpenedException naming its Serial:: method.
    EXPECT_EQ(port.available(), 0u);
    EXPECT_NO_THROW(port.close());
    uint8_t b = 0;
    struct Case {
        const char* text;
        std::function<void()> call;
    } cases[] = {
        {"PortNotOpenedException Serial::read failed.", [&] { port.read(&b, 1); }},
        {"PortNotOpenedException Serial::write failed.", [&] { port.write(&b, 1); }},
        {"PortNotOpenedException Serial::flushInput failed.", [&] { port.flushInput(); }},
        {"PortNotOpenedException Serial::flushOutput failed.", [&] { port.flushOutput(); }},
        {"PortNotOpenedException Serial::flush failed.", [&] { port.flush(); }},
        {"PortNotOpenedException Serial::setRTS failed.", [&] { port.setRTS(true); }},
        {"PortNotOpenedException Serial::setDTR failed.", [&] { port.setDTR(false); }},
        {"PortNotOpenedException Serial::setBreak failed.", [&] { port.setBreak(true); }},
        {"PortNotOpenedException Serial::getCTS failed.", [&] { port.getCTS(); }},
        {"PortNotOpenedException Serial::getCD failed.", [&] { port.getCD(); }},
        {"PortNotOpenedException Serial::waitForChange failed.", [&] { port.waitForChange(); }},
    };
    for (auto& c : cases) {
        try {
            c.call();
            // ADD_FAILURE rather than FAIL, so a call that does not throw still lets the remaining
            // cases run.
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const serial::PortNotOpenedException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(SerialClosed, OpenWithoutNameIsRefused) {
    serial::Serial port;
    try {
        port.open();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Empty port is invalid.");
    }
}

TEST(SerialClosed, UnsupportedOperationsNameTheirLine) {
    serial::Serial port;
    struct Case {
        int line;
        const char* description;
        std::function<void()> call;
    } cases[] = {
        {320, "waitReadable is not implemented on Windows.", [&] { port.waitReadable(); }},
        {327, "waitByteTimes is not implemented on Windows.", [&] { port.waitByteTimes(3); }},
        {492, "sendBreak is not supported on Windows.", [&] { port.sendBreak(10); }},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.description;
        } catch (const serial::IOException& e) {
            // The expected text is built from the description, kImplFile and the line the
            // exception records, in the same form as IOException::what.
            EXPECT_EQ(std::string(e.what()), std::string("IO Exception: ") + c.description +
                                                 ", file " + kImplFile + ", line " +
                                                 std::to_string(c.line) + ".");
        }
    }
}

TEST(SerialClosed, SettingsAreStoredAndCheckedOnlyWhenConfiguring) {
    serial::Serial port;
    port.setBytesize(static_cast<serial::bytesize_t>(4));  // closed: only stored
    port.setBaudrate(961200);
    EXPECT_EQ(port.getBytesize(), 4u);
    EXPECT_EQ(port.getBaudrate(), 961200u);
    // The five values fill the fields in order, so the fifth lands in write_timeout_multiplier.
    serial::Timeout t(1, 2, 3, 4, 5);
    port.setTimeout(t);
    EXPECT_EQ(port.getTimeout().write_timeout_multiplier, 5u);
    // On a closed port setPort only stores the name.
    port.setPort("COM12");
    EXPECT_EQ(port.getPort(), "COM12");
}

}  // namespace
