// A hub discovery port of the test process's own: tests never depend on the fixed
// port 54366 being free on the machine (other programs, parallel test runs).
#pragma once

#include <cstdint>

namespace tz9test {

// Picks a free UDP port once per process (a child takes its parent's), hands it to the
// library's discovery seam and returns it. Call before discovery starts: every test
// executable does so before its first test.
uint16_t private_discovery_port();

}  // namespace tz9test
