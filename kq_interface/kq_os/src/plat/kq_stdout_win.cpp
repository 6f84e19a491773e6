#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <atomic>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>

#include "src/plat/kq_stdout.h"

namespace {
// Whether the C stream turns "\n" into "\r\n" (text mode), as seen by the last whole
// text written: the exit cannot ask the runtime, whose locks a dead thread may hold.
std::atomic<bool> stdout_text_mode{true};

// A text of up to this many bytes goes out in one write, "\r" added included (a
// library line is at most 1023 bytes): a pipe takes such a write whole, so a thread
// ended by the exit has either written it or not.
constexpr size_t k_one_write = 4096;

void write_handle(const char* data, size_t len) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    const bool text_mode = stdout_text_mode.load();
    char buffer[k_one_write];
    while (len > 0) {
        // On the stack: the exit may not use the heap, whose lock a dead thread may hold.
        size_t used = 0, taken = 0;
        while (taken < len && used + 2 <= sizeof buffer) {
            if (text_mode && data[taken] == '\n') buffer[used++] = '\r';
            buffer[used++] = data[taken++];
        }
        for (size_t at = 0; at < used;) {
            DWORD written = 0;
            if (!WriteFile(out, buffer + at, static_cast<DWORD>(used - at), &written, nullptr) || written == 0) return;
            at += written;
        }
        data += taken;
        len -= taken;
    }
}

// std::cout writing straight into the C stream stdout (not replaced by the application
// or a test, nor given a buffer of its own).
bool writes_into_stdout(std::ostream& out) {
    if (&out != &std::cout) return false;
    auto* buffer = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(out.rdbuf());
    return buffer != nullptr && buffer->file() == stdout;
}
}  // namespace

// The C runtime has no way to try its stream lock without waiting; its exit has
// written the stream out already when the program ends through exit().
void kq_plat_write_stdout_at_exit(const char* data, size_t len) { write_handle(data, len); }

void kq_plat_write_stdout_whole(std::ostream& out, const char* data, size_t len) {
    _lock_file(stdout);
    if (writes_into_stdout(out)) {
        fflush(stdout);
        // Only asks (text mode is the default and the usual mode); a mode set otherwise
        // is put back at once. No descriptor (a program without a console): no write.
        const int fd = _fileno(stdout);
        const int mode = fd >= 0 ? _setmode(fd, _O_TEXT) : -1;
        if (mode != -1 && mode != _O_TEXT) _setmode(fd, mode);
        if (mode != -1) stdout_text_mode = mode == _O_TEXT;
        write_handle(data, len);
    } else {
        out.write(data, static_cast<std::streamsize>(len));
    }
    _unlock_file(stdout);
}
