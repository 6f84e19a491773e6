#pragma once

// A further name prefix that marks a local serial port on this platform (null when none).
const char* platform_local_port_prefix();
