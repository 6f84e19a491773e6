// Slow-wave detector: follows one EEG channel sample by sample, looks for a slow wave
// (positive peak, zero crossing, negative trough) and decides when the rising slope
// after the trough reaches the target phase. A due stimulation is carried out (the
// stimulation callback runs) only when the refractory period has run out and the
// accelerometer has shown the wearer still for the last minute.
//
// One detector is used by one thread; the callback runs inside sws_detector_process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "base_lib/c_str_view.h"
#include "dsp/filter.h"
#include "dsp/fir_filter.h"
#include "dsp/iir_filter.h"
#include "s_watchdog.h"

// Amplitudes in units of 0.4 count, times in ms (2 ms per sample at 500 Hz).
typedef struct AudioStiParam {
    int is_record_log;
    double swc_up_max;          // a peak higher than this is no slow wave
    double swc_up_min;          // a peak must be higher than this
    double swc_down_max;        // a trough must be lower than this
    double swc_down_min;        // a trough lower than this is no slow wave
    double sws_t1_max;          // longest peak-to-trough time
    double sws_t1_min;          // shortest peak-to-trough time
    double sws_t2_max;          // longest wait after the trough
    double sws_t2_min;          // dead time after the trough
    double zero_th;             // fraction of swc_up_min allowed while the trough is sought
    double sti_pos;             // target phase between trough and peak
    double stimulate_interval;  // s, part of the refractory period
    double stimulate_delay;     // s, part of the refractory period
    int sti_volume;
} AudioStiParam;

typedef struct AccWinParam {
    int sample_rate;  // accelerometer Hz; a window is half a second
    float amp_diff;   // largest change of the mean vector's magnitude between windows
    float ang_diff;   // largest change of its direction between windows, radians
} AccWinParam;

// One averaged accelerometer vector: magnitude r, polar angle c from z, azimuth f.
typedef struct AccRes {
    float x, y, z, r, c, f;
} AccRes;

typedef struct AccWindows {
    int64_t acc_static_point;  // consecutive still windows
    int64_t acc_points_count;
    AccRes last_acc;
    // 64-bit so that no window length can overflow the running sums.
    int64_t sum_x, sum_y, sum_z;
    int32_t sum_count;  // samples in the open window
} AccWindows;

typedef enum E_SwsDetectorStep {
    e_sws_step_find_max = 0,
    e_sws_step_find_zero = 1,
    e_sws_step_find_min = 2,
    e_sws_step_sti = 3,
} E_SwsDetectorStep;

// Called with (true, stimulations carried out since the last reset).
typedef std::function<void(bool, int)> Fun_Simulate;

typedef struct SwsDetector {
    IIRFilter m_hp;
    IIRFilter m_lp;
    DC_Filter m_dcp;
    FirFilter* m_fir_lp;
    E_SwsDetectorStep sws_step;
    int t1_count;         // samples since the peak
    int t1_count_at_min;  // t1_count at the trough
    int t2_count;         // samples since the trough
    double m_count_sws_min_v;
    double m_count_sws_max_v;
    int m_simulate_count;
    int current, prev, next;  // the last three filtered samples
    double adjust_sti_v_p;    // the previous sample's threshold
    int64_t pkgIndex;
    int64_t pointIndex;  // samples since reset, -1 before the first
    Fun_Simulate m_fun;
    int record_param;
    AudioStiParam* mParam;
    AudioStiParam inParam;      // working copy in sample units
    AudioStiParam inParam_bak;  // as given
    bool noSimulate;
    AccWinParam in_acc_win_param;
    AccWinParam* acc_param;
    AccWindows acc_win;
    FILE* sti_log_file;
    SWatchDog close_no_sti_wdg;  // refractory period
} SwsDetector;

AudioStiParam audio_sti_param_init();
AccWinParam accwin_param_init();

// Null parameters take the defaults. Release with sws_detector_del.
SwsDetector* sws_detector_creat(const AudioStiParam* param, const AccWinParam* acc_param);
// Frees the filter and closes an open stimulation log.
void sws_detector_del(SwsDetector* det);
void sws_detector_setSimulateFun(SwsDetector* det, Fun_Simulate fun);
// Record boundaries: reset restarts the search and the stillness count; start opens
// the stimulation log when log_path is not empty.
void sws_detector_reset(SwsDetector* det);
void sws_detector_start(SwsDetector* det, CStrView log_path, int record_param);
// One packet of EEG samples in offset binary. stage 0 lets a due stimulation through.
void sws_detector_process(SwsDetector* det, const uint16_t* data, int data_count, int stage, int sti_volume);
// Accelerometer samples, channel_count values each (x, y, z first; at least 3).
void sws_detector_push_acc(SwsDetector* det, const int16_t* data, int channel_count, int data_count_per_ch);
int audio_get_volume_cache();

// The averaged vector of one window, in single precision.
AccRes get_acc_res(float x, float y, float z);
