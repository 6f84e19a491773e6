/*
 * Mixes a fixed set of waves into one 16-bit sample for each call to wave_generate_get_point. A
 * generator is one block that holds its settings and an array of T_WaveBase slots.
 * wave_generate_add and wave_generate_update copy a wave in and convert its phase and trapezoid
 * stages into sample units for the current rate. On each sample, every wave may count down a
 * scheduled ramp-down and a start delay, then produces its raw value by type, adds amp_offset and
 * is shaped by its up or down ramp before being summed. The k_mult and k_add calls rescale
 * amplitudes and offsets in place with saturation.
 */
#include "base_lib/wave_generate.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "kq_log.h"

// Assertion lines of this module name this file text, as on the device.
#define WG_FILE "module_lib/base_lib/src/wave_generate"

// wave_generate_sin indexes this table with 360 entries per period and divides each entry times
// the amplitude by 100000.
const int32_t sin_tabal[360] = {
    0, 1745, 3489, 5233, 6975, 8715, 10452, 12186, 13917, 15643, 17364, 19080,
    20791, 22495, 24192, 25881, 27563, 29237, 30901, 32556, 34202, 35836, 37460, 39073,
    40673, 42261, 43837, 45399, 46947, 48480, 49999, 51503, 52991, 54463, 55919, 57357,
    58778, 60181, 61566, 62932, 64278, 65605, 66913, 68199, 69465, 70710, 71933, 73135,
    74314, 75470, 76604, 77714, 78801, 79863, 80901, 81915, 82903, 83867, 84804, 85716,
    86602, 87461, 88294, 89100, 89879, 90630, 91354, 92050, 92718, 93358, 93969, 94551,
    95105, 95630, 96126, 96592, 97029, 97437, 97814, 98162, 98480, 98768, 99026, 99254,
    99452, 99619, 99756, 99862, 99939, 99984, 100000, 99984, 99939, 99862, 99756, 99619,
    99452, 99254, 99026, 98768, 98480, 98162, 97814, 97437, 97029, 96592, 96126, 95630,
    95105, 94551, 93969, 93358, 92718, 92050, 91354, 90630, 89879, 89100, 88294, 87461,
    86602, 85716, 84804, 83867, 82903, 81915, 80901, 79863, 78801, 77714, 76604, 75470,
    74314, 73135, 71933, 70710, 69465, 68199, 66913, 65605, 64278, 62932, 61566, 60181,
    58778, 57357, 55919, 54463, 52991, 51503, 49999, 48480, 46947, 45399, 43837, 42261,
    40673, 39073, 37460, 35836, 34202, 32556, 30901, 29237, 27563, 25881, 24192, 22495,
    20791, 19080, 17364, 15643, 13917, 12186, 10452, 8715, 6975, 5233, 3489, 1745,
    0, -1745, -3489, -5233, -6975, -8715, -10452, -12186, -13917, -15643, -17364, -19080,
    -20791, -22495, -24192, -25881, -27563, -29237, -30901, -32556, -34202, -35836, -37460, -39073,
    -40673, -42261, -43837, -45399, -46947, -48480, -50000, -51503, -52991, -54463, -55919, -57357,
    -58778, -60181, -61566, -62932, -64278, -65605, -66913, -68199, -69465, -70710, -71933, -73135,
    -74314, -75470, -76604, -77714, -78801, -79863, -80901, -81915, -82903, -83867, -84804, -85716,
    -86602, -87461, -88294, -89100, -89879, -90630, -91354, -92050, -92718, -93358, -93969, -94551,
    -95105, -95630, -96126, -96592, -97029, -97437, -97814, -98162, -98480, -98768, -99026, -99254,
    -99452, -99619, -99756, -99862, -99939, -99984, -100000, -99984, -99939, -99862, -99756, -99619,
    -99452, -99254, -99026, -98768, -98480, -98162, -97814, -97437, -97029, -96592, -96126, -95630,
    -95105, -94551, -93969, -93358, -92718, -92050, -91354, -90630, -89879, -89100, -88294, -87461,
    -86602, -85716, -84804, -83867, -82903, -81915, -80901, -79863, -78801, -77714, -76604, -75470,
    -74314, -73135, -71933, -70710, -69465, -68199, -66913, -65605, -64278, -62932, -61566, -60181,
    -58778, -57357, -55919, -54463, -52991, -51503, -50000, -48480, -46947, -45399, -43837, -42261,
    -40673, -39073, -37460, -35836, -34202, -32556, -30901, -29237, -27563, -25881, -24192, -22495,
    -20791, -19080, -17364, -15643, -13917, -12186, -10452, -8715, -6975, -5233, -3489, -1745,
};

