#include "tz9_run_dir.h"

namespace tz9test {

// Leases and the election are named kernel objects here: nothing on disk.
const char kRunRootVariable[] = "TZ9_TEST_RUN_ROOT";

void use_run_private_dir() {}

void remove_run_private_dir() {}

}  // namespace tz9test
