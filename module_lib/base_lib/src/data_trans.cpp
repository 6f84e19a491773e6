/*
 * Converts between hex or decimal text, numbers and byte arrays, and also gives bit helpers (low
 * masks, set-bit count, bit index), a byte-range delete and clamped float rounding. Hex text is
 * read one digit at a time by char2uint8_F. chars2uint8 first copies the text without spaces into
 * a fixed work buffer, then pairs the digits into bytes, and charsHex2int is built on chars2uint8
 * and bytes_to_be. The mask and bit-index lookups read tables: low_masks is built at compile time
 * and magic_nums is fixed.
 */
#include "base_lib/data_trans.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kq_log.h"

namespace {

// Size of the space-free copy in chars2uint8. The limit check fires when a 500th character
// arrives, so at most 498 digits, that is 249 bytes, can convert.
constexpr int32_t k_work_chars = 500;
// The most bytes whose hex text and its NUL fit an int32 length.
constexpr int32_t k_max_text_bytes = (INT32_MAX - 1) / 2;

// Gives the value of one hex digit in either case. Any other character is logged and counts as 0,
// so the caller gets no failure signal.
uint8_t char2uint8_F(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    KQ_LOG("error in char2uint8 %c %x\n", c, static_cast<unsigned>(static_cast<unsigned char>(c)));
    return 0;
}

// The n >= 32 case is handled on its own because shifting 1u by 32 is undefined. For example, n =
// 5 gives 0x1F.
constexpr uint32_t make_low_mask(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u; }

struct LowMasks {
    uint32_t v[33];
};
constexpr LowMasks make_low_masks() {
    LowMasks t{};
    for (int n = 0; n <= 32; ++n) t.v[n] = make_low_mask(n);
    return t;
}
constexpr LowMasks low_masks = make_low_masks();

// Index (2^i mod 37) holds i; 37 is the smallest modulus that separates all 32 powers.
constexpr int32_t magic_nums[37] = {0,  0,  1,  26, 2,  23, 27, 0,  3,  16, 24, 30, 28,
                                    11, 0,  13, 4,  7,  17, 0,  25, 22, 31, 15, 29, 10,
                                    12, 6,  0,  21, 14, 9,  5,  20, 8,  19, 18};

// Packs the first n bytes big-endian, so {0x12, 0x34} gives 0x1234. With n above 8, the earliest
// bytes shift out.
uint64_t bytes_to_be(const uint8_t* b, int32_t n) {
    uint64_t v = 0;
    for (int32_t i = 0; i < n; ++i) v = v << 8 | b[i];
    return v;
}

}  // namespace

uint8_t char2uint8(char high, char low) {
    return static_cast<uint8_t>(char2uint8_F(high) * 16 + char2uint8_F(low));
}

// Returns the number of bytes written. It returns 0 and writes nothing on any failure: too many
// digits, an odd digit count or too small a destination. Spaces anywhere are ignored, so "1a 2b"
// gives {0x1a, 0x2b}, and empty or all-space input also returns 0.
int32_t chars2uint8(uint8_t* dst_arr, int32_t dst_arr_len, const char* src_str, int32_t src_str_len) {
    char work[k_work_chars];
    int32_t pos = 0;
    for (int32_t i = 0; i < src_str_len; ++i) {
        if (src_str[i] == ' ') continue;
        if (pos == k_work_chars - 1) {
            KQ_LOG("error chars2uint8\n");
            return 0;
        }
        work[pos++] = src_str[i];
    }
    if (pos % 2 != 0 || dst_arr_len < pos / 2) {
        KQ_ASSERT_STR(pos % 2 ==0, "");
        KQ_ASSERT_STR(dst_arr_len >= pos/2, "");
        KQ_LOG("pos  2 ==0 && dst_arr_len >= pos/2 else %d, %d\n", pos, dst_arr_len);
        return 0;
    }
    for (int32_t i = 0; i < pos; i += 2) dst_arr[i / 2] = char2uint8(work[i], work[i + 1]);
    return pos / 2;
}

