/*
 * Parses text against a strptime-style format. kq_strptime walks the format, matching whitespace
 * loosely and other characters exactly, and hands each %-directive to parse_directive.
 * parse_directive reads names, numbers and compound forms into tm through strp_atoi and the
 * helpers above it. Each helper moves the shared text pointer only past what it accepted, and
 * parsing stops at the first failure, leaving earlier fields written.
 */
#include "private/POSIX/kq_strptime.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const char* const k_weekdays[7] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
const char* const k_months[12] = {"january", "february", "march",     "april",   "may",      "june",
                                  "july",    "august",   "september", "october", "november", "december"};

// Only s is case-folded, so the names must be lowercase; the check stops at the end of s, so a
// short text is never read past its NUL.
bool prefix_equal_nocase(const char* s, const char* name, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\0' || tolower(static_cast<unsigned char>(s[i])) != name[i]) return false;
    }
    return true;
}

// Full name first, else its first three letters; -1 and nothing consumed on a miss.
int read_name(const char*& s, const char* const* names, int count) {
    // Names are tried in table order, each by its full name before its three-letter form:
    // "Tuesday" consumes seven letters and gives 2, and "Jun" gives 5.
    for (int i = 0; i < count; ++i) {
        size_t full = strlen(names[i]);
        if (prefix_equal_nocase(s, names[i], full)) {
            s += full;
            return i;
        }
        if (prefix_equal_nocase(s, names[i], 3)) {
            s += 3;
            return i;
        }
    }
    return -1;
}

void skip_space(const char*& s) {
    while (*s != '\0' && isspace(static_cast<unsigned char>(*s))) ++s;
}

// "am" turns 12 into 0, "pm" adds 12 to an hour of 11 or less.
bool read_am_pm(const char*& s, struct tm* tm) {
    // Example: 12 am gives hour 0, 3 pm gives 15, and 12 pm stays 12.
    if (prefix_equal_nocase(s, "am", 2)) {
        if (tm->tm_hour == 12) tm->tm_hour = 0;
    } else if (prefix_equal_nocase(s, "pm", 2)) {
        if (tm->tm_hour <= 11) tm->tm_hour += 12;
    } else {
        return false;
    }
    s += 2;
    return true;
}

// Reads the first part, then each further part only when its separator follows.
struct Part {
    int* field;
    int low;
    int high;
    int offset;
};
bool read_parts(const char*& s, char sep, const Part* parts, int count) {
    // With ':' and hour and minute parts, "14:30" fills both, while "14" alone fills the hour and
    // returns true with the minute untouched.
    if (!strp_atoi(s, *parts[0].field, parts[0].low, parts[0].high, parts[0].offset)) return false;
    for (int i = 1; i < count; ++i) {
        if (*s != sep) return true;
        ++s;
        if (!strp_atoi(s, *parts[i].field, parts[i].low, parts[i].high, parts[i].offset)) return false;
    }
    return true;
}

bool read_year2(const char*& s, struct tm* tm) {
    if (!strp_atoi(s, tm->tm_year, 0, 99, 0)) return false;
    // Two-digit years 00 to 68 become 2000 to 2068 (tm_year 100 to 168), and 69 to 99 become 1969
    // to 1999.
    if (tm->tm_year <= 68) tm->tm_year += 100;
    return true;
}

