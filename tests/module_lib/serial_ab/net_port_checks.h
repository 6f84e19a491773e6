// Checks shared by the network-port tests against simulated hubs.
#pragma once

#include <string>

#include "serial_ab/serial_ab.h"
#include "serial_ab/serial_net.h"
#include "support/tz9_wait.h"

namespace tz9test {

// The description discovery holds for a live hub-listed port; empty when there is none.
inline std::string listed_description(const std::string& port) {
    PortInfoAb info;
    return get_discovered_net_port(port, info) ? info.description : std::string();
}

// Asks the box behind port for its information and reads until the answer is there.
inline bool box_answers(SerialAb& port) {
    port.write("AT+box_info?\r\n");
    std::string got;
    return wait_until([&] {
        got += port.read(256);
        return got.find("box_info:{") != std::string::npos;
    });
}

}  // namespace tz9test
