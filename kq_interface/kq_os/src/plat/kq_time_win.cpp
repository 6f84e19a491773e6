#include <winsock2.h>
#include <windows.h>

#include <ctime>

#include "base_lib/range_fit.h"
#include "kq_time.h"

bool kq_plat_gmtime(int64_t seconds, struct tm* out) {
    __time64_t t = static_cast<__time64_t>(seconds);
    return _gmtime64_s(out, &t) == 0;
}

namespace {
// The C runtime's first time conversion of a process looks a module up, which waits
// for the loader lock (measured under Wine): done at load, by the thread that holds it,
// so that a library thread converting a time while the library is freed goes on.
struct GmtimeReady {
    GmtimeReady() {
        struct tm out;
        kq_plat_gmtime(0, &out);
    }
} gmtime_ready;
}  // namespace

bool select_wait_us(kq_socket_t s, int64_t usec) {
    fd_set except_set;
    FD_ZERO(&except_set);
    FD_SET(static_cast<SOCKET>(s), &except_set);
    struct timeval tv;
    // Held to a long (32 bits here): a long wait must not wrap to a short or negative one.
    tv.tv_sec = range_held<long>(usec / 1000000);
    tv.tv_usec = static_cast<long>(usec % 1000000);
    return select(0, nullptr, nullptr, &except_set, &tv) != SOCKET_ERROR;
}
