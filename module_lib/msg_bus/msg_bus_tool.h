// Byte-order and Internet-checksum helpers of the datagram bus.
#pragma once

#include <cstdint>

// The two bytes of `in`, in their memory order, read as a big-endian number: a swap
// on a little-endian host, the identity on a big-endian one. Works both ways.
uint16_t mbu_htons(uint16_t in);
static inline uint16_t mbu_ntohs(uint16_t in) { return mbu_htons(in); }

// Continues a one's-complement running sum (RFC 1071) over nbytes bytes read as
// big-endian words; an odd last byte counts as the high byte of a word. Passing a
// previous result as `sum` continues the checksum over a further buffer.
uint32_t mbu_cal_checksum(const unsigned char* buf, uint32_t nbytes, uint32_t sum);
// The complemented sum, byte-swapped so that storing it as a host-order uint16 puts
// the checksum's high byte first.
uint16_t mbu_wrapsum(uint32_t sum);
