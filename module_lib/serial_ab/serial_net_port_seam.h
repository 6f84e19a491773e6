// Test seam: the pause before each retry of a network-port open calls this function
// with its length and then lasts as many ms as it returns (null restores the real
// pause).
#pragma once

#include <cstdint>

void serial_net_set_retry_pause(uint32_t (*pause)(uint32_t ms));
