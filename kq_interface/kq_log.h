// The library's one logging call and its fixed line forms.
//
// Every line starts with "(wall-clock ms) function: ". Soft assertions log and never
// stop the program. The *_at forms take the file text and line explicitly, for
// modules whose assertion lines are fixed; the plain forms use the source position.
#pragma once

#include <cstdint>

#include "kq_os/kq_time.h"

int32_t kq_log_out(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Hex dump and byte writer: straight to standard output, without the logger.
int32_t kq_log_out_hex(const char* t, const void* data, int32_t len);
int32_t kq_log_out_chars(const void* data, int32_t len);
void kq_log_trans(const void* data, int32_t len);

// The three assertion forms; `func` is the caller's bare name.
void kq_assert_return_out(const char* func, const char* file, int line, const char* cond, const char* ret);
void kq_assert_str_out(const char* func, const char* file, int line, const char* cond, const char* msg);
void kq_assert_run_out(const char* func, const char* file, int line, const char* cond, const char* stmt);
// Exception line: "(ms) func: line what\n\n".
void kq_log_exception_out(const char* func, int line, const char* what);

// Log line: the message format gets one "\n" appended.
#define KQ_LOG(fmt, ...) \
    kq_log_out("(%lld) %s: " fmt "\n", (long long)get_cur_time_ms_stamp(), __func__, ##__VA_ARGS__)

#define KQ_LOG_EXCEPTION(line, e) kq_log_exception_out(__func__, (line), (e).what())

#define KQ_ASSERT_RETURN_AT(file, line, cond, ret)                       \
    do {                                                                 \
        if (!(cond)) {                                                   \
            kq_assert_return_out(__func__, (file), (line), #cond, #ret); \
            return ret;                                                  \
        }                                                                \
    } while (0)
#define KQ_ASSERT_RETURN(cond, ret) KQ_ASSERT_RETURN_AT(__FILE__, __LINE__, cond, ret)

// Return form for functions returning nothing: the return text is empty.
#define KQ_ASSERT_RETURN_VOID_AT(file, line, cond)                      \
    do {                                                                \
        if (!(cond)) {                                                  \
            kq_assert_return_out(__func__, (file), (line), #cond, ""); \
            return;                                                     \
        }                                                               \
    } while (0)
#define KQ_ASSERT_RETURN_VOID(cond) KQ_ASSERT_RETURN_VOID_AT(__FILE__, __LINE__, cond)

#define KQ_ASSERT_STR_AT(file, line, cond, msg)                         \
    do {                                                                \
        if (!(cond)) kq_assert_str_out(__func__, (file), (line), #cond, (msg)); \
    } while (0)
#define KQ_ASSERT_STR(cond, msg) KQ_ASSERT_STR_AT(__FILE__, __LINE__, cond, msg)

#define KQ_ASSERT_RUN_AT(file, line, cond, stmt)                        \
    do {                                                                \
        if (!(cond)) {                                                  \
            kq_assert_run_out(__func__, (file), (line), #cond, #stmt);  \
            stmt;                                                       \
        }                                                               \
    } while (0)
#define KQ_ASSERT_RUN(cond, stmt) KQ_ASSERT_RUN_AT(__FILE__, __LINE__, cond, stmt)
