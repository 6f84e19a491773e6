// The pseudo-terminal that stands in for a serial device in the POSIX tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/tz9_pty.h"
#include "support/tz9_short_reads.h"

// A test polls ports with short reads: each read must look at what has already
// arrived, even when its limit is shorter than the clock's step or nothing at all.
TEST(PtyPair, AShortReadReadsWhatHasArrived) {
    tz9test::PtyPair pty;
    for (int limit_ms : {0, 1}) {
        SCOPED_TRACE(limit_ms);
        const std::string sent = "AT+box_info?\r\n";
        ASSERT_EQ(::write(pty.observer_fd(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        EXPECT_EQ(tz9test::read_in_short_reads(pty, sent.size(), limit_ms), sent);
    }
}
