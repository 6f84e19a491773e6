// Test seam: the pause before each retry of a network-port open goes through
// this function instead of sleeping (null restores the real sleep).
#pragma once

#include <cstdint>

void serial_net_set_retry_pause(void (*pause)(uint32_t ms));
