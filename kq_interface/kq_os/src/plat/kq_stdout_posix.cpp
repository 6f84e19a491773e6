#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "src/plat/kq_stdout.h"

void kq_plat_write_stdout_at_exit(const char* data, size_t len) {
    const bool locked = ftrylockfile(stdout) == 0;
    if (locked) fflush_unlocked(stdout);
    while (len > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        len -= static_cast<size_t>(n);
    }
    if (locked) funlockfile(stdout);
}

void kq_plat_stdout_hold() { flockfile(stdout); }

void kq_plat_stdout_release() { funlockfile(stdout); }
