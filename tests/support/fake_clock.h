// A settable monotonic clock for tests: replaces the library's monotonic clock while alive.
#pragma once

#include <atomic>
#include <cstdint>

namespace tz9test {

class FakeClock {
public:
    explicit FakeClock(int64_t start_us = 0);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void set_us(int64_t us);
    void advance_us(int64_t us);
    void advance_ms(int64_t ms) { advance_us(ms * 1000); }
    int64_t now_us() const;
};

}  // namespace tz9test
