/*
 * Returns fixed identity constants and a pointer to a zero-filled, writable eight-byte MAC buffer.
 */
#include "kq_sys/kq_sys_info.h"

namespace {
uint8_t mac[8] = {0};
}

uint8_t* get_this_mac() { return mac; }
uint32_t get_this_id() { return 3; }
uint32_t get_this_hw_version() { return 32; }
uint32_t get_this_sw_version() { return 2; }
uint16_t get_this_dev_type() { return 0; }
