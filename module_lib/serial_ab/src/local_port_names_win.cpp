#include "local_port_names.h"

// Windows names every local serial port COMn; no further names are local.
const char* platform_local_port_prefix() { return nullptr; }
