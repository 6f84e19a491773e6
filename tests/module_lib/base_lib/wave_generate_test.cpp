/*
 * Tests a generator that sums its waves (sine, step, trapezoid and point table) into one integer
 * sample on each wave_generate_get_point call, at the sample rate fixed at creation. The fixture
 * makes 4 slots at 500 samples per second, so each sample is 2000 us apart. Sine phases are given
 * in arc minutes and stored converted: at 50 Hz, 5400 becomes 125 and 10800 becomes 250. Other
 * tests cover delays, ramp-up and ramp-down stages with done callbacks, scheduled ramp-downs,
 * index checks, and gain and offset changes that saturate to int16.
 */
#include "base_lib/wave_generate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "support/log_capture.h"

namespace {

void* test_alloc(size_t size) { return malloc(size); }
void test_free(void* p) { free(p); }

// Zeroes the wave and sets start_down_us to the int64 maximum; only the scheduled ramp-down tests
// lower it.
T_WaveBase make_wave(E_WaveGeneType type) {
    T_WaveBase wave;
    memset(&wave, 0, sizeof wave);
    wave.type = type;
    wave.start_down_us = std::numeric_limits<int64_t>::max();
    return wave;
}

// phase_arc_minutes is in minutes of arc: 5400 is 90 degrees.
T_WaveBase make_sin(uint32_t frequency, int16_t amplitude, uint32_t phase_arc_minutes = 0) {
    T_WaveBase wave = make_wave(e_wave_gene_sin);
    wave.wave_info.sin.frequency = frequency;
    wave.wave_info.sin.amplitude = amplitude;
    wave.phase_offset = phase_arc_minutes;
    return wave;
}

T_WaveBase make_step(int16_t amplitude) {
    T_WaveBase wave = make_wave(e_wave_gene_step);
    wave.wave_info.step.amplitude = amplitude;
    return wave;
}

class WaveGenerate : public ::testing::Test {
protected:
    void SetUp() override { gen = wave_generate_creat(4, 500, test_alloc); ASSERT_NE(gen, nullptr); }
    void TearDown() override { wave_generate_delete(gen, test_free); }

    // Each call advances the generator, so repeated calls continue where the last one stopped.
    std::vector<int> samples(int n) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) out.push_back(wave_generate_get_point(gen));
        return out;
    }

    WaveGenerator* gen = nullptr;
};

TEST(WaveGenerateTable, GoldenSineEntries) {
    struct Entry {
        int index;
        int32_t value;
    } golden[] = {{0, 0},      {30, 49999},      {36, 58778},    {72, 95105},     {90, 100000}, {150, 49999},
                  {180, 0},    {210, -50000},    {270, -100000}, {330, -50000},   {359, -1745}, {1, 1745}};
    // 30 gives 49999 rather than 50000, and 210 gives -50000, which shows truncation toward zero
    // on both sides.
    for (const auto& e : golden) EXPECT_EQ(sin_tabal[e.index], e.value) << e.index;
    // Every entry is sin(i degrees) x 100000 truncated toward zero.
    for (int i = 0; i < 360; ++i) {
        double exact = std::sin(i * 3.14159265358979323846 / 180.0) * 100000.0;
        EXPECT_LE(std::fabs(sin_tabal[i] - exact), 1.0) << i;
        // Besides staying within 1 of the exact value, a nonzero entry must have the exact value's
        // sign.
        EXPECT_TRUE(sin_tabal[i] == 0 || (sin_tabal[i] > 0) == (exact > 0)) << i;
    }
}

TEST_F(WaveGenerate, SineOf50HzAt500SpsRepeatsEveryTenSamples) {
    T_WaveBase wave = make_sin(50, 1000);
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    // At 50 Hz and 500 samples per second the table index moves 36 degrees per sample: 58778 ×
    // 1000 / 100000 gives 587 and 95105 gives 951, truncated.
    std::vector<int> expected = {0, 587, 951, 951, 587, 0, -587, -951, -951, -587};
    EXPECT_EQ(samples(10), expected);
    EXPECT_EQ(samples(10), expected);
}