bool parse_directive(const char*& s, char directive, struct tm* tm) {
    switch (directive) {
        case '%':
            if (*s != '%') return false;
            ++s;
            return true;
        case 'a':
        case 'A':
            // A weekday that matches no name is a mismatch, not a silent success.
            tm->tm_wday = read_name(s, k_weekdays, 7);
            return tm->tm_wday >= 0;
        case 'b':
        case 'B':
        case 'h':
            tm->tm_mon = read_name(s, k_months, 12);
            return tm->tm_mon >= 0;
        case 'd':
        case 'e':
            return strp_atoi(s, tm->tm_mday, 1, 31, 0);
        case 'H':
            return strp_atoi(s, tm->tm_hour, 0, 23, 0);
        case 'I':
            return strp_atoi(s, tm->tm_hour, 1, 12, 0);
        case 'j':
            // Days of the year 1 to 366 are stored as 0 to 365.
            return strp_atoi(s, tm->tm_yday, 1, 366, -1);
        case 'm':
            return strp_atoi(s, tm->tm_mon, 1, 12, -1);
        case 'M':
            return strp_atoi(s, tm->tm_min, 0, 59, 0);
        case 'S':
            return strp_atoi(s, tm->tm_sec, 0, 60, 0);
        case 'w':
            return strp_atoi(s, tm->tm_wday, 0, 6, 0);
        case 'y':
            return read_year2(s, tm);
        case 'Y':
            // tm_year counts from 1900, so 2024 is stored as 124.
            return strp_atoi(s, tm->tm_year, 1900, 65535, -1900);
        case 'n':
        case 't':
            skip_space(s);
            return true;
        case 'p':
            return read_am_pm(s, tm);
        // Reads month, day and two-digit year, each later part only when a slash follows;
        // "03/14/24" gives tm_mon 2, tm_mday 14 and tm_year 124.
        case 'D': {
            if (!strp_atoi(s, tm->tm_mon, 1, 12, -1)) return false;
            if (*s != '/') return true;
            ++s;
            if (!strp_atoi(s, tm->tm_mday, 1, 31, 0)) return false;
            if (*s != '/') return true;
            ++s;
            return read_year2(s, tm);
        }
        case 'R': {
            const Part parts[] = {{&tm->tm_hour, 0, 23, 0}, {&tm->tm_min, 0, 59, 0}};
            return read_parts(s, ':', parts, 2);
        }
        case 'T': {
            const Part parts[] = {{&tm->tm_hour, 0, 23, 0}, {&tm->tm_min, 0, 59, 0}, {&tm->tm_sec, 0, 60, 0}};
            return read_parts(s, ':', parts, 3);
        }
        case 'r': {
            const Part parts[] = {{&tm->tm_hour, 1, 12, 0}, {&tm->tm_min, 0, 59, 0}, {&tm->tm_sec, 0, 60, 0}};
            if (!read_parts(s, ':', parts, 3)) return false;
            // The am/pm marker is optional, but once whitespace follows the seconds a marker must
            // come, or the directive fails.
            if (!isspace(static_cast<unsigned char>(*s))) return true;
            skip_space(s);
            return read_am_pm(s, tm);
        }
        default:
            return false;
    }
}

}  // namespace

bool strp_atoi(const char*& s, int& result, int low, int high, int offset) {
    char* end = nullptr;
    unsigned long number = strtoul(s, &end, 10);
    // The bounds are compared as unsigned values; s moves to wherever strtoul stopped reading.
    if (number < static_cast<unsigned long>(static_cast<unsigned>(low)) ||
        number > static_cast<unsigned long>(static_cast<unsigned>(high))) {
        return false;
    }
    result = static_cast<int>(number) + offset;
    s = end;
    return true;
}

char* kq_strptime(const char* s, const char* format, struct tm* tm) {
    if (s == nullptr || format == nullptr || tm == nullptr) return nullptr;
    // The loop ends when either string runs out, so text that ends early returns its end even if
    // format directives remain.
    while (*format != '\0' && *s != '\0') {
        unsigned char f = static_cast<unsigned char>(*format);
        if (isspace(f)) {
            skip_space(s);
            ++format;
            continue;
        }
        if (f != '%') {
            if (*s != *format) return nullptr;
            ++s;
            ++format;
            continue;
        }
        char directive = format[1];
        // A lone '%' at the end of the format is a mismatch.
        if (directive == '\0') return nullptr;
        if (!parse_directive(s, directive, tm)) return nullptr;
        format += 2;
    }
    return const_cast<char*>(s);
}
