// Third-order IIR filter in direct form I over doubles.
#pragma once

typedef struct IIRFilter {
    double a[4];   // denominator; a[0] is not used
    double b[4];   // numerator
    double w0[4];  // current and three previous inputs
    double w1[4];  // current and three previous outputs
} IIRFilter;

// Copies a[0..3] and b[0..3]; the state starts at zero.
IIRFilter iir_filter_creat(const double* a, const double* b);
double iir_filter(IIRFilter* filter, double in);
void iir_filter_reset(IIRFilter* filter);
