// The sockets of the wrappers stay this process's own: a child process started with
// inherited handles (as a program that redirects a child's standard streams starts it)
// gets no copy, so a socket closed here is closed, whatever the child does meanwhile.
#include "my_socket/my_socket.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/tcp_pair.h"
#include "support/tz9_child_process.h"
#include "support/tz9_wait.h"

using namespace MySocket;

namespace {

const char* const k_loopback = "127.0.0.1";

TEST(SocketChildChild, DISABLED_WaitsForParent) {
    tz9test::child_say("waiting");
    tz9test::child_wait_for_parent();
}

// Opens sockets, starts the child, lets `close` close one of them and requires
// `seen_closed` to come true while the child still runs.
void expect_closed_beside_a_child(const std::function<void()>& close, const std::function<bool()>& seen_closed) {
    auto child = tz9test::start_child_saying("SocketChildChild.DISABLED_WaitsForParent", "waiting");
    ASSERT_NE(child, nullptr) << "the child did not start";
    close();
    EXPECT_TRUE(tz9test::wait_until(seen_closed));
    int code = 0;
    EXPECT_FALSE(child->ended_within(0, &code)) << "the child ended early: " << child->output();
    child->release();
    EXPECT_EQ(child->wait(), 0);
}

TEST(SocketChild, AcceptedEndClosesForItsPeer) {
    tz9test::TcpPair pair;
    ASSERT_TRUE(pair.far);
    expect_closed_beside_a_child([&] { pair.far->close(); }, [&] { return pair.near->f_is_close(-1); });
}

TEST(SocketChild, ConnectingEndClosesForItsPeer) {
    tz9test::TcpPair pair;
    ASSERT_TRUE(pair.far);
    expect_closed_beside_a_child([&] { pair.near->close(); }, [&] { return pair.far->f_is_close(-1); });
}

TEST(SocketChild, DatagramPortIsFreeAgain) {
    auto bound = std::make_shared<MyUdp>();
    ASSERT_EQ(bound->bind(k_loopback, 0), e_error_normal);
    const uint16_t port = get_sock_addr(bound->get_handle(), nullptr, nullptr);
    ASSERT_NE(port, 0);
    expect_closed_beside_a_child([&] { bound.reset(); },
                                 [&] {
                                     MyUdp again;
                                     return again.bind(k_loopback, port) == e_error_normal;
                                 });
}

}  // namespace
