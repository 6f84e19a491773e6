// Number texts, locale-free printers and character-set conversions of the EDF library.
// Header fields are handled by explicit length: they are not NUL-terminated.
#include <cmath>
#include <cstring>

#include "edflib_internal.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replacements of the bytes 0x7F..0xFF by plain ASCII (accents dropped, symbols '.').
const unsigned char latin1_ascii_table[129] = {
    0x2E, 0x45, 0x2E, 0x2C, 0x46, 0x22, 0x2E, 0x2B, 0x2B, 0x5E, 0x2E, 0x53, 0x3C, 0x45, 0x2E, 0x5A,
    0x2E, 0x2E, 0x60, 0x27, 0x22, 0x22, 0x2E, 0x2D, 0x2D, 0x7E, 0x2E, 0x73, 0x3E, 0x65, 0x2E, 0x7A,
    0x59, 0x2E, 0x69, 0x2E, 0x2E, 0x2E, 0x2E, 0x7C, 0x2E, 0x2E, 0x2E, 0x2E, 0x3C, 0x2E, 0x2E, 0x2E,
    0x2D, 0x2E, 0x2E, 0x2E, 0x2E, 0x27, 0x75, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x3E, 0x2E, 0x2E, 0x2E,
    0x3F, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x45, 0x43, 0x45, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,
    0x49, 0x44, 0x4E, 0x4F, 0x4F, 0x4F, 0x4F, 0x4F, 0x78, 0x4F, 0x55, 0x55, 0x55, 0x55, 0x59, 0x74,
    0x73, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x65, 0x63, 0x65, 0x65, 0x65, 0x65, 0x69, 0x69, 0x69,
    0x69, 0x64, 0x6E, 0x6F, 0x6F, 0x6F, 0x6F, 0x6F, 0x3A, 0x30, 0x75, 0x75, 0x75, 0x75, 0x79, 0x74,
    0x79};

