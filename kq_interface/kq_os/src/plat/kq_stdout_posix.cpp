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

// The process exit lets this thread finish its writes (or bounds the wait for it), so
// the text may go through the stream's buffer.
void kq_plat_write_stdout_whole(std::ostream& out, const char* data, size_t len) {
    flockfile(stdout);
    out.write(data, static_cast<std::streamsize>(len));
    funlockfile(stdout);
}
