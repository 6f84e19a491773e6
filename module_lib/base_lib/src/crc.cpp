#include "base_lib/crc.h"

#include <array>
#include <cstring>

namespace {

// The two published Modbus tables (auchCRCHi begins 00 C1 81 40, auchCRCLo 00 C0 C1 01),
// derived from the reflected polynomial 0xA001 instead of being typed in.
constexpr uint16_t modbus_entry(uint32_t idx) {
    uint16_t crc = static_cast<uint16_t>(idx);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
    return crc;
}

struct CrcTables {
    uint8_t hi[256];
    uint8_t lo[256];
    // Slice-by-4 tables over the standard (reflected) CRC value, for the frame path.
    uint16_t slice[4][256];
};

constexpr CrcTables make_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t e = modbus_entry(i);
        t.hi[i] = static_cast<uint8_t>(e & 0xFF);
        t.lo[i] = static_cast<uint8_t>(e >> 8);
        t.slice[0][i] = e;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (int k = 1; k < 4; ++k) {
            uint16_t prev = t.slice[k - 1][i];
            t.slice[k][i] = static_cast<uint16_t>((prev >> 8) ^ t.slice[0][prev & 0xFF]);
        }
    }
    return t;
}

constexpr CrcTables tables = make_tables();
const uint8_t* const auchCRCHi = tables.hi;
const uint8_t* const auchCRCLo = tables.lo;

// Standard reflected CRC-16/MODBUS, four bytes per step; equal to the two-table loop.
uint16_t crc16_modbus(const uint8_t* p, uint32_t n) {
    uint32_t crc = 0xFFFF;
    while (n >= 4) {
        uint32_t word = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        word ^= crc;
        crc = tables.slice[3][word & 0xFF] ^ tables.slice[2][(word >> 8) & 0xFF] ^
              tables.slice[1][(word >> 16) & 0xFF] ^ tables.slice[0][word >> 24];
        p += 4;
        n -= 4;
    }
    while (n--) crc = (crc >> 8) ^ tables.slice[0][(crc ^ *p++) & 0xFF];
    return static_cast<uint16_t>(crc);
}

}  // namespace

uint16_t kq_get_crc16(const uint8_t* puchMsg, uint16_t usDataLen) {
    if (usDataLen > 16 && puchMsg) {
        uint16_t crc = crc16_modbus(puchMsg, usDataLen);
        return static_cast<uint16_t>((crc << 8) | (crc >> 8));
    }
    uint8_t hi = 0xFF;
    uint8_t lo = 0xFF;
    for (uint16_t i = 0; i < usDataLen; ++i) {
        uint8_t idx = static_cast<uint8_t>(puchMsg[i] ^ hi);
        hi = static_cast<uint8_t>(auchCRCHi[idx] ^ lo);
        lo = auchCRCLo[idx];
    }
    return static_cast<uint16_t>(hi << 8 | lo);
}

bool kq_crc_check(const uint8_t* msg, int32_t msg_len) {
    // A shorter message has no trailer; computing over msg_len - 2 would wrap to ~64 KB.
    if (msg == nullptr || msg_len < 2) return false;
    uint16_t stored = static_cast<uint16_t>(msg[msg_len - 2] | msg[msg_len - 1] << 8);
    return kq_get_crc16(msg, static_cast<uint16_t>(msg_len - 2)) == stored;
}
