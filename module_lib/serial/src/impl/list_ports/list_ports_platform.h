#pragma once

#include <string>
#include <vector>

#include "serial/serial_unix.h"

namespace serial {
namespace impl {

// The serial ports that the platform reports, in its enumeration order.
std::vector<PortInfo> list_platform_ports();

// POSIX: the listing over a sysfs tree mounted at `sysfs` (tests give a fake tree).
std::vector<PortInfo> list_sysfs_ports(const std::string& sysfs);

}  // namespace impl

// The UTF-8 form of a wide string (Windows only).
std::string utf8_encode(const std::wstring& wstr);

}  // namespace serial
