// Replaces the monotonic clock with a hand-driven one for the life of the object.
#pragma once

#include "kq_time.h"

namespace tz9test {

class ScopedFakeMonotonic {
public:
    explicit ScopedFakeMonotonic(KqTimeUs start_us = 0);
    ~ScopedFakeMonotonic();  // the real clock again
    ScopedFakeMonotonic(const ScopedFakeMonotonic&) = delete;
    ScopedFakeMonotonic& operator=(const ScopedFakeMonotonic&) = delete;

    void set_us(KqTimeUs now_us);
    void advance_ms(KqTimeMs ms);
};

}  // namespace tz9test
