/*
 * Busy-waits without sleeping on the monotonic clock, which wall-clock changes never move, until
 * the microseconds asked for have passed.
 */
#include <time.h>

#include "src/plat/kq_delay_us.h"

namespace {
uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

void kq_plat_delay_us(uint32_t dus) {
    const uint64_t target = monotonic_ns() + static_cast<uint64_t>(dus) * 1000u;
    while (monotonic_ns() < target) {
    }
}
