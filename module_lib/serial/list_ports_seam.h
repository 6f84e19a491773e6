// Internal seam for tests: extra ports that serial::list_ports() lists after
// the ports the platform reports (for example a pty dressed as a box port).
// Not exported from the shared library.
#pragma once

#include "serial/serial_unix.h"

namespace serial {

void list_ports_add_extra(const PortInfo& port);
void list_ports_clear_extra();

}  // namespace serial