TEST_F(WaveGenerate, SinePhaseOffsetInArcMinutes) {
    T_WaveBase wave = make_sin(50, 1000, 5400);
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->phase_offset, 125u);
    // A 90 degree offset makes the first sample entry 90, which is 100000, so the output is the
    // full 1000.
    EXPECT_EQ(wave_generate_get_point(gen), 1000);
}

TEST_F(WaveGenerate, UpdatingASineWithItsOwnStoredWaveKeepsItsPhase) {
    T_WaveBase wave = make_sin(50, 1000);
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    samples(3);
    T_WaveBase* stored = wave_generate_get_wavebase(gen, 0);
    ASSERT_NE(stored, nullptr);
    uint32_t phase = stored->phase_offset;
    stored->wave_info.sin.amplitude = 2000;
    ASSERT_TRUE(wave_generate_update(gen, 0, stored));
    EXPECT_EQ(stored->phase_offset, phase);
    // The fourth sample is at 3 × 36 = 108 degrees: 95105 × 2000 / 100000 = 1902.1, truncated to
    // 1902.
    EXPECT_EQ(wave_generate_get_point(gen), 1902);  // entry 108 of the table at amplitude 2000
}

TEST_F(WaveGenerate, UpdateFromACopyConvertsArcMinutes) {
    T_WaveBase wave = make_sin(50, 1000);
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    T_WaveBase copy;
    ASSERT_TRUE(wave_generate_get_wave_base(gen, 0, &copy));
    copy.phase_offset = 10800;  // half a period
    // 10800 arc minutes is converted to 250, twice the 125 that 5400 gives.
    ASSERT_TRUE(wave_generate_update(gen, 0, &copy));
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->phase_offset, 250u);
}

TEST_F(WaveGenerate, StepWithOffsetAndDelay) {
    T_WaveBase wave = make_step(100);
    wave.amp_offset = 20;
    wave.delay_us = 10000;
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    // 10000 us of delay at 2000 us per sample is 5 zero samples; after that the output is
    // amplitude plus offset, 100 + 20.
    EXPECT_EQ(samples(7), (std::vector<int>{0, 0, 0, 0, 0, 120, 120}));
}

TEST_F(WaveGenerate, WavesAreSummed) {
    T_WaveBase a = make_step(100);
    T_WaveBase b = make_sin(50, 1000, 5400);
    ASSERT_TRUE(wave_generate_add(gen, &a));
    ASSERT_TRUE(wave_generate_add(gen, &b));
    // The first sample sums the step, 100, and the sine at its 90 degree peak, 1000.
    EXPECT_EQ(wave_generate_get_point(gen), 1100);
}

TEST_F(WaveGenerate, TrapezoidRisesHoldsFallsAndRests) {
    T_WaveBase wave = make_wave(e_wave_gene_trapezoidal);
    wave.wave_info.trapezoidal = {1, 1000, 25, 50, 75, 100};
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    std::vector<int> s = samples(1000);
    for (int period = 0; period < 2; ++period) {
        const int* p = s.data() + period * 500;
        // One period is 500 samples. The output rises linearly over 125 samples, holds at 1000
        // until 250, falls until 375 and rests at 0 until 500; these boundaries match 25, 50, 75
        // and 100 percent of the period.
        for (int i = 0; i < 125; ++i) EXPECT_EQ(p[i], 1000 * i / 125) << i;
        for (int i = 125; i < 250; ++i) EXPECT_EQ(p[i], 1000) << i;
        for (int i = 250; i < 375; ++i) EXPECT_EQ(p[i], 1000 - 1000 * (i - 250) / 125) << i;
        for (int i = 375; i < 500; ++i) EXPECT_EQ(p[i], 0) << i;
    }
}

