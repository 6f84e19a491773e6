// 48-bit MAC as a number and as text. Byte i of a MacAddr is the i-th byte pair of
// the text, so aa:bb:cc:dd:ee:ff is 0x0000FFEEDDCCBBAA.
#pragma once

#include <cstdint>

typedef uint64_t MacAddr;

// 12 or 17 characters of hex digits and colons holding exactly 12 hex digits.
bool Mac_str_is_mac(const char* mac);
// 0 for a null text or one that is not a MAC.
MacAddr Mac_from_str(const char* mac);
bool Mac_is_null(MacAddr mac);
MacAddr Mac_from_arr(const uint8_t* arr);
void Mac_to_arr(MacAddr mac, uint8_t* arr);
// 12 lower-case digits and a NUL (13 bytes).
void Mac_to_str_len12(MacAddr mac, char* str);
// aa:bb:cc:dd:ee:ff and a NUL (18 bytes).
void Mac_to_str_len17(MacAddr mac, char* str);
