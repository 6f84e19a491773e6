/*
 * Tests dsp/iir_filter.h's IIRFilter, with four numerator taps b and four feedback taps a, through
 * impulse responses short enough to compute by hand. The results fit y[n] = Σ b[k]·x[n-k] - Σ
 * a[k]·y[n-k] with the feedback sum over k = 1..3, so a[0] plays no part. They also show that
 * creation copies the coefficients and that reset clears only the state.
 */
#include "dsp/iir_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<double> impulse_response(IIRFilter* f, int n) {
    std::vector<double> out;
    for (int k = 0; k < n; ++k) out.push_back(iir_filter(f, k == 0 ? 1.0 : 0.0));
    return out;
}

TEST(IirFilter, EachNumeratorTapDelaysByItsIndex) {
    for (int tap = 0; tap < 4; ++tap) {
        double a[4] = {0, 0, 0, 0};
        double b[4] = {0, 0, 0, 0};
        b[tap] = 2.0;
        IIRFilter f = iir_filter_creat(a, b);
        std::vector<double> expected(6, 0.0);
        expected[tap] = 2.0;
        EXPECT_EQ(impulse_response(&f, 6), expected) << "tap " << tap;
    }
}

TEST(IirFilter, FeedbackSubtractsPreviousOutputs) {
    const double a[4] = {99, -0.5, 0, 0};  // a[0] plays no part
    const double b[4] = {1, 0, 0, 0};
    IIRFilter f = iir_filter_creat(a, b);
    EXPECT_EQ(impulse_response(&f, 4), (std::vector<double>{1, 0.5, 0.25, 0.125}));

    const double a3[4] = {0, 0, 0, -1};
    IIRFilter g = iir_filter_creat(a3, b);
    // With a[3] = -1 each output returns three samples later, so the impulse repeats every third
    // sample and never decays.
    EXPECT_EQ(impulse_response(&g, 7), (std::vector<double>{1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(g.w0[0], 0.0);
    EXPECT_EQ(g.w1[0], 1.0);  // current output
    EXPECT_EQ(g.w1[1], 1.0);
}

TEST(IirFilter, ResetClearsStateButKeepsCoefficients) {
    double a[4] = {0, -0.5, 0, 0};
    double b[4] = {1, 1, 0, 0};
    IIRFilter f = iir_filter_creat(a, b);
    a[1] = 7;  // the filter holds its own copy
    b[0] = 7;
    const std::vector<double> first = impulse_response(&f, 5);
    // b = {1, 1} adds the delayed impulse, giving 1, then 1 + 0.5·1 = 1.5, after which each output
    // halves through a[1] = -0.5.
    EXPECT_EQ(first, (std::vector<double>{1, 1.5, 0.75, 0.375, 0.1875}));
    iir_filter_reset(&f);
    for (double w : f.w0) EXPECT_EQ(w, 0.0);
    for (double w : f.w1) EXPECT_EQ(w, 0.0);
    EXPECT_EQ(impulse_response(&f, 5), first);
}

}  // namespace
