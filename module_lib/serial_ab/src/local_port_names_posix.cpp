#include "local_port_names.h"

// Local serial devices are named by their device path here.
const char* platform_local_port_prefix() { return "/dev/"; }
