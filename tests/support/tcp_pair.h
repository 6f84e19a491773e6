// Loopback TCP fixtures of the socket wrappers: a listener on an ephemeral port and a
// connected pair.
#pragma once

#include <cstdint>
#include <memory>

#include "my_socket/my_socket.h"

namespace tz9test {

// A listening socket on an ephemeral loopback port.
struct Listener {
    explicit Listener(int backlog = 8);
    // The next connection, or null when none comes within ten seconds.
    std::shared_ptr<MySocket::TcpConn> accept_one();
    MySocket::MyTcpServer server;
    uint16_t port = 0;
};

// A connected pair over loopback: client side and server side.
struct TcpPair {
    TcpPair();
    Listener listener;
    std::shared_ptr<MySocket::TcpConn> near;
    std::shared_ptr<MySocket::TcpConn> far;
};

}  // namespace tz9test
