/*
 * Per-sample filters whose whole state lives in a caller-owned struct. Each init call stores the
 * thresholds or pole and clears the history. Each filter call reads and then updates that history.
 * So a struct must be initialised before its first sample and fed samples strictly in order.
 */
#include "dsp/filter.h"

#include <cstdlib>
#include <limits>

#include "base_lib/data_trans.h"
#include "kq_log.h"

void dc_filter_init(DC_Filter* f, float k) {
    KQ_ASSERT_RETURN_VOID(f != nullptr);
    f->X_1 = 0;
    f->Y_1 = 0.0f;
    f->K = k;
}

int32_t dc_filter_filter(DC_Filter* f, int32_t x) {
    KQ_ASSERT_RETURN(f != nullptr, 0);
    // Order of the single-precision operations is part of the result: keep it.
    float y = (static_cast<float>(x) + f->K * f->Y_1) - static_cast<float>(f->X_1);
    // The float is fed back before rounding, so the int16 rounding never enters the recursion.
    f->Y_1 = y;
    f->X_1 = x;
    return float2int16(y);
}

void peak_filter_init(PeakFilter* f, int16_t threshold_low, int16_t threshold_high) {
    KQ_ASSERT_RETURN_VOID(f != nullptr);
    f->threshold_low = threshold_low;
    f->threshold_high = threshold_high;
    f->x_2 = 2;
    f->x_1 = 0;
}

int16_t peak_filter_filter(PeakFilter* f, int16_t x) {
    KQ_ASSERT_RETURN(f != nullptr, x);
    // Differences of two int16 values fit an int: no overflow.
    int out = f->x_1;
    // With threshold_low 5, threshold_high 50, x_2 100, x_1 300 and x 102, both tests pass. The
    // 300 is returned as (102+100)>>1 = 101.
    if (std::abs(x - f->x_2) < f->threshold_low && std::abs(x - f->x_1) > f->threshold_high) {
        out = (x + f->x_2) >> 1;
    }
    f->x_2 = f->x_1;
    f->x_1 = x;
    return static_cast<int16_t>(out);
}

void monotonic_filter_init(MonotonicFilter* f, int16_t threshold_rise, int16_t threshold_fall) {
    KQ_ASSERT_RETURN_VOID(f != nullptr);
    f->threshold_rise = threshold_rise;
    f->threshold_fall = threshold_fall;
    f->stage = 1;
    f->y = 0;
}

int16_t monotonic_filter_filter(MonotonicFilter* f, int16_t x) {
    KQ_ASSERT_RETURN(f != nullptr, x);
    int16_t out = x;
    if (f->stage != 0) {
        // y holds the last output, not the last input. With y 100 and threshold_fall 20, an input
        // of 90 returns 100. An input of 75 gives 25 ≥ 20, switches to falling and returns 75.
        if (f->y - x >= f->threshold_fall) {
            f->stage = 0;
        } else if (x < f->y) {
            out = f->y;
        }
    } else {
        if (x - f->y >= f->threshold_rise) {
            f->stage = 1;
        } else if (x > f->y) {
            out = f->y;
        }
    }
    f->y = out;
    return out;
}

int32_t abs_i32(int32_t x) {
    // 0u - x wraps modulo 2^32, so -5 gives 5 without any signed negation that could overflow.
    uint32_t magnitude = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
    constexpr uint32_t k_max = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(magnitude > k_max ? k_max : magnitude);
}
