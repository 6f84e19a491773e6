// A simulated box's link over a ComPty: the library opens the port by the name
// the platform's serial driver uses (a pty path on POSIX, a COM port under Wine),
// so one test runs the box on both.
#pragma once

#include <memory>

#include "support/sim/sim_link.h"

namespace tz9test {

std::unique_ptr<SimLink> make_com_pty_link();

}  // namespace tz9test