// With an odd digit count, the lone leading digit gets its own byte, so "abc" gives bytes {0x0a,
// 0xbc} and the value 0xabc. More than 16 digits fail inside chars2uint8, which has only 8 or 7
// bytes of room. *dst_val is 0 whenever false is returned.
bool charsHex2int(uint64_t* dst_val, const char* src_str, int32_t src_str_len) {
    *dst_val = 0;
    if (src_str_len < 0) {
        KQ_LOG("src_str_len %d", src_str_len);
        return false;
    }
    if (src_str_len > 1 && src_str[0] == '0' && src_str[1] == 'x') {
        src_str += 2;
        src_str_len -= 2;
    }
    // An empty text or a bare "0x" counts as a valid 0.
    if (src_str_len <= 0) return true;
    uint8_t bytes[8] = {};
    if (src_str_len % 2 == 0) {
        int32_t n = chars2uint8(bytes, 8, src_str, src_str_len);
        *dst_val = bytes_to_be(bytes, n);
        return n > 0;
    }
    bytes[0] = char2uint8_F(src_str[0]);
    if (src_str_len == 1) {
        *dst_val = bytes[0];
        return true;
    }
    int32_t n = chars2uint8(bytes + 1, 7, src_str + 1, src_str_len - 1);
    if (n == 0) return false;
    *dst_val = bytes_to_be(bytes, n + 1);
    return true;
}

// Accepts an optional sign followed by decimal digits only. The magnitude must stay below 2^31, so
// the accepted range is -2147483647 to 2147483647. *dsr_val is written only on success.
bool charsDec2int(int32_t* dsr_val, const char* src_str, int32_t src_str_len) {
    if (src_str_len < 1) {
        KQ_LOG("src_str_len %d", src_str_len);
        return false;
    }
    int64_t sign = 1;
    if (src_str[0] == '+' || src_str[0] == '-') {
        sign = src_str[0] == '-' ? -1 : 1;
        ++src_str;
        --src_str_len;
    }
    int64_t magnitude = 0;
    for (int32_t i = 0; i < src_str_len; ++i) {
        char c = src_str[i];
        if (c < '0' || c > '9') {
            KQ_LOG("chars %d %c not integer %d", c, c, i);
            return false;
        }
        magnitude = magnitude * 10 + (c - '0');
        // Checked after every digit, so the int64 never grows past 10 * 2^31 and the check itself
        // cannot overflow.
        if (magnitude >= 2147483648LL) {
            KQ_LOG("chars large %d", i);
            return false;
        }
    }
    *dsr_val = static_cast<int32_t>(sign * magnitude);
    return true;
}

// Turns a value 0..15 into its digit. Type only picks the letter case: lower for any 'a'..'z',
// upper otherwise. For example, (11, 'a') gives 'b'.
char uint82char(uint8_t src, char Type) {
    KQ_ASSERT_STR((src & 0xF0) == 0, "");
    uint8_t v = src & 0x0F;
    if (v < 10) return static_cast<char>('0' + v);
    char base = (Type >= 'a' && Type <= 'z') ? 'a' : 'A';
    return static_cast<char>(base + v - 10);
}

int32_t uint82chars(char* dst_str, int32_t dst_str_len, const uint8_t* src_arr, int32_t src_arr_len) {
    // A negative count, or one whose text length would not fit the result, is refused
    // before the buffer check, which would wrap for it.
    KQ_ASSERT_RETURN(src_arr_len >= 0 && src_arr_len <= k_max_text_bytes, -1);
    // Needs room for two digits per byte plus the NUL. Returns the text length 2n without the NUL,
    // or -1 when refused.
    KQ_ASSERT_RETURN(dst_str_len >= src_arr_len * 2 + 1, -1);
    for (int32_t i = 0; i < src_arr_len; ++i) {
        dst_str[2 * i] = uint82char(src_arr[i] >> 4, 'a');
        dst_str[2 * i + 1] = uint82char(src_arr[i] & 0x0F, 'a');
    }
    dst_str[2 * src_arr_len] = '\0';
    return 2 * src_arr_len;
}

