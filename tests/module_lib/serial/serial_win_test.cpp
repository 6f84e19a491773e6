/*
 * Opening a COM port that does not exist must throw an IOException whose text names the port
 * without any device-path prefix.
 */
#include <gtest/gtest.h>

#include "serial/serial_unix.h"

namespace {

TEST(SerialWin, MissingPortNamesItWithoutPrefix) {
    try {
        serial::Serial port("COM250", 961200);
        FAIL();
    } catch (const serial::IOException& e) {
        EXPECT_STREQ(e.what(),
                     "IO Exception: Specified port, COM250, does not exist., file "
                     "module_lib/serial/src/impl/win, line 83.");
    }
}

}  // namespace
