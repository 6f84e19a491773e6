// A real UDP socket on the loopback interface that takes the data tap's datagrams.
#pragma once

#include <string>

#include "my_socket/my_socket.h"
#include "support/tz9_wait.h"

namespace tz9test {

class TapReceiver {
public:
    TapReceiver() {
        udp.bind("127.0.0.1", 0);
        port = MySocket::get_sock_addr(udp.get_handle(), nullptr, nullptr);
    }
    // The next datagram, waiting at most wait_ms; "<none>" when nothing came.
    std::string next(uint32_t wait_ms = k_generous_ms) {
        if (MySocket::wait_readable(udp.get_handle(), wait_ms) != 1) return "<none>";
        uint8_t buf[65536];
        int n = udp.recvfrom(buf, sizeof buf, nullptr);
        return n < 0 ? "<error>" : std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }

    MySocket::MyUdp udp;
    uint16_t port = 0;
};

}  // namespace tz9test
