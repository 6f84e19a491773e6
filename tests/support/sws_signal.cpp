/*
 * Builds synthetic integer waveforms for slow-wave tests, packs them as offset-binary samples, and
 * runs them through the detector's FIR low-pass and DC blocker. filter_chain creates both filters
 * on every call, so each run starts from zero and runs do not affect one another.
 */
#include "support/sws_signal.h"

#include <algorithm>
#include <cmath>

#include "dsp/filter.h"
#include "dsp/fir_filter.h"

namespace tz9test {

namespace {
constexpr double k_pi = 3.14159265358979323846;
}

void append_half_sine(std::vector<int>& raw, double amp, int len) {
    // Sampling at t + 0.5 keeps both ends off zero and the wave symmetric: len 4, amp 100 gives
    // 38, 92, 92, 38.
    for (int t = 0; t < len; ++t) raw.push_back(static_cast<int>(std::lround(amp * std::sin(k_pi * (t + 0.5) / len))));
}

void append_level(std::vector<int>& raw, int level, int len) { raw.insert(raw.end(), static_cast<size_t>(len), level); }

std::vector<int> slow_wave(double up_amp, int up_len, double down_amp, int down_len, int tail) {
    std::vector<int> raw;
    append_half_sine(raw, up_amp, up_len);
    append_half_sine(raw, -down_amp, down_len);
    append_level(raw, 0, tail);
    return raw;
}

std::vector<uint16_t> to_offset_binary(const std::vector<int>& raw) {
    std::vector<uint16_t> out;
    out.reserve(raw.size());
    // Clamps to 16 bits, then shifts: -32768 becomes 0, 0 becomes 0x8000, 40000 becomes 0xFFFF.
    for (int x : raw) out.push_back(static_cast<uint16_t>(std::clamp(x, -32768, 32767) + 0x8000));
    return out;
}

std::vector<int> filter_chain(const std::vector<int>& raw) {
    FirFilter* fir = fir_filter_creat(k_firlp_length, firlpcoeff);
    DC_Filter dc;
    dc_filter_init(&dc, 0.9995f);
    std::vector<int> out;
    out.reserve(raw.size());
    for (int x : raw) out.push_back(dc_filter_filter(&dc, fir_filter_filter(fir, x)));
    fir_filter_del(fir);
    return out;
}

}  // namespace tz9test
