/*
 * Installs fake_now as the library's monotonic source on construction and removes it on
 * destruction. set_us and advance_ms write the one shared atomic that fake_now reads.
 */
#include "support/scoped_fake_monotonic.h"

#include <atomic>

namespace tz9test {

namespace {
std::atomic<KqTimeUs> fake_now_us{0};
KqTimeUs fake_now() { return fake_now_us.load(); }
}  // namespace

ScopedFakeMonotonic::ScopedFakeMonotonic(KqTimeUs start_us) {
    fake_now_us = start_us;
    kq_time_set_monotonic_source(fake_now);
}

ScopedFakeMonotonic::~ScopedFakeMonotonic() { kq_time_set_monotonic_source(nullptr); }

void ScopedFakeMonotonic::set_us(KqTimeUs now_us) { fake_now_us = now_us; }

// += on the atomic is one atomic add of ms × 1000 microseconds.
void ScopedFakeMonotonic::advance_ms(KqTimeMs ms) { fake_now_us += ms * 1000; }

}  // namespace tz9test
