// A read-only C string of gigabytes that costs a few megabytes (POSIX): one small
// block of 'a' bytes mapped again and again, then the rest and a NUL. For the length
// checks of functions that measure a caller's text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tz9test {

// ThreadSanitizer keeps a record of every byte a scan reads, gigabytes for such a text:
// the tests that measure one skip themselves there; the length rules they reach are
// tested without a huge text as well.
#if defined(__SANITIZE_THREAD__)
constexpr bool k_huge_text_scan_too_costly = true;
#else
constexpr bool k_huge_text_scan_too_costly = false;
#endif
constexpr const char* k_huge_text_skip_reason =
    "ThreadSanitizer would record every byte of a 2 GiB scan (about 8 GiB of shadow memory)";

class HugeText {
public:
    // `length` bytes 'a', then a NUL.
    explicit HugeText(uint64_t length);
    ~HugeText();
    HugeText(const HugeText&) = delete;
    HugeText& operator=(const HugeText&) = delete;

    const char* c_str() const { return static_cast<const char*>(base_); }

private:
    void* base_ = nullptr;
    size_t size_ = 0;
};

}  // namespace tz9test
