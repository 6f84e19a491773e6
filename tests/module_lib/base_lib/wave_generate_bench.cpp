// One sample costs a fixed amount of integer work per wave, with no allocation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "base_lib/wave_generate.h"

// Four wave slots at 1000 samples per second, holding a sine and a trapezoid. start_down_us is set
// to the int64 maximum, the same default the unit tests' make_wave sets.
static void WaveGeneratePoint(benchmark::State& state) {
    WaveGenerator* gen = wave_generate_creat(4, 1000, malloc);
    T_WaveBase wave;
    memset(&wave, 0, sizeof wave);
    wave.start_down_us = std::numeric_limits<int64_t>::max();
    wave.type = e_wave_gene_sin;
    wave.wave_info.sin = {10, 1000};
    wave_generate_add(gen, &wave);
    wave.type = e_wave_gene_trapezoidal;
    wave.wave_info.trapezoidal = {1, 500, 25, 50, 75, 100};
    wave_generate_add(gen, &wave);
    // Each iteration computes one summed sample; DoNotOptimize keeps that result.
    for (auto _ : state) benchmark::DoNotOptimize(wave_generate_get_point(gen));
    wave_generate_delete(gen, free);
}
BENCHMARK(WaveGeneratePoint);

BENCHMARK_MAIN();
