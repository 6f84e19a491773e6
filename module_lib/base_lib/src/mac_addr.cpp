/*
 * Parses, checks and prints MAC addresses held in the low 48 bits of a MacAddr, with the first
 * text byte in the lowest byte. For example, "01:23:45:67:89:ab" becomes 0xab8967452301, and both
 * printers write that order back in lowercase.
 */
#include "base_lib/mac_addr.h"

#include <cstring>

#include "base_lib/c_str_view.h"
#include "base_lib/data_trans.h"
#include "kq_log.h"

namespace {
constexpr int k_mac_bytes = 6;
constexpr int k_mac_digits = 12;
}  // namespace

// Colons may sit anywhere: only the length (12 or 17) is checked, plus the later digit count.
// strnlen stops at 18, so a longer text is rejected without a full scan.
bool Mac_str_is_mac(const char* mac) {
    if (mac == nullptr) return false;
    size_t len = strnlen(mac, 18);
    if (len != 12 && len != 17) return false;
    int digits = 0;
    for (size_t i = 0; i < len; ++i) {
        if (c_char_is_hex(mac[i])) {
            ++digits;
        } else if (mac[i] != ':') {
            return false;
        }
    }
    // The conversion reads twelve digits; a text with fewer (or more) is no MAC.
    return digits == k_mac_digits;
}

MacAddr Mac_from_str(const char* mac) {
    if (mac == nullptr) return 0;
    if (!Mac_str_is_mac(mac)) {
        KQ_LOG("in str is not mac %18s", mac);
        return 0;
    }
    char digits[18] = {};
    int n = 0;
    for (const char* p = mac; *p; ++p) {
        if (*p != ':') digits[n++] = *p;
    }
    MacAddr value = 0;
    for (int i = 0; i < k_mac_bytes; ++i) {
        value |= static_cast<MacAddr>(char2uint8(digits[2 * i], digits[2 * i + 1])) << (8 * i);
    }
    return value;
}

// Only the 48 address bits count; any higher bits are ignored.
bool Mac_is_null(MacAddr mac) { return (mac & 0xFFFFFFFFFFFFull) == 0; }

MacAddr Mac_from_arr(const uint8_t* arr) {
    MacAddr value = 0;
    for (int i = 0; i < k_mac_bytes; ++i) value |= static_cast<MacAddr>(arr[i]) << (8 * i);
    return value;
}

void Mac_to_arr(MacAddr mac, uint8_t* arr) {
    for (int i = 0; i < k_mac_bytes; ++i) arr[i] = static_cast<uint8_t>(mac >> (8 * i));
}

namespace {
void put_pair(char* out, uint8_t byte) {
    out[0] = uint82char(byte >> 4, 'a');
    out[1] = uint82char(byte & 0x0F, 'a');
}
}  // namespace

void Mac_to_str_len12(MacAddr mac, char* str) {
    for (int i = 0; i < k_mac_bytes; ++i) put_pair(str + 2 * i, static_cast<uint8_t>(mac >> (8 * i)));
    str[k_mac_digits] = '\0';
}

void Mac_to_str_len17(MacAddr mac, char* str) {
    for (int i = 0; i < k_mac_bytes; ++i) {
        put_pair(str + 3 * i, static_cast<uint8_t>(mac >> (8 * i)));
        if (i < k_mac_bytes - 1) str[3 * i + 2] = ':';
    }
    str[17] = '\0';
}
