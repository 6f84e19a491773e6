// Fixed identity values of the board this code runs on.
#pragma once

#include <cstdint>

uint8_t* get_this_mac();  // 8 bytes, all zero on the desktop
uint32_t get_this_id();
uint32_t get_this_hw_version();
uint32_t get_this_sw_version();
uint16_t get_this_dev_type();
