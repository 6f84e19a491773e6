// Small per-sample filters: the DC blocker used by the slow-wave detector, and a spike
// (peak) filter, a monotonic hold filter and an absolute value kept for other users.
#pragma once

#include <cstdint>

// First-order DC blocker y[n] = x[n] - x[n-1] + K*y[n-1], kept in single precision.
typedef struct DC_Filter {
    int32_t X_1;  // previous input
    float Y_1;    // previous output, unrounded
    float K;      // pole
} DC_Filter;

// Replaces a single-sample spike between two close neighbours by their mean.
typedef struct PeakFilter {
    int16_t threshold_low;
    int16_t threshold_high;
    int16_t x_2;
    int16_t x_1;
} PeakFilter;

// Holds its output through small dips (rising) or small bumps (falling).
typedef struct MonotonicFilter {
    int16_t threshold_rise;
    int16_t threshold_fall;
    int16_t stage;  // 1 rising, 0 falling
    int16_t y;
} MonotonicFilter;

void dc_filter_init(DC_Filter* f, float k);
// Returns the output rounded half away from zero and clamped to the int16 range.
int32_t dc_filter_filter(DC_Filter* f, int32_t x);

void peak_filter_init(PeakFilter* f, int16_t threshold_low, int16_t threshold_high);
// The output lags the input by one sample.
int16_t peak_filter_filter(PeakFilter* f, int16_t x);

void monotonic_filter_init(MonotonicFilter* f, int16_t threshold_rise, int16_t threshold_fall);
int16_t monotonic_filter_filter(MonotonicFilter* f, int16_t x);

// |x|; INT32_MIN, whose magnitude has no int32 value, gives INT32_MAX.
int32_t abs_i32(int32_t x);