// Length of the valid UTF-8 sequence at s (at most `left` bytes), 0 when it is not valid.
int utf8_sequence_length(const unsigned char* s, size_t left) {
    // s[0] is read before any length check, so callers must pass left of at least 1; sanitize_utf8
    // only calls while bytes remain.
    unsigned char c = s[0];
    int len;
    unsigned int cp;
    if (c < 0x80) return 1;
    // Lead bytes 0xC0 and 0xC1 fall through to the refusal because they could only start overlong
    // two-byte forms; cp starts with the payload bits of the lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as invalid, so it is never partly copied.
    if (left < static_cast<size_t>(len)) return 0;
    for (int i = 1; i < len; i++) {
        // Every continuation byte must look like 10xxxxxx; its six low bits are shifted into cp.
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong three- and four-byte forms are refused, e.g. E0 80 80 decodes to 0, below 0x800,
    // and gives 0.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
    // Surrogate halves are not valid characters on their own, so ED A0 80 (U+D800) is refused.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
}

// Decimal digits of a fraction, fixed width, then trailing zeros dropped down to keep.
std::string fraction_digits(long long frac, int width, int keep) {
    // Digits are filled from the right, so frac 5 with width 4 gives "0005"; only the low `width`
    // digits of frac are written.
    std::string digits(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0; i--) {
        digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    while (static_cast<int>(digits.size()) > keep && digits.back() == '0') digits.pop_back();
    return digits;
}

} // namespace

// Returns 0 when the text is an integer and 1 when it is not; an empty or negative length counts
// as not an integer.
int edflib_is_integer_number(const char* str, int len) {
    if (len <= 0) return 1;
    // Accepted form: one optional sign, digits, then only spaces; "12 3" fails because a digit
    // follows a space.
    int i = (str[0] == '+' || str[0] == '-') ? 1 : 0;
    bool digit = false;
    bool space = false;
    for (; i < len; i++) {
        if (is_digit(str[i])) {
            if (space) return 1;
            digit = true;
        } else if (str[i] == ' ') {
            // A space before any digit, including right after the sign, rejects the text, so "+ 5"
            // fails.
            if (!digit) return 1;
            space = true;
        } else {
            return 1;
        }
    }
    // A lone sign or an empty digit run gives 1.
    return digit ? 0 : 1;
}

// Same 0/1 convention: optional sign, digits with at most one '.', an optional exponent, then only
// spaces.
int edflib_is_number(const char* str, int len) {
    if (len <= 0) return 1;
    int i = (str[0] == '+' || str[0] == '-') ? 1 : 0;
    int mantissa_digits = 0;
    int dots = 0;
    for (; i < len; i++) {
        if (is_digit(str[i])) {
            mantissa_digits++;
        } else if (str[i] == '.') {
            // dots++ is nonzero from the second dot on, so "1.2.3" fails.
            if (dots++) return 1;
        } else {
            break;
        }
    }
    // At least one mantissa digit is needed: "." and "+." fail, while "5." and ".5" pass.
    if (mantissa_digits == 0) return 1;
    // An 'e' needs digits after its optional sign: "1e" and "1e+" fail, "1E-3" passes.
    if (i < len && (str[i] == 'e' || str[i] == 'E')) {
        i++;
        if (i < len && (str[i] == '+' || str[i] == '-')) i++;
        int exp_digits = 0;
        while (i < len && is_digit(str[i])) {
            i++;
            exp_digits++;
        }
        if (exp_digits == 0) return 1;
    }
    // Anything but spaces after the number rejects it: "1.5x" fails, "1.5   " passes.
    for (; i < len; i++) {
        if (str[i] != ' ') return 1;
    }
    return 0;
}

// Skips leading spaces, takes one sign and the digit run, and stops at the first other character
// without looking at the locale; no digits give 0.
long long edflib_atoi_nonlocalized(const char* str, int len) {
    int i = 0;
    while (i < len && str[i] == ' ') i++;
    bool neg = false;
    if (i < len && (str[i] == '+' || str[i] == '-')) neg = str[i++] == '-';
    // val grows past 10^14 after 15 digits, so "123456789012345678" gives 123456789012345.
    long long val = 0;
    // Header integers have at most 8 digits; the cap keeps longer texts from overflowing.
    for (; i < len && is_digit(str[i]) && val < 100000000000000LL; i++) val = val * 10 + (str[i] - '0');
    return neg ? -val : val;
}

// Reads spaces, sign, whole digits, an optional fraction and an optional exponent, stopping at the
// first unexpected character and returning what was read so far.
double edflib_atof_nonlocalized(const char* str, int len) {
    int i = 0;
    while (i < len && str[i] == ' ') i++;
    bool neg = false;
    if (i < len && (str[i] == '+' || str[i] == '-')) neg = str[i++] == '-';
    double val = 0.0;
    for (; i < len && is_digit(str[i]); i++) val = val * 10.0 + (str[i] - '0');
    if (i < len && str[i] == '.') {
        i++;
        // The fraction is gathered as an integer and divided once: "0.25" gives 25 / 100.
        double scale = 1.0;
        double frac = 0.0;
        for (; i < len && is_digit(str[i]); i++) {
            frac = frac * 10.0 + (str[i] - '0');
            scale *= 10.0;
        }
        val += frac / scale;
    }
    if (i < len && (str[i] == 'e' || str[i] == 'E')) {
        i++;
        bool exp_neg = false;
        if (i < len && (str[i] == '+' || str[i] == '-')) exp_neg = str[i++] == '-';
        int exp = 0;
        // Exponent digits stop adding once exp reaches 1000, and at most 400 single
        // multiplications or divisions by ten are applied.
        for (; i < len && is_digit(str[i]); i++) exp = exp < 1000 ? exp * 10 + (str[i] - '0') : exp;
        for (int k = 0; k < exp && k < 400; k++) val = exp_neg ? val / 10.0 : val * 10.0;
    }
    return neg ? -val : val;
}

// Reads the text up to the first space as a count of time units; a leading sign is skipped but
// never applied, and -1 comes only from an exponent form that is too large.
int edflib_get_long_duration(const char* str, int len, long long* out) {
    int end = 0;
    while (end < len && str[end] != ' ') end++;
    for (int i = 0; i < end; i++) {
        if (str[i] == 'e' || str[i] == 'E') {
            // An exponent form is read through its value: the digits alone do not say it.
            double v = std::fabs(edflib_atof_nonlocalized(str, end)) * 1e7;
            // The negated test also refuses NaN and keeps llround inside the long long range.
            if (!(v < 9.2e18)) return -1;
            *out = std::llround(v);
            return 0;
        }
    }
    int i = (end > 0 && (str[0] == '+' || str[0] == '-')) ? 1 : 0;
    long long val = 0;
    for (; i < end && is_digit(str[i]); i++) val = val * 10 + (str[i] - '0');
    val *= EDFLIB_TIME_DIMENSION;
    if (i < end && str[i] == '.') {
        // Each fraction digit weighs a tenth of the one before it; once scale reaches 0, further
        // digits add nothing.
        long long scale = EDFLIB_TIME_DIMENSION / 10;
        for (i++; i < end && is_digit(str[i]); i++) {
            val += (str[i] - '0') * scale;
            scale /= 10;
        }
    }
    *out = val;
    return 0;
}

// Needs a sign, then digits with at most one '.', which may not follow the sign directly or end
// the text: "+0.5" passes, while "+.5", "+5." and "5" fail.
int edflib_is_onset_number(const char* str, int len) {
    if (len < 2) return 1;
    if (str[0] != '+' && str[0] != '-') return 1;
    if (str[1] == '.' || str[len - 1] == '.') return 1;
    int dots = 0;
    for (int i = 1; i < len; i++) {
        if (str[i] == '.') {
            if (dots++) return 1;
        } else if (!is_digit(str[i])) {
            return 1;
        }
    }
    return 0;
}

// Like the onset check but without a sign: "0.5" passes, while ".5", "5." and the empty text fail.
int edflib_is_duration_number(const char* str, int len) {
    if (len < 1) return 1;
    if (str[0] == '.' || str[len - 1] == '.') return 1;
    int dots = 0;
    for (int i = 0; i < len; i++) {
        if (str[i] == '.') {
            if (dots++) return 1;
        } else if (!is_digit(str[i])) {
            return 1;
        }
    }
    return 0;
}

// Unlike edflib_get_long_duration, this applies the sign, reads no spaces or exponent, and returns
// false instead of overflowing; text without digits gives 0 and true.
bool edflib_get_long_time(const char* str, int len, long long* out) {
    const long long limit = 9200000000000000000LL;
    int i = 0;
    bool neg = false;
    if (i < len && (str[i] == '+' || str[i] == '-')) neg = str[i++] == '-';
    long long seconds = 0;
    for (; i < len && is_digit(str[i]); i++) {
        // The guard keeps seconds*10+9 within limit/EDFLIB_TIME_DIMENSION, so the scaled seconds
        // plus any fraction stay under limit and below LLONG_MAX.
        if (seconds > (limit / EDFLIB_TIME_DIMENSION - 9) / 10) return false;
        seconds = seconds * 10 + (str[i] - '0');
    }
    long long val = seconds * EDFLIB_TIME_DIMENSION;
    if (i < len && str[i] == '.') {
        long long scale = EDFLIB_TIME_DIMENSION / 10;
        for (i++; i < len && is_digit(str[i]); i++) {
            val += (str[i] - '0') * scale;
            scale /= 10;
        }
    }
    *out = neg ? -val : val;
    return true;
}

// Copies at most sz-1 bytes and ends dst with a terminator; the return is the number of bytes
// copied, so a cut copy is not reported.
size_t edflib_strlcpy(char* dst, const char* src, size_t sz) {
    size_t len = 0;
    // With sz 0, nothing is written, not even the terminator.
    if (sz == 0) return 0;
    while (len + 1 < sz && src[len] != '\0') {
        dst[len] = src[len];
        len++;
    }
    dst[len] = '\0';
    return len;
}

// Returns the resulting length; if dst has no terminator within sz, it stays untouched and sz is
// returned.
size_t edflib_strlcat(char* dst, const char* src, size_t sz) {
    size_t len = strnlen(dst, sz);
    if (len >= sz) return len;
    return len + edflib_strlcpy(dst + len, src, sz - len);
}

int edflib_snprint_ll_number_nonlocalized(char* dest, long long val, int minimum, int sign, int sz) {
    if (sz <= 0) return 0;
    char tmp[32];
    int n = 0;
    // 0ULL minus the unsigned value gives the magnitude even of LLONG_MIN, whose negation as long
    // long would overflow.
    unsigned long long mag = val < 0 ? 0ULL - static_cast<unsigned long long>(val) : static_cast<unsigned long long>(val);
    do {
        // Digits come out lowest first into tmp; the 30-digit stop is well above the 20 digits of
        // any 64-bit value.
        tmp[n++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0 && n < 30);
    while (n < minimum && n < 30) tmp[n++] = '0';
    std::string text;
    if (val < 0) {
        text += '-';
    } else if (sign) {
        text += '+';
    }
    while (n > 0) text += tmp[--n];
    // Returns the bytes placed in dest, which is fewer than the text when sz is too small.
    return static_cast<int>(edflib_strlcpy(dest, text.c_str(), static_cast<size_t>(sz)));
}

// Builds the text for an 8-byte physical field; false for NaN, infinities and values whose whole
// part cannot fit.
bool edflib_physical_text(double val, std::string* out) {
    if (!std::isfinite(val)) return false;
    double mag = std::fabs(val);
    double whole = std::floor(mag);
    // Nine decimals, rounded there so that 0.3 does not print as 0.299999; the field
    // width then cuts further digits off.
    long long frac = std::llround((mag - whole) * 1e9);
    // Rounding can carry into the whole part: 2.9999999996 gives frac 1000000000 and becomes 3
    // with no fraction.
    if (frac >= 1000000000LL) {
        whole += 1.0;
        frac = 0;
    }
    // A whole part of nine or more digits can never fit in eight bytes.
    if (whole >= 1e8) return false;
    std::string text = val < 0 ? "-" : "";
    char digits[32];
    edflib_snprint_ll_number_nonlocalized(digits, static_cast<long long>(whole), 1, 0, sizeof digits);
    text += digits;
    // -12345678 is nine characters with its sign and is refused here.
    if (text.size() > 8) return false;
    // The fraction is added only when a '.' and at least one digit still fit; 123.456789 gives
    // "123.456789", which is then cut to "123.4567".
    if (frac > 0 && text.size() < 7) text += "." + fraction_digits(frac, 9, 0);
    if (text.size() > 8) text.resize(8);
    // A cut can leave trailing zeros or a bare dot: 12345.000001 becomes "12345.00" and then
    // "12345".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // A tiny negative value such as -0.0000000001 rounds to nothing and would otherwise print as
    // "-0".
    if (text == "-0") text = "0";
    *out = text;
    return true;
}

std::string edflib_duration_text(long long long_duration) {
    // edflib_time_text always puts a sign first; substr(1) drops it, so the field holds only the
    // magnitude.
    std::string text = edflib_time_text(long_duration, 0, false).substr(1);
    if (text.size() > 8) text.resize(8);
    return text;
}

// Writes a sign, the whole seconds, and the fraction cut to seven digits with trailing zeros
// trimmed down to min_frac; force_frac adds a zero fraction only when min_frac is above 0.
std::string edflib_time_text(long long t100ns, int min_frac, bool force_frac) {
    std::string text = t100ns < 0 ? "-" : "+";
    // The magnitude is taken as unsigned so that the most negative value does not overflow.
    unsigned long long mag =
        t100ns < 0 ? 0ULL - static_cast<unsigned long long>(t100ns) : static_cast<unsigned long long>(t100ns);
    char digits[32];
    edflib_snprint_ll_number_nonlocalized(digits, static_cast<long long>(mag / EDFLIB_TIME_DIMENSION), 1, 0,
                                          sizeof digits);
    text += digits;
    long long frac = static_cast<long long>(mag % EDFLIB_TIME_DIMENSION);
    if (frac != 0 || force_frac) {
        std::string f = fraction_digits(frac, 7, min_frac);
        if (!f.empty()) text += "." + f;
    }
    return text;
}

// Works in place: bytes below 32 become '.', printable ASCII stays, and bytes from 127 up are
// looked up at index c-127, so 0xFF uses the last of the 129 entries.
void edflib_latin1_to_ascii(char* str, int len) {
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(str[i]);
        if (c < 32) {
            str[i] = '.';
        } else if (c > 126) {
            str[i] = static_cast<char>(latin1_ascii_table[c - 127]);
        }
    }
}

// Trailing spaces are cut by writing terminators; memmove then shifts the rest over any leading
// spaces, since source and target overlap, and len-lead+1 includes the terminator.
void edflib_remove_padding_trailing_spaces(char* str) {
    size_t len = strlen(str);
    while (len > 0 && str[len - 1] == ' ') str[--len] = '\0';
    size_t lead = 0;
    while (str[lead] == ' ') lead++;
    if (lead) memmove(str, str + lead, len - lead + 1);
}

// Reads up to the first terminator; control bytes and 127..159 become '.', ASCII is copied, and
// 160..255 become two UTF-8 bytes, e.g. 0xE9 gives C3 A9; it stops before a character would pass
// max_bytes, so no sequence is split.
std::string edflib_latin1_to_utf8(const char* latin1, size_t max_bytes) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(latin1); *p; p++) {
        unsigned char c = *p;
        if (c < 32 || (c >= 127 && c < 160)) {
            if (out.size() + 1 > max_bytes) break;
            out += '.';
        } else if (c < 127) {
            if (out.size() + 1 > max_bytes) break;
            out += static_cast<char>(c);
        } else {
            if (out.size() + 2 > max_bytes) break;
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Valid UTF-8 sequences are copied whole, and each invalid byte or control byte below 32 becomes
// '.'; as in edflib_latin1_to_utf8, output stops before a sequence would pass max_bytes.
std::string edflib_sanitize_utf8(const char* text, size_t max_bytes) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    while (left > 0) {
        int len = utf8_sequence_length(p, left);
        if (len == 0 || *p < 32) {
            if (out.size() + 1 > max_bytes) break;
            out += '.';
            // An invalid byte uses up only itself, so a valid sequence right after it is still
            // kept.
            len = 1;
        } else {
            if (out.size() + static_cast<size_t>(len) > max_bytes) break;
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
        }
        p += len;
        left -= static_cast<size_t>(len);
    }
    return out;
}