// Reads the decimal digits of x as hex nibbles, so 1234 gives 0x1234. It walks ten digit places
// from 10^9 down, and only the low eight digits survive the 32-bit shifts.
uint32_t dec2hex(uint32_t x) {
    uint32_t value = 0;
    for (uint32_t p = 1000000000u;; p /= 10) {
        value = value * 16 + (x / p) % 10;
        if (p == 1) break;
    }
    return value;
}

// Each nibble, from the top, becomes one decimal digit, so 0x1234 gives 1234, the reverse of
// dec2hex.
uint32_t hex2dec(uint32_t x) {
    uint32_t value = 0;
    for (int shift = 28; shift >= 0; shift -= 4) value = value * 10 + ((x >> shift) & 0xF);
    return value;
}

// Count is clamped to 0..32, so -3 gives 0 and 40 gives 0xFFFFFFFF.
uint32_t get_int32_low_mask(int32_t count) {
    if (count < 0) count = 0;
    if (count > 32) count = 32;
    return low_masks.v[count];
}

// Adds bits in ever wider fields: pairs, then nibbles, bytes and halves. For example, 0xF0 gives
// 4.
int32_t get_int32_num_of1(uint32_t value) {
    value = (value & 0x55555555u) + ((value >> 1) & 0x55555555u);
    value = (value & 0x33333333u) + ((value >> 2) & 0x33333333u);
    value = (value & 0x0F0F0F0Fu) + ((value >> 4) & 0x0F0F0F0Fu);
    value = (value & 0x00FF00FFu) + ((value >> 8) & 0x00FF00FFu);
    value = (value & 0x0000FFFFu) + (value >> 16);
    return static_cast<int32_t>(value);
}

// Meant for a value with exactly one set bit. For 0x100, 256 % 37 = 34 and magic_nums[34] is 8.
// Zero gives -1.
int32_t get_int32_index_of_mask(uint32_t value) {
    if (value == 0) return -1;
    return magic_nums[value % 37];
}

int32_t get_int32_first_index_of1(uint32_t value) {
    if (value == 0) return -1;
    // value & (~value + 1) keeps only the lowest set bit, so 12 becomes 4, which is index 2.
    return get_int32_index_of_mask(value & (~value + 1u));
}

// Moves the bytes after the deleted range down to delstart. The buffer keeps its length, and its
// last dellen bytes keep their old contents.
bool uint8_delete(uint8_t* src, int32_t srclen, int32_t delstart, int32_t dellen) {
    if (dellen < 0 || delstart < 0) {
        KQ_LOG("uint8_delete dellen < 0 || delstart < 0 \n");
        return false;
    }
    // The sum is taken in 64 bits so a large delstart + dellen cannot wrap past the check.
    if (static_cast<int64_t>(srclen) < static_cast<int64_t>(delstart) + dellen) {
        KQ_LOG("uint8_delete srclen < dellen + delstart \n");
        return false;
    }
    int32_t tail = srclen - delstart - dellen;
    if (tail > 0) memmove(src + delstart, src + delstart + dellen, static_cast<size_t>(tail));
    return true;
}

namespace {
// Clamp first, so the rounding never converts a value outside the target range.
template <typename T>
T round_clamped(float v, float lo, float hi) {
    // NaN compares false against both bounds, so it is mapped to 0 first.
    if (std::isnan(v)) return 0;
    if (v <= lo) return static_cast<T>(lo);
    if (v >= hi) return static_cast<T>(hi);
    // lround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    return static_cast<T>(std::lround(v));
}
}  // namespace

uint8_t float2uint8(float v) { return round_clamped<uint8_t>(v, 0.0f, 255.0f); }

int16_t float2int16(float v) { return round_clamped<int16_t>(v, -32768.0f, 32767.0f); }
