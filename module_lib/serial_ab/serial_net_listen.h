// Test seam of the discovery thread: the UDP port it listens on. The library always
// uses 54366; a test process gives itself a port of its own, so that tests never
// depend on that port being free on the machine. Set it before discovery starts.
// Internal, never exported.
#pragma once

#include <cstdint>

const uint16_t k_hub_discovery_port = 54366;

void serial_net_set_discovery_port(uint16_t port);
uint16_t serial_net_discovery_port();
