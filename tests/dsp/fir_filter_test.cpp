/*
 * Tests the FIR filter of dsp/fir_filter.h with its built-in 21-tap lowpass table firlpcoeff and
 * with one- and two-tap filters built for single properties. FirPtr pairs fir_filter_creat with
 * fir_filter_del, so each test gets a fresh filter with zeroed history and releases it on every
 * exit path. The lowpass tests tie the table to a windowless sinc rule and to the filter's step
 * and impulse responses; the small filters pin rounding, coefficient copying, argument checks and
 * clamping.
 */
#include "dsp/fir_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr double k_pi = 3.14159265358979323846;

struct FirDeleter {
    void operator()(FirFilter* f) const { fir_filter_del(f); }
};
using FirPtr = std::unique_ptr<FirFilter, FirDeleter>;

FirPtr make_lowpass() { return FirPtr(fir_filter_creat(k_firlp_length, firlpcoeff)); }

TEST(FirLowpassCoefficients, FollowTheWindowlessSincRule) {
    double g[k_firlp_length];
    double sum = 0;
    for (int n = 0; n < k_firlp_length; ++n) {
        // Ideal lowpass centred on tap 10 with cutoff 0.03 of the sample rate:
        // sin(2π·0.03·m)/(π·m), whose m = 0 limit is 0.06; dividing by the sum gives a DC gain of
        // 1.
        g[n] = n == 10 ? 0.06 : std::sin(2 * k_pi * 0.03 * (n - 10)) / (k_pi * (n - 10));
        sum += g[n];
    }
    double taps = 0;
    for (int n = 0; n < k_firlp_length; ++n) {
        EXPECT_NEAR(firlpcoeff[n], g[n] / sum, 1e-16) << n;
        // Taps symmetric about tap 10 make the filter linear-phase with a delay of 10 samples.
        EXPECT_EQ(firlpcoeff[n], firlpcoeff[20 - n]) << n;
        taps += firlpcoeff[n];
    }
    EXPECT_NEAR(taps, 1.0, 1e-15);
    // Exact values pin the table itself, beyond its agreement with the rule to 1e-16.
    EXPECT_EQ(firlpcoeff[0], 0.0297855236201362);
    EXPECT_EQ(firlpcoeff[10], 0.05903370446555363);
}

TEST(FirFilter, ConstantInputRampsUpAndSettlesAfter21Samples) {
    for (int32_t c : {1000, -1234, 32767, -32768, 7}) {
        FirPtr f = make_lowpass();
        ASSERT_NE(f, nullptr);
        double partial = 0;
        for (int k = 0; k < 40; ++k) {
            if (k < k_firlp_length) partial += firlpcoeff[k];
            const int32_t out = fir_filter_filter(f.get(), c);
            // From sample 20 on, all 21 taps see c, and since they sum to 1 the rounded output is
            // exactly c.
            if (k >= k_firlp_length - 1) {
                EXPECT_EQ(out, c) << "c=" << c << " k=" << k;
            } else {
                // Zeroed history: only the first k+1 taps see the input yet.
                EXPECT_NEAR(out, c * partial, 0.5 + 1e-9) << "c=" << c << " k=" << k;
                // All taps here are positive, so while fewer than 21 are summed the gain is below
                // 1 and a positive input stays under its final value.
                if (c == 1000) {
                    EXPECT_LT(out, c) << k;
                }
            }
        }
    }
}

TEST(FirFilter, ImpulseResponseIsTheTapsNewestFirst) {
    FirPtr f = make_lowpass();
    for (int k = 0; k < 30; ++k) {
        // An impulse of 100000 makes each tap show as an integer: output k is tap k rounded, and 0
        // once the impulse has left the 21-sample history.
        const int32_t out = fir_filter_filter(f.get(), k == 0 ? 100000 : 0);
        const int32_t expected = k < k_firlp_length ? static_cast<int32_t>(std::lround(100000 * firlpcoeff[k])) : 0;
        EXPECT_EQ(out, expected) << k;
    }
}

TEST(FirFilter, RoundsHalfAwayFromZero) {
    const double half = 0.5;
    FirPtr f(fir_filter_creat(1, &half));
    ASSERT_NE(f, nullptr);
    const int32_t in[] = {1, -1, 3, -3, 4, 0};
    // With the single tap 0.5, the halves 0.5, -0.5, 1.5 and -1.5 round away from zero, as
    // std::lround does, while 4 gives exactly 2.
    const int32_t out[] = {1, -1, 2, -2, 2, 0};
    for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i) EXPECT_EQ(fir_filter_filter(f.get(), in[i]), out[i]) << i;
}

TEST(FirFilter, KeepsItsOwnCopyOfTheCoefficients) {
    double coeff[2] = {1.0, 1.0};
    FirPtr f(fir_filter_creat(2, coeff));
    ASSERT_NE(f, nullptr);
    // Changing the caller's array after creation does not reach the filter: with both taps still 1
    // the outputs are 3 and then 3 + 4 = 7.
    coeff[0] = 100.0;
    EXPECT_EQ(fir_filter_filter(f.get(), 3), 3);
    EXPECT_EQ(fir_filter_filter(f.get(), 4), 7);
}

TEST(FirFilter, RefusesLengthBelowOneAndMissingCoefficients) {
    const double c = 1.0;
    EXPECT_EQ(fir_filter_creat(0, &c), nullptr);
    EXPECT_EQ(fir_filter_creat(-3, &c), nullptr);
    EXPECT_EQ(fir_filter_creat(1, nullptr), nullptr);
    fir_filter_del(nullptr);  // releasing nothing is harmless
}

TEST(FirFilter, ResultsBeyondInt32AreClampedNotUndefined) {
    const double gain = 2.0;
    FirPtr f(fir_filter_creat(1, &gain));
    // Doubling INT32_MAX leaves the int32 range, and the output saturates; a plain double-to-int
    // conversion of such a value would be undefined.
    EXPECT_EQ(fir_filter_filter(f.get(), std::numeric_limits<int32_t>::max()), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(fir_filter_filter(f.get(), std::numeric_limits<int32_t>::min()), std::numeric_limits<int32_t>::min());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    FirPtr g(fir_filter_creat(1, &nan));
    // A NaN tap makes the sum NaN, which the filter turns into 0.
    EXPECT_EQ(fir_filter_filter(g.get(), 5), 0);
}

}  // namespace
