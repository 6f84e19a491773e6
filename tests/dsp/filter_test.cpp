/*
 * Checks the small integer filters of dsp/filter.h one sample at a time: the DC blocker's decay
 * and its clamp to int16, the peak filter's one-sample delay and spike replacement, the monotonic
 * filter's hold-and-follow rule, and abs_i32 at the int32 limits. Each filter keeps its history in
 * its own struct fields, so every test starts from a freshly initialised struct and the expected
 * outputs depend on that starting history.
 */
#include "dsp/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

TEST(DcFilter, StepDecaysByThePolePerSample) {
    DC_Filter f;
    // Stale history set before init shows that dc_filter_init clears X_1 and Y_1 itself rather
    // than relying on a zeroed struct.
    f.X_1 = 77;
    f.Y_1 = 3.0f;
    dc_filter_init(&f, 0.9995f);
    EXPECT_EQ(f.X_1, 0);
    EXPECT_EQ(f.Y_1, 0.0f);
    EXPECT_EQ(f.K, 0.9995f);

    // The values fit y[n] = x[n] - x[n-1] + K*y[n-1]: the first output is the step, 1000, then
    // 0.9995*1000 = 999.5, then 999.00025, each held input multiplying the last output by K.
    EXPECT_EQ(dc_filter_filter(&f, 1000), 1000);
    EXPECT_EQ(dc_filter_filter(&f, 1000), 1000);  // 999.5, half away from zero
    EXPECT_FLOAT_EQ(f.Y_1, 999.5f);
    EXPECT_EQ(dc_filter_filter(&f, 1000), 999);  // 999.00025
    EXPECT_EQ(dc_filter_filter(&f, 1000), 999);  // 998.5007
    EXPECT_EQ(dc_filter_filter(&f, 1000), 998);  // 998.0015
    // Far along the decay the output still follows 1000 * K^n.
    for (int n = 5; n < 5000; ++n) {
        const int32_t out = dc_filter_filter(&f, 1000);
        EXPECT_NEAR(out, 1000.0 * std::pow(0.9995, n), 1.0) << n;
    }
}

TEST(DcFilter, RemovesAnOffsetAndClampsToInt16) {
    DC_Filter f;
    dc_filter_init(&f, 0.9995f);
    // The first output equals the input, so only the clamp turns 40000 into 32767 and -40000 into
    // -32768; init is repeated so each check starts from empty history.
    EXPECT_EQ(dc_filter_filter(&f, 40000), 32767);
    dc_filter_init(&f, 0.9995f);
    EXPECT_EQ(dc_filter_filter(&f, -40000), -32768);
    dc_filter_init(&f, 0.9995f);
    int32_t out = 0;
    // A held -5000 decays like K^n, and 0.9995^40000 is about e^-20, so the output rounds to 0.
    for (int n = 0; n < 40000; ++n) out = dc_filter_filter(&f, -5000);
    EXPECT_EQ(out, 0);
}

TEST(PeakFilter, ReplacesALoneSpikeOneSampleLate) {
    PeakFilter f;
    peak_filter_init(&f, 10, 100);
    EXPECT_EQ(f.x_2, 2);
    EXPECT_EQ(f.x_1, 0);
    const int16_t in[] = {0, 0, 500, 0, 0};
    // The 500's neighbours agree (difference 0 < 10) and it stands more than 100 above them, so
    // one sample later it comes out as their mean, 0, and every output is 0.
    for (int16_t x : in) EXPECT_EQ(peak_filter_filter(&f, x), 0);
}

TEST(PeakFilter, PassesSamplesThroughWithOneSampleLagOtherwise) {
    PeakFilter f;
    peak_filter_init(&f, 10, 100);
    // The neighbours of 500 differ by 50: no spike, so the 500 comes out unchanged.
    const std::vector<int16_t> in = {0, 0, 500, 50, 50, 50};
    // Each expected output is the input one step earlier; the first is the zero from the initial
    // history.
    const std::vector<int16_t> out = {0, 0, 0, 500, 50, 50};
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(peak_filter_filter(&f, in[i]), out[i]) << i;
}

TEST(PeakFilter, InitialHistoryTakesPartInTheFirstComparison) {
    PeakFilter f;
    peak_filter_init(&f, 10, 5);
    // |11 - 2| < 10 and |11 - 0| > 5: the (zero) first output becomes (11 + 2) >> 1.
    EXPECT_EQ(peak_filter_filter(&f, 11), 6);
}

TEST(PeakFilter, NegativeMeanShiftsArithmetically) {
    PeakFilter f;
    peak_filter_init(&f, 10, 50);
    EXPECT_EQ(peak_filter_filter(&f, 0), 0);
    // The -100 sits between 0 and -3, which differ by 3, and lies more than 50 from 0, so it is
    // replaced; the expected -2 is -1.5 rounded down by the shift.
    EXPECT_EQ(peak_filter_filter(&f, -100), 0);
    EXPECT_EQ(peak_filter_filter(&f, -3), -2);  // (-3 + 0) >> 1
}

TEST(MonotonicFilter, HoldsThroughSmallDipsAndFollowsLargeFalls) {
    MonotonicFilter f;
    monotonic_filter_init(&f, 50, 50);
    EXPECT_EQ(f.stage, 1);
    EXPECT_EQ(f.y, 0);
    const std::vector<int16_t> in = {0, 100, 70, 60, 40, 60, 100, 120, 71, 70, 69, 20};
    // After 100, dips of 30 and 40 are held; 40 falls 60 and is followed; the rise to 60 is held
    // until 100 is 60 higher; from 120 a fall of 49 is held but one of exactly 50 is followed, and
    // the fall then continues freely.
    const std::vector<int16_t> out = {0, 100, 100, 100, 40, 40, 100, 120, 120, 70, 69, 20};
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(monotonic_filter_filter(&f, in[i]), out[i]) << i;
}

TEST(MonotonicFilter, ExtremeValuesDoNotOverflow) {
    MonotonicFilter f;
    monotonic_filter_init(&f, 100, 100);
    EXPECT_EQ(monotonic_filter_filter(&f, 32767), 32767);
    EXPECT_EQ(monotonic_filter_filter(&f, -32768), -32768);  // fall of 65535
    // stage 0 follows a fall and 1 a rise, matching init's stage 1.
    EXPECT_EQ(f.stage, 0);
    EXPECT_EQ(monotonic_filter_filter(&f, 32767), 32767);
    EXPECT_EQ(f.stage, 1);
}

TEST(AbsI32, MagnitudeWithoutOverflow) {
    constexpr int32_t max = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(abs_i32(5), 5);
    EXPECT_EQ(abs_i32(-5), 5);
    EXPECT_EQ(abs_i32(0), 0);
    EXPECT_EQ(abs_i32(max), max);
    EXPECT_EQ(abs_i32(-max), max);
    // INT32_MIN has no positive int32 counterpart, so abs_i32 gives INT32_MAX for it, one short of
    // the true magnitude.
    EXPECT_EQ(abs_i32(std::numeric_limits<int32_t>::min()), max);
}

}  // namespace
