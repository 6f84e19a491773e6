#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "kq_time.h"

TEST(SelectWaitUsPosix, ReportsTheWaitItselfNotAStaleError) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    errno = EINVAL;  // an earlier, unrelated failure must not turn a good wait into false
    EXPECT_TRUE(select_wait_us(s, 2000));
    EXPECT_TRUE(select_wait_us(s, 0));
    close(s);
}

// The C library here converts stamps up to the year 1900 + INT_MAX, so kq_get_tm's
// records reach the largest year a record holds; kq_mk_time reads them back in
// 64 bits. A stamp whose year, moved forward by the calendar shift, would no longer
// fit the record gives the all-zero record of a refused stamp.
TEST(KqGetTmPosix, FarStampsConvertBothWaysWithoutOverflow) {
    struct Case {
        int64_t stamp;
        int tm_year, tm_mon, tm_mday;
        int64_t seconds;  // kq_mk_time of the record, offset 0
    };
    const Case cases[] = {
        {0x0000FF0A08FFFFFFLL, 8888080 - 1900, 7, 7, 280424323878783LL},
        {67768036191763199LL, std::numeric_limits<int>::max(), 11, 31, 67769427761049599LL},  // the last one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        const struct tm t = kq_get_tm(c.stamp, 0);
        EXPECT_EQ(t.tm_year, c.tm_year);
        EXPECT_EQ(t.tm_mon, c.tm_mon);
        EXPECT_EQ(t.tm_mday, c.tm_mday);
        EXPECT_EQ(kq_mk_time(&t, 0), c.seconds);
    }
    struct tm zero;
    memset(&zero, 0, sizeof zero);
    const struct tm past = kq_get_tm(67768036191763199LL + 1, 0);
    EXPECT_EQ(memcmp(&past, &zero, sizeof zero), 0);
}
