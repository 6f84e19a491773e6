// CRC-16 of the box frames: the Modbus table-driven CRC, result bytes exchanged.
#pragma once

#include <cstdint>

// CRC-16/MODBUS of the bytes with its two bytes exchanged ("123456789" gives 0x374B).
uint16_t kq_get_crc16(const uint8_t* puchMsg, uint16_t usDataLen);

// True when the last two bytes of msg (read little-endian) equal kq_get_crc16 of the
// bytes before them; false for a length below 2 or a null message.
bool kq_crc_check(const uint8_t* msg, int32_t msg_len);
