// Keep-alive values as the kernel holds them (Linux socket options).
#include "my_socket/my_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <climits>

#include "support/tcp_pair.h"

namespace {

int tcp_option(MySocket::T_Socket s, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(static_cast<int>(s), IPPROTO_TCP, name, &value, &len), 0);
    return value;
}

// The probe interval is given in seconds and set in milliseconds: an interval whose
// milliseconds do not fit 32 bits is held to the longest one the system takes, never
// wrapped (4294968 s would wrap to 704 ms, a probe every second); a negative one to
// the shortest.
TEST(MySocketKeepAlive, IntervalsBeyondTheRangeAreHeldNotWrapped) {
    struct Case {
        int interval_s;
        int kernel_s;
    } cases[] = {{10, 10}, {32767, 32767}, {4294968, 32767}, {INT_MAX, 32767}, {-1, 1}, {INT_MIN, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval_s);
        tz9test::TcpPair pair;
        ASSERT_TRUE(pair.near);
        EXPECT_EQ(MySocket::e_error_normal, pair.near->set_keepalive(c.interval_s, 3, 3));
        EXPECT_EQ(tcp_option(pair.near->get_handle(), TCP_KEEPINTVL), c.kernel_s);
        EXPECT_EQ(tcp_option(pair.near->get_handle(), TCP_KEEPIDLE), 10);
        EXPECT_EQ(tcp_option(pair.near->get_handle(), TCP_KEEPCNT), 10);
    }
}

}  // namespace
