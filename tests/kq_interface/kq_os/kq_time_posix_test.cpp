#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kq_time.h"

TEST(SelectWaitUsPosix, ReportsTheWaitItselfNotAStaleError) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    errno = EINVAL;  // an earlier, unrelated failure must not turn a good wait into false
    EXPECT_TRUE(select_wait_us(s, 2000));
    EXPECT_TRUE(select_wait_us(s, 0));
    close(s);
}
