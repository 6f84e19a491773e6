/*
 * Listener binds an ephemeral loopback port and records it; TcpPair connects a client to its own
 * listener and accepts that connection.
 */
#include "support/tcp_pair.h"

#include <gtest/gtest.h>

namespace tz9test {

namespace {
const char* const k_loopback = "127.0.0.1";
}

Listener::Listener(int backlog) : server(k_loopback, 0) {
    EXPECT_EQ(MySocket::e_error_normal, server.listen(backlog));
    port = MySocket::get_sock_addr(server.get_handle(), nullptr, nullptr);
    EXPECT_NE(0, port);
}

std::shared_ptr<MySocket::TcpConn> Listener::accept_one() {
    if (MySocket::wait_readable(server.get_handle(), 10000) != 1) return nullptr;
    return server.accept(nullptr, nullptr);
}

// listener is built before this body runs, so its port is known when the client connects.
TcpPair::TcpPair() {
    MySocket::MyTcpClient client;
    near = client.connect(k_loopback, listener.port);
    far = listener.accept_one();
}

}  // namespace tz9test
