// Microsecond busy-wait on the platform's high-resolution counter, for waits below a
// millisecond (the timer pool bridges the last stretch before a timer with it).
#pragma once

#include <cstdint>

void kq_plat_delay_us(uint32_t dus);
