// Test-signal generator: 16-bit samples at a fixed rate as the sum of sines, steps,
// trapezoids and point tables, each with offset, start delay and ramp stages.
#pragma once

#include <cstdint>

#include "kq_alloc.h"

typedef int16_t wave_gene_type;

typedef enum E_WaveGeneType {
    e_wave_gene_sin = 0,
    e_wave_gene_step = 1,
    e_wave_gene_trapezoidal = 2,
    e_wave_gene_config = 3,
    e_wave_gene_none = 4,
} E_WaveGeneType;

typedef enum E_WaveGeneStage {
    e_wave_stage_normal = 0,
    e_wave_stage_up = 1,
    e_wave_stage_down = 2,
} E_WaveGeneStage;

typedef void (*FuncWaveConfigCallback)(void* config, uint32_t sample_rate);
typedef void (*FuncWaveDoneCallback)(void* wave);

typedef struct T_SinWaveBase {
    uint32_t frequency;  // Hz
    int16_t amplitude;   // peak value
} T_SinWaveBase;

typedef struct T_StepWaveBase {
    int16_t amplitude;
} T_StepWaveBase;

typedef struct T_TrapezoidalWaveBase {
    uint32_t frequency;
    int32_t amplitude;
    // Positions within one period; end_stage is the period length in the same unit.
    uint32_t up_stage;
    uint32_t down_stage;
    uint32_t zero_stage;
    uint32_t end_stage;
} T_TrapezoidalWaveBase;

typedef struct T_WaveGeneConfig {
    int16_t* wave_point;  // owned by the user
    uint16_t point_counts;
    int16_t value_default;   // output once the table is played out
    uint32_t characteristic; // the user's, never read here
    FuncWaveConfigCallback done_cb;
} T_WaveGeneConfig;

typedef struct T_WaveStageUp {
    int64_t up_us;
    int64_t cur_us;  // remaining
    FuncWaveDoneCallback done_cb;
} T_WaveStageUp;

typedef struct T_WaveStageDown {
    int64_t down_us;
    int64_t cur_us;  // remaining
    int16_t value_default;
    FuncWaveDoneCallback done_cb;
} T_WaveStageDown;

typedef struct T_WaveBase {
    int32_t type;  // E_WaveGeneType
    union {
        T_SinWaveBase sin;
        T_StepWaveBase step;
        T_TrapezoidalWaveBase trapezoidal;
        T_WaveGeneConfig config;
    } wave_info;
    int32_t amp_offset;
    int64_t delay_us;       // silence before the start; 0 or less: running
    int64_t start_down_us;  // INT64_MAX: never; INT64_MIN: already started
    // Running phase in 1/sample_rate of a period; given in arc-minutes for a sine and in
    // the stage unit for a trapezoid.
    uint32_t phase_offset;
    E_WaveGeneStage stage;
    T_WaveStageUp stage_up;
    T_WaveStageDown stage_down;
} T_WaveBase;

typedef struct _WaveGenerator {
    uint32_t sample_rate;
    int32_t max_wave_count;
    int32_t cur_wave_count;
    T_WaveBase* wave_arr;  // inside the same block, after the record
} WaveGenerator;

// sin(i degrees) x 100000, truncated toward zero.
extern const int32_t sin_tabal[360];

// Null for a sample rate of 0 or a negative wave count: every time counter divides by the rate.
WaveGenerator* wave_generate_creat(int32_t wave_count, uint32_t sample_rate, FuncAlloc alloc_cb);
void wave_generate_delete(WaveGenerator* generator, FuncFree free_cb);
bool wave_generate_add(WaveGenerator* generator, const T_WaveBase* wave_base);
bool wave_generate_update(WaveGenerator* generator, int32_t index, const T_WaveBase* wave_base);
bool wave_generate_get_wave_base(WaveGenerator* generator, int32_t index, T_WaveBase* wave_base);
T_WaveBase* wave_generate_get_wavebase(WaveGenerator* generator, uint32_t index);
bool wave_generate_reset(WaveGenerator* generator, uint32_t index);
void wave_generate_modify_k_mult(WaveGenerator* generator, float k_mult);
void wave_generate_modify_k_add(WaveGenerator* generator, int16_t k_add);
void wave_generate_update_sample_rate(WaveGenerator* generator, uint32_t sample_rate);
uint32_t wave_generate_get_sample_rate(WaveGenerator* generator);

void wave_generate_set_stage_up(T_WaveBase* wave, int64_t up_us, FuncWaveDoneCallback doneCallback);
void wave_generate_set_stage_run(T_WaveBase* wave);
void wave_generate_set_stage_down(T_WaveBase* wave, int64_t down_us, int16_t value_default,
                                  FuncWaveDoneCallback doneCallback);

wave_gene_type wave_generate_get_point(WaveGenerator* generator);

int32_t wave_generate_sin(uint32_t* phase, uint32_t sample_rate, T_SinWaveBase* info);
int32_t wave_generate_trapezoidal(uint32_t* phase, uint32_t sample_rate, T_TrapezoidalWaveBase* info);
int32_t wave_generate_step(uint32_t* phase, uint32_t sample_rate, uint32_t frequency, int32_t amplitude);
