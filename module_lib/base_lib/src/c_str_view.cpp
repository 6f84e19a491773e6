/*
 * Helpers over CStrView, a pointer-and-length text view that records whether a NUL follows its
 * last byte. Sub-views point into the same bytes, and searches return byte offsets into the view
 * or -1. Only c_str_view_end0 may allocate, and its result is released through
 * c_str_view_end0_del.
 */
#include "base_lib/c_str_view.h"

#include <cstdlib>

namespace {
const char k_empty_text[] = "";
}

// Empty views and a failed malloc give the static empty text with is_alloc false, so
// c_str_view_end0_del leaves them alone; only a copied view is marked for freeing.
CStrViewEnd0 c_str_view_end0(CStrView view) {
    if (view.len <= 0) return CStrViewEnd0{false, CStrView{true, 0, k_empty_text}};
    if (view.is_end0) return CStrViewEnd0{false, view};
    auto* copy = static_cast<char*>(malloc(static_cast<size_t>(view.len) + 1));
    if (copy == nullptr) return CStrViewEnd0{false, CStrView{true, 0, k_empty_text}};
    memcpy(copy, view.c_str, static_cast<size_t>(view.len));
    copy[view.len] = '\0';
    return CStrViewEnd0{true, CStrView{true, view.len, copy}};
}

void c_str_view_end0_del(CStrViewEnd0* view) {
    if (view == nullptr || !view->is_alloc) return;
    free(const_cast<char*>(view->str_view.c_str));
    view->is_alloc = false;
    view->str_view = CStrView{false, 0, nullptr};
}

// A negative start counts from the end, and a negative len takes the rest: on a 10-byte view,
// start -3 and len -1 give bytes 7 to 9. The result keeps is_end0 only when it runs to the view's
// end.
CStrView c_str_sub(CStrView view, int32_t start, int32_t len) {
    // In 64 bits: a start or length near the int32 limits must be refused, not wrapped
    // into a valid-looking one.
    const int64_t total = view.len;
    int64_t from = start;
    if (from < 0) from += total;
    const int64_t rest = total - from;
    const int64_t count = len < 0 ? rest : len;
    if (view.c_str == nullptr || total < 0 || from < 0 || from >= total || count < 0 || count > rest) {
        return CStrView{false, 0, nullptr};
    }
    return CStrView{count == rest && view.is_end0, static_cast<int32_t>(count), view.c_str + from};
}

int32_t c_str_view_find_str(CStrView view, CStrView pattern) {
    if (pattern.len <= 0 || pattern.len > view.len) return -1;
    const char first = pattern.c_str[0];
    // Last offset where the whole pattern still fits: a 5-byte view and a 2-byte pattern give 3,
    // so memchr looks at no more than 4 bytes.
    const int32_t last_start = view.len - pattern.len;
    for (int32_t i = 0; i <= last_start;) {
        // memchr finds candidates for the first byte at library speed.
        const void* hit = memchr(view.c_str + i, first, static_cast<size_t>(last_start - i + 1));
        if (hit == nullptr) return -1;
        i = static_cast<int32_t>(static_cast<const char*>(hit) - view.c_str);
        if (memcmp(view.c_str + i, pattern.c_str, static_cast<size_t>(pattern.len)) == 0) return i;
        ++i;
    }
    return -1;
}

int32_t c_str_view_find_str_last(CStrView view, CStrView pattern) {
    if (pattern.len <= 0 || pattern.len > view.len) return -1;
    // Scans backward from the last offset that fits, so the first hit is the rightmost match.
    for (int32_t i = view.len - pattern.len; i >= 0; --i) {
        if (memcmp(view.c_str + i, pattern.c_str, static_cast<size_t>(pattern.len)) == 0) return i;
    }
    return -1;
}

int32_t c_str_view_find_char(CStrView view, char c) {
    if (view.len <= 0) return -1;
    const void* hit = memchr(view.c_str, c, static_cast<size_t>(view.len));
    return hit ? static_cast<int32_t>(static_cast<const char*>(hit) - view.c_str) : -1;
}

int32_t c_str_view_find_char_last(CStrView view, char c) {
    if (view.len <= 0) return -1;
    for (int32_t i = view.len - 1; i >= 0; --i) {
        if (view.c_str[i] == c) return i;
    }
    return -1;
}
