/*
 * Builds the bus's 16-bit byte-order swap and its RFC 1071 one's-complement checksum, reading
 * bytes in memory order so the results do not depend on the host's endianness.
 */
#include "msg_bus/msg_bus_tool.h"

#include <cstring>

uint16_t mbu_htons(uint16_t in) {
    uint8_t bytes[2];
    memcpy(bytes, &in, sizeof bytes);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// One word into the running sum, folding the carry back in.
static uint32_t add_word(uint32_t sum, uint32_t word) {
    sum += word;
    // End-around carry: 0xFFFF + 0x0002 gives 0x10001, and subtracting 0xFFFF leaves 0x0002, as
    // one's-complement addition requires.
    if (sum > 0xFFFF) sum -= 0xFFFF;
    return sum;
}

uint32_t mbu_cal_checksum(const unsigned char* buf, uint32_t nbytes, uint32_t sum) {
    const uint32_t even = nbytes & ~1u;
    for (uint32_t i = 0; i < even; i += 2) sum = add_word(sum, uint32_t{buf[i]} << 8 | buf[i + 1]);
    if (nbytes & 1u) sum = add_word(sum, uint32_t{buf[even]} << 8);
    return sum;
}

uint16_t mbu_wrapsum(uint32_t sum) { return mbu_htons(static_cast<uint16_t>(~sum & 0xFFFF)); }
