#include "support/sim/discovery_port.h"

#include <cstdlib>
#include <string>

#include "my_socket/my_socket.h"
#include "serial_ab/serial_net_listen.h"

namespace tz9test {

namespace {
const char kVariable[] = "TZ9_TEST_DISCOVERY_PORT";

// A port the system hands out as free now; the discovery thread binds it later.
uint16_t free_udp_port() {
    MySocket::MyUdp probe;
    if (probe.bind("", 0) != MySocket::e_error_normal) return 0;
    return MySocket::get_sock_addr(probe.get_handle(), nullptr, nullptr);
}
}  // namespace

uint16_t private_discovery_port() {
    static uint16_t port = 0;
    if (port == 0) {
        // Children inherit the environment, so they listen where their parent's hubs announce.
        if (const char* inherited = std::getenv(kVariable)) port = static_cast<uint16_t>(std::atoi(inherited));
        if (port == 0) {
            port = free_udp_port();
            static std::string assignment = std::string(kVariable) + "=" + std::to_string(port);
            putenv(&assignment[0]);
        }
    }
    if (port != 0) serial_net_set_discovery_port(port);
    return port;
}

}  // namespace tz9test
