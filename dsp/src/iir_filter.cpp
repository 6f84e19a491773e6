/*
 * Third-order direct-form-I IIR filter held by value. Creation copies the coefficients into a
 * zeroed struct. Each call combines the input with three past inputs in w0 and three past outputs
 * in w1, then shifts both. Reset clears only the histories.
 */
#include "dsp/iir_filter.h"

#include <cstring>

#include "kq_log.h"

IIRFilter iir_filter_creat(const double* a, const double* b) {
    IIRFilter filter;
    memset(&filter, 0, sizeof filter);
    KQ_ASSERT_RETURN(a != nullptr && b != nullptr, filter);
    memcpy(filter.a, a, sizeof filter.a);
    memcpy(filter.b, b, sizeof filter.b);
    return filter;
}

double iir_filter(IIRFilter* filter, double in) {
    KQ_ASSERT_RETURN(filter != nullptr, 0.0);
    const double* a = filter->a;
    const double* b = filter->b;
    double* w0 = filter->w0;
    double* w1 = filter->w1;
    // a[0] is never read, so the coefficients must already be divided by a[0].
    double y = b[3] * w0[3] + (b[0] * in + b[1] * w0[1] + b[2] * w0[2]) - a[1] * w1[1] - a[2] * w1[2] - a[3] * w1[3];
    w0[3] = w0[2];
    w0[2] = w0[1];
    w0[1] = in;
    w0[0] = in;
    w1[3] = w1[2];
    w1[2] = w1[1];
    w1[1] = y;
    w1[0] = y;
    return y;
}

void iir_filter_reset(IIRFilter* filter) {
    KQ_ASSERT_RETURN_VOID(filter != nullptr);
    memset(filter->w0, 0, sizeof filter->w0);
    memset(filter->w1, 0, sizeof filter->w1);
}
