// Synthetic EEG for the slow-wave detector: raw waves, their offset-binary packets and
// the detector's filter chain run over them from a zeroed state.
#pragma once

#include <cstdint>
#include <vector>

namespace tz9test {

// Appends a half sine of `len` samples and peak `amp` counts (negative amp: a trough).
void append_half_sine(std::vector<int>& raw, double amp, int len);
void append_level(std::vector<int>& raw, int level, int len);

// One slow wave: a positive half sine, then a negative one, then silence.
std::vector<int> slow_wave(double up_amp, int up_len, double down_amp, int down_len, int tail = 600);

// Raw signed counts as the recorder sends them (offset binary, 0x8000 is zero).
std::vector<uint16_t> to_offset_binary(const std::vector<int>& raw);

// What the detector's search sees: FIR low-pass, then the DC blocker.
std::vector<int> filter_chain(const std::vector<int>& raw);

}  // namespace tz9test
