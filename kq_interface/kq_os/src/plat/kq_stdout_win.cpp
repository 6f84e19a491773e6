#include <stdio.h>
#include <windows.h>

#include "src/plat/kq_stdout.h"

// The C runtime has no way to try its stream lock without waiting; its exit has
// written the stream out already when the program ends through exit().
void kq_plat_write_stdout_at_exit(const char* data, size_t len) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    while (len > 0) {
        DWORD written = 0;
        const DWORD chunk = len > 0x10000000 ? 0x10000000 : static_cast<DWORD>(len);
        if (!WriteFile(out, data, chunk, &written, nullptr) || written == 0) break;
        data += written;
        len -= written;
    }
}

void kq_plat_stdout_hold() { _lock_file(stdout); }

void kq_plat_stdout_release() { _unlock_file(stdout); }
