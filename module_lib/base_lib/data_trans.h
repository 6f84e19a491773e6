// Hex and decimal text, BCD, bit helpers, byte removal and float rounding.
#pragma once

#include <cstdint>

// The byte two hex digits spell; a bad digit logs and counts as 0.
uint8_t char2uint8(char high, char low);
// Hex text (spaces skipped, at most 499 digits) to bytes in text order; bytes written, 0 on failure.
int32_t chars2uint8(uint8_t* dst_arr, int32_t dst_arr_len, const char* src_str, int32_t src_str_len);
// Big-endian hex text (optional "0x", at most 16 digits) to a number; a negative
// length is refused.
bool charsHex2int(uint64_t* dst_val, const char* src_str, int32_t src_str_len);
// Signed decimal text to a 32-bit number; *dsr_val is untouched on failure.
bool charsDec2int(int32_t* dsr_val, const char* src_str, int32_t src_str_len);
// One hex digit, lower case when Type is a lower-case letter.
char uint82char(uint8_t src, char Type);
// Two lower-case digits per byte and a NUL; the text length, -1 when dst_str is too small
// or the count is negative or too large for an int32 text length.
int32_t uint82chars(char* dst_str, int32_t dst_str_len, const uint8_t* src_arr, int32_t src_arr_len);

uint32_t dec2hex(uint32_t x);
uint32_t hex2dec(uint32_t x);

// 2^count - 1; count is clamped to 0..32.
uint32_t get_int32_low_mask(int32_t count);
int32_t get_int32_num_of1(uint32_t value);
// The bit index of a one-bit value; -1 for 0, meaningless for several bits.
int32_t get_int32_index_of_mask(uint32_t value);
// The index of the lowest set bit, -1 for 0.
int32_t get_int32_first_index_of1(uint32_t value);

// Removes dellen bytes at delstart, moving the tail down; the last dellen bytes keep their values.
bool uint8_delete(uint8_t* src, int32_t srclen, int32_t delstart, int32_t dellen);

// Round half away from zero and clamp; NaN gives 0.
uint8_t float2uint8(float v);
int16_t float2int16(float v);