TEST_F(WaveGenerate, TrapezoidWithoutPeriodLengthIsRefused) {
    T_WaveBase wave = make_wave(e_wave_gene_trapezoidal);
    wave.wave_info.trapezoidal = {1, 1000, 0, 0, 0, 0};
    // Boundaries that are all zero are refused, so the generator stays empty and gives 0.
    EXPECT_FALSE(wave_generate_add(gen, &wave));
    EXPECT_EQ(wave_generate_get_point(gen), 0);
}

TEST(WaveGenerateCreat, ZeroSampleRateIsRefused) {
    EXPECT_EQ(wave_generate_creat(2, 0, test_alloc), nullptr);
}

int g_table_passes = 0;
void count_pass(void*, uint32_t) { ++g_table_passes; }

TEST_F(WaveGenerate, TableWithoutCallbackPlaysOnceThenDefault) {
    int16_t points[3] = {10, 20, 30};
    T_WaveBase wave = make_wave(e_wave_gene_config);
    wave.wave_info.config = {points, 3, -5, 0, nullptr};
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    // Without a callback the table plays once, and then the third field, -5, is output from then
    // on.
    EXPECT_EQ(samples(6), (std::vector<int>{10, 20, 30, -5, -5, -5}));
}

TEST_F(WaveGenerate, TableWithCallbackRepeats) {
    int16_t points[3] = {10, 20, 30};
    T_WaveBase wave = make_wave(e_wave_gene_config);
    wave.wave_info.config = {points, 3, -5, 0, count_pass};
    g_table_passes = 0;
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    // With a callback the table repeats, and the callback runs after each full pass: 7 samples
    // complete two passes.
    EXPECT_EQ(samples(7), (std::vector<int>{10, 20, 30, 10, 20, 30, 10}));
    EXPECT_EQ(g_table_passes, 2);
}

int g_done_calls = 0;
void count_done(void*) { ++g_done_calls; }

TEST_F(WaveGenerate, RampUpScalesThenRunsNormally) {
    T_WaveBase wave = make_step(1000);
    wave_generate_set_stage_up(&wave, 10000, count_done);
    g_done_calls = 0;
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    // A 10000 us ramp-up is 5 samples, scaling 1000 by 0/5 to 4/5. The sixth sample is the full
    // 1000, and only then does the done callback run and the stage become normal.
    EXPECT_EQ(samples(5), (std::vector<int>{0, 200, 400, 600, 800}));
    EXPECT_EQ(g_done_calls, 0);
    EXPECT_EQ(wave_generate_get_point(gen), 1000);
    EXPECT_EQ(g_done_calls, 1);
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->stage, e_wave_stage_normal);
}

TEST_F(WaveGenerate, RampDownEndsAtDefaultValue) {
    T_WaveBase wave = make_step(1000);
    wave_generate_set_stage_down(&wave, 10000, 7, count_done);
    g_done_calls = 0;
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    // The ramp-down steps 1000 down by 200 per sample over 5 samples, then holds the default 7;
    // done runs once.
    EXPECT_EQ(samples(7), (std::vector<int>{1000, 800, 600, 400, 200, 7, 7}));
    EXPECT_EQ(g_done_calls, 1);
}

TEST_F(WaveGenerate, ScheduledRampDownStartsAtThirdSample) {
    T_WaveBase wave = make_step(1000);
    wave.start_down_us = 4000;
    wave.stage_down.down_us = 4000;
    wave.stage_down.value_default = 0;
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    // Samples are at 0, 2000, 4000 and 6000 us. From the sample at 4000 a 4000 us ramp of 2
    // samples runs: 1000, 500, then 0. Once started, start_down_us is set to the int64 minimum.
    EXPECT_EQ(samples(6), (std::vector<int>{1000, 1000, 1000, 500, 0, 0}));
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->start_down_us, std::numeric_limits<int64_t>::min());
}

