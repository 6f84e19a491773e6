/*
 * Points the library's monotonic clock at one process-wide atomic while a FakeClock lives, and
 * gives the library nullptr again when it dies; every instance reads and writes that same counter.
 */
#include "support/fake_clock.h"

#include "kq_time.h"

namespace tz9test {

namespace {
std::atomic<int64_t> g_now_us{0};
KqTimeUs read_fake() { return g_now_us.load(std::memory_order_acquire); }
}  // namespace

FakeClock::FakeClock(int64_t start_us) {
    g_now_us.store(start_us);
    kq_time_set_monotonic_source(&read_fake);
}

FakeClock::~FakeClock() { kq_time_set_monotonic_source(nullptr); }

void FakeClock::set_us(int64_t us) { g_now_us.store(us, std::memory_order_release); }
// A single fetch_add, so advances from several threads all count.
void FakeClock::advance_us(int64_t us) { g_now_us.fetch_add(us, std::memory_order_acq_rel); }
int64_t FakeClock::now_us() const { return g_now_us.load(std::memory_order_acquire); }

}  // namespace tz9test
