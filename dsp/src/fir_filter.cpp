/*
 * FIR filtering with heap-owned state. fir_filter_creat copies the caller's coefficients and
 * allocates a zeroed history. fir_filter_filter shifts each sample in at index 0 and returns its
 * dot product with the coefficients. fir_filter_del frees all three allocations. firlpcoeff is
 * symmetric, so the newest-first history order does not change its result.
 */
#include "dsp/fir_filter.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kq_log.h"

const double firlpcoeff[k_firlp_length] = {
    0.0297855236201362,  0.03452377594294525, 0.03907069162530986, 0.04333489895494244, 0.04722948826138402,
    0.05067415948931527, 0.05359721962729045, 0.05593737555618881, 0.05764527328961966, 0.05868474140009121,
    0.05903370446555363, 0.05868474140009121, 0.05764527328961966, 0.05593737555618881, 0.05359721962729045,
    0.05067415948931527, 0.04722948826138402, 0.04333489895494244, 0.03907069162530986, 0.03452377594294525,
    0.0297855236201362,
};

FirFilter* fir_filter_creat(int filter_length, const double* coefficients) {
    // A zero-length history would have nowhere to put the newest sample.
    KQ_ASSERT_RETURN(filter_length >= 1, nullptr);
    KQ_ASSERT_RETURN(coefficients != nullptr, nullptr);
    // Built with null arrays first so that fir_filter_del can clean up after a partial allocation
    // failure, since delete[] on null does nothing.
    FirFilter* filter = new (std::nothrow) FirFilter{filter_length, nullptr, nullptr};
    if (filter == nullptr) return nullptr;
    filter->filter_coefficients = new (std::nothrow) double[filter_length];
    // The trailing () zeroes the history, so the first outputs behave as if all earlier inputs
    // were 0.
    filter->input_samples = new (std::nothrow) int32_t[filter_length]();
    if (filter->filter_coefficients == nullptr || filter->input_samples == nullptr) {
        fir_filter_del(filter);
        return nullptr;
    }
    memcpy(filter->filter_coefficients, coefficients, sizeof(double) * filter_length);
    return filter;
}

void fir_filter_del(FirFilter* filter) {
    if (filter == nullptr) return;
    delete[] filter->filter_coefficients;
    delete[] filter->input_samples;
    delete filter;
}

namespace {
// Half away from zero, as std::round; values beyond int32 (only possible with
// coefficients that do not sum to 1) are clamped rather than left undefined.
int32_t round_to_i32(double sum) {
    double r = std::round(sum);
    // A NaN sum has no integer value and maps to 0.
    if (std::isnan(r)) return 0;
    if (r < -2147483648.0) return INT32_MIN;
    if (r > 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(r);
}
}  // namespace

int32_t fir_filter_filter(FirFilter* filter, int32_t input) {
    KQ_ASSERT_RETURN(filter != nullptr, 0);
    const int n = filter->filter_length;
    int32_t* history = filter->input_samples;
    // The ranges overlap, so memmove is needed. With n 3, history {5,4,3} and input 6, the history
    // becomes {6,5,4}. With n 1, no bytes move.
    memmove(history + 1, history, sizeof(int32_t) * (n - 1));
    history[0] = input;
    const double* coefficients = filter->filter_coefficients;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += history[i] * coefficients[i];
    return round_to_i32(sum);
}
