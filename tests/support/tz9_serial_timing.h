// Small helpers of the serial tests: elapsed time and a port opened as the box's.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "serial/serial_unix.h"

namespace tz9test {

using SteadyClock = std::chrono::steady_clock;

inline long long ms_since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Opened as the port object opens a box: 961200 baud, 8N1, no flow control.
inline std::unique_ptr<serial::Serial> open_box_port(const std::string& name, serial::Timeout t) {
    return std::make_unique<serial::Serial>(name, 961200, t, serial::eightbits, serial::parity_none,
                                            serial::stopbits_one, serial::flowcontrol_none);
}

// The port object's defaults: at once when bytes wait, else up to 50 ms for the first.
inline serial::Timeout box_timeout() {
    return serial::Timeout(serial::Timeout::max(), 50, serial::Timeout::max(), 30, 0);
}

}  // namespace tz9test
