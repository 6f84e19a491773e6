/*
 * Converts seconds to UTC with gmtime_r, and waits through select on one socket's exceptional
 * conditions for up to usec microseconds.
 */
#include <sys/select.h>

#include <cstring>

#include "kq_time.h"

bool kq_plat_gmtime(int64_t seconds, struct tm* out) {
    time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, out) != nullptr;
}

bool select_wait_us(kq_socket_t s, int64_t usec) {
    if (s < 0 || s >= FD_SETSIZE) return false;
    fd_set except_set;
    FD_ZERO(&except_set);
    FD_SET(s, &except_set);
    struct timeval tv;
    // For example, 2500000 gives 2 s plus 500000 µs.
    tv.tv_sec = static_cast<time_t>(usec / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return select(s + 1, nullptr, nullptr, &except_set, &tv) >= 0;
}
