// FIR filter over int32 samples with double coefficients, and the 21-tap low-pass that
// the slow-wave detector runs on every EEG sample.
#pragma once

#include <cstdint>

typedef struct FirFilter {
    int filter_length;             // taps
    double* filter_coefficients;   // own copy
    int32_t* input_samples;        // history, newest first
} FirFilter;

// Rectangular-window sinc low-pass, cut-off 0.03 of the sample rate, taps summing to 1.
constexpr int k_firlp_length = 21;
extern const double firlpcoeff[k_firlp_length];

// A filter with a zeroed history; null when the length is below 1 or there are no
// coefficients. Release it with fir_filter_del.
FirFilter* fir_filter_creat(int filter_length, const double* coefficients);
void fir_filter_del(FirFilter* filter);
// Shifts the input into the history and returns the weighted sum rounded half away
// from zero (clamped to the int32 range).
int32_t fir_filter_filter(FirFilter* filter, int32_t input);
