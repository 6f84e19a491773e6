// A device that hangs up under the port object (a pty whose master closes).
#include <gtest/gtest.h>

#include "serial_ab/serial_ab.h"
#include "support/tz9_pty.h"

namespace {

TEST(SerialAbPosix, HangUpIsAnIoErrorCode) {
    tz9test::PtyPair pty;
    SerialAb port(pty.port());
    pty.close_master();
    uint8_t in[8];
    EXPECT_EQ(port.recv_raw(in, sizeof(in)), -5);
    const uint8_t out[1] = {'x'};
    EXPECT_EQ(port.write_raw(out, 1), -5);
}

}  // namespace
