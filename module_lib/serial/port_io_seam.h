// Internal seam for tests: each serial port made from now on does its system calls
// through wrap(the platform's own I/O), so that tests can bring about failures that a
// real device shows only rarely (a read error, a close that fails). Null restores the
// platform's own I/O. Not exported from the shared library.
#pragma once

#include <memory>

namespace serial {

namespace impl {
class PortIo;
}

using PortIoWrap = std::unique_ptr<impl::PortIo> (*)(std::unique_ptr<impl::PortIo>);
void set_port_io_wrap(PortIoWrap wrap);

}  // namespace serial
