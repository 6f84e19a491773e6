/*
 * Formats log lines into a fixed stack buffer and hands them to the asynchronous logger, while hex
 * and byte dumps go straight to standard output. The assertion and exception writers all put
 * wall-clock milliseconds first and go through kq_log_out.
 */
#include "kq_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "cpp_log.h"

namespace {
constexpr int k_line_buffer = 1024;
}

int32_t kq_log_out(const char* format, ...) {
    char buffer[k_line_buffer];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative result is a formatting error and is passed back unchanged, and an empty line is
    // never logged.
    if (n <= 0) return n;
    // vsnprintf returns the length it wanted, so a longer line is cut to the 1023 characters
    // actually written.
    if (n > k_line_buffer - 1) n = k_line_buffer - 1;
    try {
        // Built by length, so a NUL produced by %c stays inside the text.
        AsyncLogger::get_ins()->log(std::string(buffer, static_cast<size_t>(n)));
    } catch (const std::exception&) {
        // Out of memory (or no logger thread): the line is lost, but logging never
        // throws, for it runs in the handlers that keep exceptions off the C interface.
        return 0;
    }
    return n;
}

int32_t kq_log_out_hex(const char* t, const void* data, int32_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Sixteen bytes per row, each row led by t. A len of 40 gives rows of 16, 16 and 8, then a
    // blank line, and a zero len prints only that line.
    for (int32_t i = 0; i < len; i += 16) {
        printf("%s:", t);
        for (int32_t j = i; j < len && j < i + 16; ++j) printf(" %02x", bytes[j]);
        printf("\n");
    }
    printf("\n");
    return len;
}

int32_t kq_log_out_chars(const void* data, int32_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < len; ++i) putchar(bytes[i]);
    if (len > 0) kq_log_trans(data, len);
    return len;
}

void kq_log_trans(const void*, int32_t) {}

void kq_assert_return_out(const char* func, const char* file, int line, const char* cond, const char* ret) {
    kq_log_out("(%lld) %s: file:%s:%d assert(%s, return %s)\n\n", (long long)get_cur_time_ms_stamp(), func, file,
               line, cond, ret);
}

void kq_assert_str_out(const char* func, const char* file, int line, const char* cond, const char* msg) {
    kq_log_out("(%lld) %s: file:%s:%d assert_str(%s, \"%s\")\n\n", (long long)get_cur_time_ms_stamp(), func, file,
               line, cond, msg);
}

void kq_assert_run_out(const char* func, const char* file, int line, const char* cond, const char* stmt) {
    kq_log_out("(%lld) %s: file:%s:%d assert(%s, run %s)\n\n", (long long)get_cur_time_ms_stamp(), func, file, line,
               cond, stmt);
}

void kq_log_exception_out(const char* func, int line, const char* what) {
    kq_log_out("(%lld) %s: %d %s\n\n", (long long)get_cur_time_ms_stamp(), func, line, what);
}
