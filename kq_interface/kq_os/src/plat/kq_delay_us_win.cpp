#include <windows.h>

#include "src/plat/kq_delay_us.h"

void kq_plat_delay_us(uint32_t dus) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    // A counter slower than 1 MHz gives 0 ticks per microsecond: no wait.
    const uint64_t ticks_per_us = static_cast<uint64_t>(frequency.QuadPart) / 1000000u;
    const uint64_t target = static_cast<uint64_t>(start.QuadPart) + dus * ticks_per_us;
    LARGE_INTEGER now;
    do {
        QueryPerformanceCounter(&now);
    } while (static_cast<uint64_t>(now.QuadPart) < target);
}