TEST_F(WaveGenerate, ScheduledRampDownWithoutLengthDoesNothing) {
    T_WaveBase wave = make_step(1000);
    wave.start_down_us = 4000;
    ASSERT_TRUE(wave_generate_add(gen, &wave));
    // With no ramp-down length set, the scheduled time changes nothing and the stage stays normal.
    EXPECT_EQ(samples(6), (std::vector<int>(6, 1000)));
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->stage, e_wave_stage_normal);
}

TEST_F(WaveGenerate, ResetAllAndIndexChecks) {
    T_WaveBase a = make_sin(50, 1000);
    T_WaveBase b = make_sin(10, 1000);
    ASSERT_TRUE(wave_generate_add(gen, &a));
    ASSERT_TRUE(wave_generate_add(gen, &b));
    samples(3);
    // An all-ones index resets the phase of every added wave to 0.
    EXPECT_TRUE(wave_generate_reset(gen, 0xFFFFFFFFu));
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->phase_offset, 0u);
    EXPECT_EQ(wave_generate_get_wavebase(gen, 1)->phase_offset, 0u);
    // Only two waves are added, so index 2 is refused by reset, both getters and update even
    // though there are 4 slots.
    EXPECT_FALSE(wave_generate_reset(gen, 2));
    EXPECT_EQ(wave_generate_get_wavebase(gen, 2), nullptr);
    T_WaveBase out;
    EXPECT_FALSE(wave_generate_get_wave_base(gen, 2, &out));
    EXPECT_FALSE(wave_generate_update(gen, 2, &a));
}

TEST_F(WaveGenerate, AddingToAFullGeneratorIsRefusedWithItsAssertionLine) {
    tz9test::LogCapture capture;
    T_WaveBase wave = make_step(1);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wave_generate_add(gen, &wave));
    // The fifth add in 4 slots is refused, and the logged line names the assertion's file and
    // line.
    EXPECT_FALSE(wave_generate_add(gen, &wave));
    EXPECT_TRUE(capture.contains(
        "wave_generate_add: file:module_lib/base_lib/src/wave_generate:124 "
        "assert(generator->cur_wave_count < generator->max_wave_count, return false)\n\n"));
}

TEST_F(WaveGenerate, GainAndOffsetChanges) {
    T_WaveBase step = make_step(100);
    step.amp_offset = 3;
    ASSERT_TRUE(wave_generate_add(gen, &step));
    wave_generate_modify_k_mult(gen, 1.5f);
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->wave_info.step.amplitude, 150);
    // A gain of 1.5 turns 100 into 150 and 3 into 4.5, which is rounded to 5.
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->amp_offset, 5);  // lroundf(4.5)
    wave_generate_modify_k_add(gen, -5);
    // The step's 150 plus the offset 5 plus the added -5 gives 150.
    EXPECT_EQ(wave_generate_get_point(gen), 150);
}

TEST_F(WaveGenerate, GainSaturatesInsteadOfWrapping) {
    T_WaveBase step = make_step(20000);
    T_WaveBase sine = make_sin(50, -20000);
    ASSERT_TRUE(wave_generate_add(gen, &step));
    ASSERT_TRUE(wave_generate_add(gen, &sine));
    wave_generate_modify_k_mult(gen, 2.0f);
    // 20000 × 2 saturates at 32767, and -20000 × 2 at -32768.
    EXPECT_EQ(wave_generate_get_wavebase(gen, 0)->wave_info.step.amplitude, 32767);
    EXPECT_EQ(wave_generate_get_wavebase(gen, 1)->wave_info.sin.amplitude, -32768);
}

TEST(WaveGenerateNull, NullGeneratorGivesZeroAndLogs) {
    tz9test::LogCapture capture;
    // A null generator gives 0 and logs the message.
    EXPECT_EQ(wave_generate_get_point(nullptr), 0);
    EXPECT_TRUE(capture.contains("wave_generate_get_point: wave_generate_get_pointer nullptr\n\n"));
}

}  // namespace
