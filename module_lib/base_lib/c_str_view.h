// Non-owning text view: a pointer and a length, with a flag telling whether a NUL
// follows so the text can be used as a C string. The text must outlive the view.
#pragma once

#include <cstdint>
#include <cstring>

#include "base_lib/range_fit.h"

typedef struct CStrView {
    bool is_end0;
    int32_t len;
    const char* c_str;
} CStrView;

// A NUL-terminated form of a view; is_alloc means str_view points to a heap copy.
typedef struct CStrViewEnd0 {
    bool is_alloc;
    CStrView str_view;
} CStrViewEnd0;

// A null text, or one longer than INT32_MAX bytes (its length would wrap), gives
// {false, 0, null}; the text is read no further than that.
static inline CStrView c_str_view(const char* str) {
    int32_t len = 0;
    if (str == nullptr || !range_fit(strnlen(str, size_t{INT32_MAX} + 1), &len)) return CStrView{false, 0, nullptr};
    return CStrView{true, len, str};
}

static inline CStrView c_str_view_arr(const char* str, int32_t n) { return CStrView{false, n < 0 ? 0 : n, str}; }

static inline CStrView AUTOSTR(const char* str) { return c_str_view(str); }
static inline CStrView AUTOSTR(CStrView view) { return view; }

static inline bool c_str_startswith_str(CStrView view, CStrView prefix) {
    if (view.len < prefix.len) return false;
    return prefix.len <= 0 || memcmp(view.c_str, prefix.c_str, static_cast<size_t>(prefix.len)) == 0;
}

static inline bool c_str_endswith_str(CStrView view, CStrView suffix) {
    if (view.len < suffix.len) return false;
    return suffix.len <= 0 ||
           memcmp(view.c_str + view.len - suffix.len, suffix.c_str, static_cast<size_t>(suffix.len)) == 0;
}

static inline bool c_char_is_range(char c, char low, char high) {
    return static_cast<signed char>(low) <= static_cast<signed char>(c) &&
           static_cast<signed char>(c) <= static_cast<signed char>(high);
}
static inline bool c_char_is_num(char c) { return c_char_is_range(c, '0', '9'); }
static inline bool c_char_is_hex(char c) {
    return c_char_is_num(c) || c_char_is_range(c, 'a', 'f') || c_char_is_range(c, 'A', 'F');
}
static inline bool c_char_is_lowercase(char c) { return c_char_is_range(c, 'a', 'z'); }
static inline bool c_char_is_cap(char c) { return c_char_is_range(c, 'A', 'Z'); }
static inline bool c_char_is_letter(char c) { return c_char_is_lowercase(c) || c_char_is_cap(c); }

// A NUL-terminated form: the view itself when it has one, else a heap copy (is_alloc).
// A copy that cannot be made gives the empty static text.
CStrViewEnd0 c_str_view_end0(CStrView view);
void c_str_view_end0_del(CStrViewEnd0* view);
// Sub-view; a negative start counts from the end, a negative len means the rest.
// An invalid request gives {false, 0, null}.
CStrView c_str_sub(CStrView view, int32_t start, int32_t len);
int32_t c_str_view_find_str(CStrView view, CStrView pattern);
int32_t c_str_view_find_char(CStrView view, char c);
int32_t c_str_view_find_str_last(CStrView view, CStrView pattern);
int32_t c_str_view_find_char_last(CStrView view, char c);