namespace {

// Sentinels for start_down_us: k_never means no ramp-down is scheduled, and k_started means the
// scheduled one has already begun.
constexpr int64_t k_never = std::numeric_limits<int64_t>::max();
constexpr int64_t k_started = std::numeric_limits<int64_t>::min();

// Whole microseconds per sample, truncated. At 48000 samples per second this gives 20 rather than
// 20.83, so ramp and delay timers take a few more samples than their nominal length.
int64_t sample_period_us(const WaveGenerator* generator) { return 1000000 / generator->sample_rate; }

template <typename T>
T saturate(int64_t value) {
    if (value > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    if (value < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
    return static_cast<T>(value);
}

// Scaled fields saturate at their width rather than wrap into the opposite sign.
template <typename T>
T scale_saturated(T value, float k_mult) {
    // Example: an int16 amplitude of 20000 times 2.0 gives 32767, and a NaN product gives 0.
    float product = static_cast<float>(value) * k_mult;
    if (std::isnan(product)) return 0;
    if (product >= static_cast<float>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (product <= static_cast<float>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return saturate<T>(std::lroundf(product));
}

// A new trapezoid (its period not yet in samples) gets its stages and phase in samples.
void wave_generate_update_phase_single(T_WaveBase* wave, uint32_t sample_rate) {
    if (wave->type != e_wave_gene_trapezoidal) return;
    T_TrapezoidalWaveBase* t = &wave->wave_info.trapezoidal;
    // Trapezoid stages and phase are given as parts of end_stage. Once end_stage equals the rate
    // they are already in samples, so repeated calls change nothing. Example: end_stage 100 and
    // up_stage 25 at rate 1000 give up_stage 250 and end_stage 1000.
    if (t->end_stage == sample_rate) return;
    auto rescale = [&](uint32_t value) {
        // The 64-bit product keeps sample_rate times value from overflowing before the divide.
        return static_cast<uint32_t>(static_cast<uint64_t>(sample_rate) * value / t->end_stage);
    };
    t->up_stage = rescale(t->up_stage);
    t->down_stage = rescale(t->down_stage);
    t->zero_stage = rescale(t->zero_stage);
    wave->phase_offset = rescale(wave->phase_offset);
    t->end_stage = sample_rate;
}

void wave_generate_update_phase(WaveGenerator* generator, T_WaveBase* wave, bool phase_in_arc_minutes) {
    if (wave->type == e_wave_gene_sin && phase_in_arc_minutes) {
        // A sine phase given in arc-minutes, 21600 per turn, becomes a sample position. For
        // example, 5400 at rate 1000 becomes 250.
        wave->phase_offset = wave->phase_offset * generator->sample_rate / 21600;
    }
    wave_generate_update_phase_single(wave, generator->sample_rate);
}

// A trapezoid without a period length cannot be put into samples.
bool wave_is_valid(const T_WaveBase* wave) {
    // A zero end_stage would divide by zero in the rescale.
    return wave->type != e_wave_gene_trapezoidal || wave->wave_info.trapezoidal.end_stage != 0;
}

void wave_generate_wave_modify_k_mult(T_WaveBase* wave, float k_mult) {
    switch (wave->type) {
        case e_wave_gene_sin:
            wave->wave_info.sin.amplitude = scale_saturated(wave->wave_info.sin.amplitude, k_mult);
            break;
        case e_wave_gene_step:
            wave->wave_info.step.amplitude = scale_saturated(wave->wave_info.step.amplitude, k_mult);
            break;
        case e_wave_gene_trapezoidal:
            wave->wave_info.trapezoidal.amplitude = scale_saturated(wave->wave_info.trapezoidal.amplitude, k_mult);
            break;
        default:
            break;
    }
    // amp_offset is scaled for every type. The table values of config waves are left as they are.
    wave->amp_offset = scale_saturated(wave->amp_offset, k_mult);
}

void wave_generate_wave_modify_k_add(T_WaveBase* wave, int16_t k_add) {
    // The sum is formed in 64 bits and then saturated to int32.
    wave->amp_offset = saturate<int32_t>(static_cast<int64_t>(wave->amp_offset) + k_add);
}

int32_t wave_generate_config(uint32_t* phase, uint32_t sample_rate, T_WaveGeneConfig* config) {
    uint32_t i = *phase;
    // With no table, the call returns value_default and calls done_cb on every sample until a
    // table is supplied.
    if (config->point_counts == 0 || config->wave_point == nullptr) {
        if (config->done_cb) {
            config->done_cb(config, sample_rate);
            *phase = 0;
        }
        return config->value_default;
    }
    // A phase past the end, with no callback to restart it, keeps returning value_default.
    if (i >= config->point_counts) return config->value_default;
    int32_t value = config->wave_point[i];
    *phase = i + 1;
    // Example: with 3 points and a callback, phases 0, 1 and 2 return points 0 to 2, and the call
    // that returns point 2 already resets the phase to 0.
    if (i + 1 == config->point_counts && config->done_cb) {
        // The table starts over, possibly changed by the callback.
        config->done_cb(config, sample_rate);
        *phase = 0;
    }
    return value;
}

int32_t wave_value(T_WaveBase* wave, uint32_t sample_rate) {
    // Each generator advances the wave's phase_offset in place, except the step type, which keeps
    // no phase.
    switch (wave->type) {
        case e_wave_gene_sin:
            return wave_generate_sin(&wave->phase_offset, sample_rate, &wave->wave_info.sin);
        case e_wave_gene_step:
            return wave->wave_info.step.amplitude;
        case e_wave_gene_trapezoidal:
            return wave_generate_trapezoidal(&wave->phase_offset, sample_rate, &wave->wave_info.trapezoidal);
        case e_wave_gene_config:
            return wave_generate_config(&wave->phase_offset, sample_rate, &wave->wave_info.config);
        default:
            return 0;
    }
}

void run_scheduled_down(T_WaveBase* wave, int64_t period_us) {
    // start_down_us loses one sample period per call, even while delay_us holds the wave back. The
    // ramp-down starts on the first call that finds it at or below zero. Example: 500 with a 250
    // us period becomes 250, then 0, and the third call starts the down stage.
    if (wave->start_down_us == k_never) return;
    if (wave->start_down_us > 0) {
        wave->start_down_us -= period_us;
        return;
    }
    if (wave->start_down_us == k_started) return;
    // A zero down_us only marks the schedule as used and leaves the stage unchanged.
    if (wave->stage_down.down_us > 0) {
        wave_generate_set_stage_down(wave, wave->stage_down.down_us, wave->stage_down.value_default,
                                     wave->stage_down.done_cb);
    }
    wave->start_down_us = k_started;
}

// The wave's contribution to the sample after its ramp stage.
int32_t staged_value(T_WaveBase* wave, int16_t v, int64_t period_us, bool* adds) {
    *adds = true;
    switch (wave->stage) {
        case e_wave_stage_normal:
            return v;
        case e_wave_stage_up: {
            T_WaveStageUp* up = &wave->stage_up;
            // Ramps from 0 up to v as cur_us falls. Example: up_us 1000, 250 us per sample and v
            // 100 give 0, 25, 50 and 75, then done_cb runs and the wave goes back to normal at
            // 100.
            if (up->cur_us > 0 && up->up_us > 0) {
                int64_t value = v - static_cast<int64_t>(v) * up->cur_us / up->up_us;
                up->cur_us -= period_us;
                return static_cast<int32_t>(value);
            }
            if (up->done_cb) up->done_cb(wave);
            wave->stage = e_wave_stage_normal;
            return v;
        }
        case e_wave_stage_down: {
            T_WaveStageDown* down = &wave->stage_down;
            // Falls from v toward 0 as cur_us falls. done_cb runs on the sample whose step brings
            // cur_us to 0 or below, and later samples return value_default. Example: down_us 1000
            // at 250 us per sample gives 100, 75, 50 and 25 for v 100.
            if (down->cur_us > 0 && down->down_us > 0) {
                int64_t value = static_cast<int64_t>(v) * down->cur_us / down->down_us;
                down->cur_us -= period_us;
                if (down->cur_us <= 0 && down->done_cb) down->done_cb(wave);
                return static_cast<int32_t>(value);
            }
            return down->value_default;
        }
        // A wave in an unknown stage adds nothing to the sum.
        default:
            *adds = false;
            return 0;
    }
}

}  // namespace

WaveGenerator* wave_generate_creat(int32_t wave_count, uint32_t sample_rate, FuncAlloc alloc_cb) {
    KQ_ASSERT_RETURN(alloc_cb != nullptr, nullptr);
    KQ_ASSERT_RETURN(sample_rate > 0, nullptr);
    KQ_ASSERT_RETURN(wave_count >= 0, nullptr);
    // The waves live right after the generator in the same block, so wave_generate_delete frees
    // everything with one call. memset leaves every slot zeroed.
    size_t size = sizeof(WaveGenerator) + sizeof(T_WaveBase) * static_cast<size_t>(wave_count);
    auto* generator = static_cast<WaveGenerator*>(alloc_cb(size));
    KQ_ASSERT_RETURN(generator != nullptr, nullptr);
    memset(generator, 0, size);
    generator->sample_rate = sample_rate;
    generator->max_wave_count = wave_count;
    generator->cur_wave_count = 0;
    generator->wave_arr = reinterpret_cast<T_WaveBase*>(generator + 1);
    return generator;
}

void wave_generate_delete(WaveGenerator* generator, FuncFree free_cb) {
    if (generator != nullptr && free_cb != nullptr) free_cb(generator);
}

bool wave_generate_add(WaveGenerator* generator, const T_WaveBase* wave_base) {
    KQ_ASSERT_RETURN(generator != nullptr, false);
    KQ_ASSERT_RETURN(wave_base != nullptr, false);
    KQ_ASSERT_RETURN(wave_is_valid(wave_base), false);
    // The array never grows, so adds beyond max_wave_count fail.
    KQ_ASSERT_RETURN_AT(WG_FILE, 124, generator->cur_wave_count < generator->max_wave_count, false);
    T_WaveBase* wave = &generator->wave_arr[generator->cur_wave_count];
    *wave = *wave_base;
    // Passing true means the sine phase of a new wave is read as arc-minutes.
    wave_generate_update_phase(generator, wave, true);
    generator->cur_wave_count++;
    return true;
}

bool wave_generate_get_wave_base(WaveGenerator* generator, int32_t index, T_WaveBase* wave_base) {
    KQ_ASSERT_RETURN(generator != nullptr, false);
    KQ_ASSERT_RETURN(index >= 0, false);
    KQ_ASSERT_RETURN_AT(WG_FILE, 139, index < generator->cur_wave_count, false);
    *wave_base = generator->wave_arr[index];
    return true;
}

bool wave_generate_update(WaveGenerator* generator, int32_t index, const T_WaveBase* wave_base) {
    KQ_ASSERT_RETURN(generator != nullptr, false);
    KQ_ASSERT_RETURN(wave_base != nullptr, false);
    KQ_ASSERT_RETURN(index >= 0, false);
    KQ_ASSERT_RETURN_AT(WG_FILE, 182, index < generator->cur_wave_count, false);
    KQ_ASSERT_RETURN(wave_is_valid(wave_base), false);
    T_WaveBase* wave = &generator->wave_arr[index];
    // The stored wave passed back already holds a running phase, not arc-minutes.
    bool own_wave = wave_base == wave;
    if (!own_wave) *wave = *wave_base;
    // In that case only the trapezoid rescale runs, and it does nothing once the stages are in
    // samples.
    wave_generate_update_phase(generator, wave, !own_wave);
    return true;
}

bool wave_generate_reset(WaveGenerator* generator, uint32_t index) {
    KQ_ASSERT_RETURN(generator != nullptr, false);
    // 0xFFFFFFFF resets the phase of every wave instead of just one.
    if (index == 0xFFFFFFFFu) {
        for (int32_t i = 0; i < generator->cur_wave_count; ++i) generator->wave_arr[i].phase_offset = 0;
        return true;
    }
    if (index >= static_cast<uint32_t>(generator->cur_wave_count)) {
        kq_assert_return_out(__func__, WG_FILE, 207, "index < generator->cur_wave_count", "false");
        return false;
    }
    generator->wave_arr[index].phase_offset = 0;
    return true;
}

T_WaveBase* wave_generate_get_wavebase(WaveGenerator* generator, uint32_t index) {
    KQ_ASSERT_RETURN(generator != nullptr, NULL);
    if (index >= static_cast<uint32_t>(generator->cur_wave_count)) {
        kq_assert_return_out(__func__, WG_FILE, 237, "index < generator->cur_wave_count", "NULL");
        return NULL;
    }
    // The returned pointer allows editing a wave in place. Passing it back to wave_generate_update
    // skips the copy and the arc-minute conversion.
    return &generator->wave_arr[index];
}

void wave_generate_modify_k_mult(WaveGenerator* generator, float k_mult) {
    KQ_ASSERT_RETURN_VOID(generator != nullptr);
    for (int32_t i = 0; i < generator->cur_wave_count; ++i) wave_generate_wave_modify_k_mult(&generator->wave_arr[i], k_mult);
}

void wave_generate_modify_k_add(WaveGenerator* generator, int16_t k_add) {
    KQ_ASSERT_RETURN_VOID(generator != nullptr);
    for (int32_t i = 0; i < generator->cur_wave_count; ++i) wave_generate_wave_modify_k_add(&generator->wave_arr[i], k_add);
}

void wave_generate_update_sample_rate(WaveGenerator* generator, uint32_t sample_rate) {
    KQ_ASSERT_RETURN_VOID(generator != nullptr);
    KQ_ASSERT_RETURN_VOID(sample_rate > 0);
    // Stored waves keep their sample-based phases and stages. Only waves added or updated
    // afterwards are converted for the new rate.
    generator->sample_rate = sample_rate;
}

uint32_t wave_generate_get_sample_rate(WaveGenerator* generator) {
    KQ_ASSERT_RETURN(generator != nullptr, 0);
    return generator->sample_rate;
}

void wave_generate_set_stage_up(T_WaveBase* wave, int64_t up_us, FuncWaveDoneCallback doneCallback) {
    // The ramp starts at the next sample with cur_us set to its full length.
    wave->stage = e_wave_stage_up;
    wave->stage_up.up_us = up_us;
    wave->stage_up.cur_us = up_us;
    wave->stage_up.done_cb = doneCallback;
}

void wave_generate_set_stage_run(T_WaveBase* wave) { wave->stage = e_wave_stage_normal; }

void wave_generate_set_stage_down(T_WaveBase* wave, int64_t down_us, int16_t value_default,
                                  FuncWaveDoneCallback doneCallback) {
    wave->stage = e_wave_stage_down;
    wave->stage_down.down_us = down_us;
    wave->stage_down.cur_us = down_us;
    wave->stage_down.value_default = value_default;
    wave->stage_down.done_cb = doneCallback;
}

int32_t wave_generate_sin(uint32_t* phase, uint32_t sample_rate, T_SinWaveBase* info) {
    // The phase counts samples within one period of sample_rate, and frequency is added on each
    // sample, so a period lasts sample_rate / frequency samples. Example: rate 1000, frequency 50
    // and phase 250 give index 90 and a next phase of 300.
    uint32_t index = (*phase * 360u / sample_rate) % 360u;
    // The 64-bit product keeps the table value times the amplitude from overflowing before the
    // division by 100000.
    int32_t value = static_cast<int32_t>(static_cast<int64_t>(sin_tabal[index]) * info->amplitude / 100000);
    *phase = (*phase + info->frequency) % sample_rate;
    return value;
}

int32_t wave_generate_trapezoidal(uint32_t* phase, uint32_t sample_rate, T_TrapezoidalWaveBase* info) {
    uint32_t p = *phase;
    uint32_t amplitude = static_cast<uint32_t>(info->amplitude);
    uint32_t value = 0;
    // Rises over [0, up_stage), holds until down_stage, falls to zero at zero_stage, then stays at
    // 0 until the period ends. Example: amplitude 100 with stages 250, 500 and 750: phase 125
    // gives 50, and phase 600 gives 100 - 100 * 100 / 250 = 60.
    if (p < info->up_stage) {
        value = amplitude * p / info->up_stage;
    } else if (p < info->down_stage) {
        value = amplitude;
    } else if (p < info->zero_stage) {
        value = amplitude - amplitude * (p - info->down_stage) / (info->zero_stage - info->down_stage);
    }
    *phase = (p + info->frequency) % sample_rate;
    return static_cast<int32_t>(value);
}

// Takes the same parameters as the other generators but always returns the amplitude unchanged.
int32_t wave_generate_step(uint32_t*, uint32_t, uint32_t, int32_t amplitude) { return amplitude; }

wave_gene_type wave_generate_get_point(WaveGenerator* generator) {
    if (generator == nullptr) {
        KQ_LOG("wave_generate_get_pointer nullptr\n");
        return 0;
    }
    const int64_t period_us = sample_period_us(generator);
    int16_t sum = 0;  // wraps, as the device's 16-bit accumulator does
    for (int32_t i = 0; i < generator->cur_wave_count; ++i) {
        T_WaveBase* wave = &generator->wave_arr[i];
        run_scheduled_down(wave, period_us);
        // A delayed wave adds nothing to the sum until delay_us has run out, and its ramp timers
        // do not advance meanwhile.
        if (wave->delay_us > 0) {
            wave->delay_us -= period_us;
            continue;
        }
        // The raw value plus amp_offset is cut to 16 bits before the ramp stage is applied.
        int16_t v = static_cast<int16_t>(static_cast<int64_t>(wave_value(wave, generator->sample_rate)) + wave->amp_offset);
        bool adds = false;
        int32_t staged = staged_value(wave, v, period_us, &adds);
        if (adds) sum = static_cast<int16_t>(sum + staged);
    }
    return sum;
}
