/*
 * Finds slow waves in one 500 Hz channel and decides when to stimulate at a chosen phase of each.
 * Each 16-bit sample is recentred on 0x8000, low-pass and DC filtered, and slid through a
 * prev/current/next window into a state machine. The machine looks for a peak, a zero crossing and
 * a trough, then waits for the target phase. Accelerometer samples are averaged in half-second
 * windows whose angle and magnitude changes mark the wearer as still or moving. A due stimulation
 * reaches the callback only when the refractory watchdog has expired, the stage is 0 and the
 * wearer is still; an optional log file records each decision.
 */
#include "sws_detector/sws_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <ctime>
#include <new>

#include "kq_fs.h"
#include "kq_log.h"
#include "kq_time.h"

namespace {
constexpr double k_amp_unit = 0.4;        // one sample count in parameter units
constexpr double k_ms_per_sample = 2.0;   // 500 Hz
constexpr float k_dc_pole = 0.9995f;
constexpr int64_t k_still_windows = 120;  // one minute of half-second windows
constexpr double k_no_max = -2147483648.0;
constexpr double k_no_min = 2147483647.0;
constexpr int k_peak_renew_samples = 75;  // an equal or lower peak restarts the wave after this
constexpr double k_sti_lead_ms = 50.0 + 15.0;
constexpr float k_half_pi = 1.5707964f;
constexpr size_t k_header_size = 2048;

void restart_search(SwsDetector* det) {
    det->sws_step = e_sws_step_find_max;
    det->m_count_sws_max_v = k_no_max;
}

void close_log(SwsDetector* det, const char* func) {
    if (det->sti_log_file == nullptr) return;
    kq_log_out("(%lld) %s: sti log close\n", (long long)get_cur_time_ms_stamp(), func);
    fclose(det->sti_log_file);
    det->sti_log_file = nullptr;
}

// Flushed at once: the log records stimulations, so it should survive a crash.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void write_log(SwsDetector* det, const char* format, ...) {
    if (det->sti_log_file == nullptr) return;
    va_list args;
    va_start(args, format);
    vfprintf(det->sti_log_file, format, args);
    va_end(args);
    fflush(det->sti_log_file);
}

// acos is only defined on [-1, 1]; in single precision a ratio of a still vector can
// land just outside it, and a NaN angle would count a still wearer as moving.
float clamp_unit(float ratio) { return std::min(1.0f, std::max(-1.0f, ratio)); }

// 0 when a stimulation is due at this sample, -1 otherwise. The sample under test is
// `current`; i is the index of `next` in its packet of n samples.
int find_need_sti(SwsDetector* det, int prev, int current, int next, int i, int n) {
    const AudioStiParam& p = det->inParam;
    const double v = current;

    // An amplitude above swc_up_max abandons the wave in any state.
    if (v > p.swc_up_max) {
        restart_search(det);
        return -1;
    }
    // A local maximum above swc_up_min starts a new wave from any state if it beats the current
    // peak or comes more than 75 samples after it, since t1_count counts from the peak.
    if (v > p.swc_up_min && prev <= current && next < current &&
        (v > det->m_count_sws_max_v || det->t1_count > k_peak_renew_samples)) {
        det->m_count_sws_max_v = v;
        det->m_count_sws_min_v = k_no_min;
        det->t1_count = 0;
        det->sws_step = e_sws_step_find_zero;
    }
    if (det->sws_step == e_sws_step_find_max) return -1;

    if (det->sws_step == e_sws_step_find_zero && current <= 0 && prev > 0) det->sws_step = e_sws_step_find_min;
    // With the defaults, swc_up_min is 90 counts and zero_th 0.3, so after the crossing any value
    // above 27 abandons the wave.
    if (det->sws_step == e_sws_step_find_min && v > std::round(p.swc_up_min * p.zero_th)) {
        restart_search(det);
        return -1;
    }

    det->t1_count += 1;
    // Before a trough is found, more than sws_t1_max samples since the peak (750 with the
    // defaults) abandons the wave.
    if (det->sws_step != e_sws_step_sti && det->t1_count > p.sws_t1_max) {
        restart_search(det);
        return -1;
    }
    if (v < p.swc_down_min) {
        restart_search(det);
        return -1;
    }

    // A trough must come after sws_t1_min samples, lie below swc_down_max, be a local minimum and
    // be deeper than any earlier trough of this wave; a deeper trough found later in the sti state
    // restarts the timing from it.
    if (det->t1_count > p.sws_t1_min && v < p.swc_down_max && current < prev && next >= current &&
        v < det->m_count_sws_min_v) {
        det->m_count_sws_min_v = v;
        det->t2_count = 0;
        det->t1_count_at_min = det->t1_count;
        if (det->t1_count > p.sws_t1_max) {
            restart_search(det);
            return -1;
        }
        det->sws_step = e_sws_step_sti;
        det->adjust_sti_v_p = 0;
    }
    if (det->sws_step != e_sws_step_sti) return -1;

    det->t2_count += 1;
    const double max = det->m_count_sws_max_v;
    const double min = det->m_count_sws_min_v;
    // Time from the trough to the target phase, and the time still to come before a
    // stimulation decided now can take effect (rest of this packet plus fixed latency).
    const double delay_ms = p.sti_pos * (det->t1_count_at_min * k_ms_per_sample);
    // E.g. a 50-sample packet with i 10 leaves 39 samples of 2 ms, plus 65 ms, giving 143 ms.
    const double adj_ms = static_cast<double>(n - i - 1) * (2.0 * n) / n + k_sti_lead_ms;
    // E.g. peak 200 and trough -300 reached 300 samples after it, with sti_pos 0.5, give a delay
    // of 300 ms and sti_v -50. With adj_ms 143 the threshold is -300 + 157/300 * 250, about -169,
    // a point on the rise reached earlier by the lead time.
    const double sti_v = p.sti_pos * (max + min);
    // A target at the trough (or before it) is due as soon as the dead time is over; its
    // threshold is the trough itself, with no division by the zero delay.
    const double adj_v = delay_ms > 0 ? min + (delay_ms - adj_ms) / delay_ms * (sti_v - min) : min;
    // For the first sws_t2_min samples after the trough, the threshold is only recorded, not
    // tested.
    if (det->t2_count <= p.sws_t2_min) {
        det->adjust_sti_v_p = adj_v;
        return -1;
    }
    if (det->t2_count > p.sws_t2_max) {
        restart_search(det);
        return -1;
    }
    // Due when the target is nearer than the lead time, or when the signal reaches this sample's
    // threshold while the previous sample was below the previous threshold; the search restarts
    // either way.
    if (delay_ms < adj_ms || (v >= adj_v && det->adjust_sti_v_p > prev)) {
        restart_search(det);
        return 0;
    }
    det->adjust_sti_v_p = adj_v;
    return -1;
}

// A due stimulation: carried out, blocked (logged, restarts the refractory period) or,
// within the refractory period, dropped.
void decide_sti(SwsDetector* det, int stage, bool moving) {
    // Inside the refractory period a due stimulation is dropped, with no log line and no feed.
    if (!s_watchdog_check(&det->close_no_sti_wdg)) return;
    if (stage != 0 || moving) {
        write_log(det, "NoSti,Stage:%d,point count: %lld\n", stage, (long long)det->pointIndex);
        det->noSimulate = true;
        // Feeding here makes a blocked stimulation restart the refractory period just as a
        // delivered one does.
        s_watchdog_feed(&det->close_no_sti_wdg);
        return;
    }
    det->m_simulate_count += 1;
    if (det->m_fun) det->m_fun(true, det->m_simulate_count);
    kq_log_out("(%lld) %s: sw find\n", (long long)get_cur_time_ms_stamp(), "sws_detector_process");
    det->noSimulate = true;
    s_watchdog_feed(&det->close_no_sti_wdg);
    write_log(det, "point count: %lld\t\tstim count: (%d)%d\n", (long long)det->pointIndex, 0, det->m_simulate_count);
}

// The refractory period in ms; parameters that give no representable period are
// clamped instead of converted with undefined results.
uint32_t refractory_ms(const AudioStiParam& p) {
    // With the defaults, 1000 * (0 + 1.075 + 2.75) gives 3825 ms.
    const double ms = 1000 * (p.stimulate_delay + p.stimulate_interval + 2.75);
    // The negated test also sends NaN to 0.
    if (!(ms > 0)) return 0;
    if (ms >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(ms);
}

void sws_detector_check(SwsDetector* det, const AccRes& last, const AccRes& now) {
    const float dc = now.c - last.c;
    const float df = now.f - last.f;
    const float angle_change = std::sqrt(dc * dc + df * df);
    const float amp_change = std::fabs(now.r - last.r);
    // A window is still only when both the angle change (Euclidean over the two angles, in
    // radians) and the magnitude change are below their limits; the counter holds consecutive
    // still windows.
    if (angle_change < det->acc_param->ang_diff && amp_change < det->acc_param->amp_diff) {
        det->acc_win.acc_static_point += 1;
    } else {
        det->acc_win.acc_static_point = 0;
    }
}

void write_header(SwsDetector* det) {
    time_t now_s = static_cast<time_t>(get_cur_time_ms_stamp() / 1000);
    struct tm local = kq_get_tm(now_s, 8);
    char time_text[64];
    if (strftime(time_text, sizeof time_text, "%Y%m%d %H:%M:%S", &local) == 0) time_text[0] = '\0';
    // The header shows inParam_bak, the parameters as given before creat converted them, together
    // with the live volume.
    const AudioStiParam& p = det->inParam_bak;
    char header[k_header_size];
    snprintf(header, sizeof header,
             "----------%s DSP Version: 24032900,%s-----------\nswc_up_max: %f\nswc_up_min: %f\nswc_down_max: "
             "%f\nswc_down_min: %f\nsws_t1_max: %f\nsws_t1_min: %f\nsws_t2_max: %f\nsws_t2_min: %f\nzero_th: "
             "%f\nsti_pos: %f\nstimulate_interval: %f\nsti_volume:%d\n",
             time_text, "", p.swc_up_max, p.swc_up_min, p.swc_down_max, p.swc_down_min, p.sws_t1_max, p.sws_t1_min,
             p.sws_t2_max, p.sws_t2_min, p.zero_th, p.sti_pos, p.stimulate_interval, det->inParam.sti_volume);
    write_log(det, "%s", header);
    kq_log_out("(%lld) %s: %s\n", (long long)get_cur_time_ms_stamp(), "sws_detector_start", header);
}
}  // namespace

AudioStiParam audio_sti_param_init() {
    AudioStiParam p{};
    p.is_record_log = 0;
    // Amplitudes and durations are in parameter units here; sws_detector_creat divides them by 0.4
    // and by 2 ms to get sample counts.
    p.swc_up_max = 890;
    p.swc_up_min = 36;
    p.swc_down_max = -36;
    p.swc_down_min = -840;
    p.sws_t1_max = 1500;
    p.sws_t1_min = 200;
    p.sws_t2_max = 900;
    p.sws_t2_min = 20;
    p.zero_th = 0.3;
    p.sti_pos = 0.5;
    p.stimulate_interval = 1.075;
    p.stimulate_delay = 0;
    p.sti_volume = -1;
    return p;
}

AccWinParam accwin_param_init() { return AccWinParam{50, 250.0f, 0.2f}; }

int audio_get_volume_cache() { return 0; }

SwsDetector* sws_detector_creat(const AudioStiParam* param, const AccWinParam* acc_param) {
    // Zero-initialized, so pointers start null and counters start at zero.
    SwsDetector* det = new (std::nothrow) SwsDetector{};
    if (det == nullptr) return nullptr;
    det->m_fir_lp = fir_filter_creat(k_firlp_length, firlpcoeff);
    if (det->m_fir_lp == nullptr) {
        delete det;
        return nullptr;
    }
    det->inParam = param != nullptr ? *param : audio_sti_param_init();
    det->inParam_bak = det->inParam;
    det->in_acc_win_param = acc_param != nullptr ? *acc_param : accwin_param_init();
    det->mParam = &det->inParam;
    det->acc_param = &det->in_acc_win_param;

    AudioStiParam& p = det->inParam;
    // E.g. swc_up_min 36 becomes 90 counts and sws_t1_max 1500 becomes 750 samples.
    p.swc_up_min /= k_amp_unit;
    p.swc_up_max /= k_amp_unit;
    p.swc_down_min /= k_amp_unit;
    p.swc_down_max /= k_amp_unit;
    p.sws_t1_max /= k_ms_per_sample;
    p.sws_t1_min /= k_ms_per_sample;
    p.sws_t2_max /= k_ms_per_sample;
    p.sws_t2_min /= k_ms_per_sample;

    det->pointIndex = -1;
    restart_search(det);
    dc_filter_init(&det->m_dcp, k_dc_pole);
    // Created fed, so no stimulation can be carried out before one refractory period has passed.
    det->close_no_sti_wdg = s_watchdog_creat(true, refractory_ms(p));
    return det;
}

void sws_detector_del(SwsDetector* det) {
    if (det == nullptr) return;
    close_log(det, "sws_detector_del");
    fir_filter_del(det->m_fir_lp);
    delete det;
}

void sws_detector_setSimulateFun(SwsDetector* det, Fun_Simulate fun) {
    KQ_ASSERT_RETURN_VOID(det != nullptr);
    det->m_fun = std::move(fun);
}

void sws_detector_reset(SwsDetector* det) {
    KQ_ASSERT_RETURN_VOID(det != nullptr);
    close_log(det, "sws_detector_reset");
    // The filters and the refractory watchdog keep their state; only the sample window, search,
    // counters and accelerometer windows start over.
    det->pointIndex = -1;
    det->m_simulate_count = 0;
    restart_search(det);
    det->pkgIndex = 0;
    det->acc_win = AccWindows{};
}

void sws_detector_start(SwsDetector* det, CStrView log_path, int record_param) {
    KQ_ASSERT_RETURN_VOID(det != nullptr);
    // An open log is closed without the close_log trace line before a new one is opened.
    if (det->sti_log_file != nullptr) {
        fclose(det->sti_log_file);
        det->sti_log_file = nullptr;
    }
    if (log_path.len > 0 && log_path.c_str != nullptr) {
        CStrViewEnd0 path = c_str_view_end0(log_path);
        det->sti_log_file = kq_fs_fopen(path.str_view.c_str, "w");
        c_str_view_end0_del(&path);
    }
    // audio_get_volume_cache returns 0, so a later process call with any other volume logs a
    // change.
    det->inParam.sti_volume = audio_get_volume_cache();
    det->record_param = record_param;
    if (det->sti_log_file == nullptr) {
        KQ_LOG("not creat sti log");
        return;
    }
    write_header(det);
}

void sws_detector_process(SwsDetector* det, const uint16_t* data, int data_count, int stage, int sti_volume) {
    KQ_ASSERT_RETURN_VOID(det != nullptr);
    KQ_ASSERT_RETURN_VOID(data != nullptr || data_count <= 0);
    // Judged once per packet from the accelerometer windows pushed so far: fewer than 120
    // consecutive still windows count as moving.
    const bool moving = det->acc_win.acc_static_point < k_still_windows;
    det->pkgIndex += 1;
    for (int k = 0; k < data_count; ++k) {
        const int32_t x = static_cast<int32_t>(data[k]) - 0x8000;
        const int y = dc_filter_filter(&det->m_dcp, fir_filter_filter(det->m_fir_lp, x));
        det->pointIndex += 1;
        // pointIndex starts at -1, so the first three samples only fill the window and detection
        // begins with the fourth.
        switch (det->pointIndex) {
            case 0: det->prev = y; continue;
            case 1: det->current = y; continue;
            case 2: det->next = y; continue;
            default: break;
        }
        det->prev = det->current;
        det->current = det->next;
        det->next = y;
        // k is the index of next, the newest sample, which find_need_sti uses to count the samples
        // left in this packet.
        const int due = find_need_sti(det, det->prev, det->current, det->next, k, data_count);
        if (due >= 0) {
            det->inParam.stimulate_delay = due;
            decide_sti(det, stage, moving);
        }
    }
    if (sti_volume != det->inParam.sti_volume) {
        det->inParam.sti_volume = sti_volume;
        write_log(det, "StiVolume:%d,point count: %lld\n", sti_volume, (long long)det->pointIndex);
    }
}

void sws_detector_push_acc(SwsDetector* det, const int16_t* data, int channel_count, int data_count_per_ch) {
    KQ_ASSERT_RETURN_VOID(det != nullptr);
    // Fewer than three values per sample would read past the sample and the buffer.
    KQ_ASSERT_RETURN_VOID(channel_count >= 3);
    KQ_ASSERT_RETURN_VOID(data != nullptr || data_count_per_ch <= 0);
    // Half the accelerometer rate, e.g. 25 samples at the default 50, so each window covers half a
    // second; at least 1.
    const int window = std::max(1, det->acc_param->sample_rate / 2);
    AccWindows& win = det->acc_win;
    for (int s = 0; s < data_count_per_ch; ++s) {
        const int16_t* sample = data + static_cast<size_t>(s) * channel_count;
        win.acc_points_count += 1;
        win.sum_x += sample[0];
        win.sum_y += sample[1];
        win.sum_z += sample[2];
        win.sum_count += 1;
        if (win.sum_count < window) continue;
        const AccRes now = get_acc_res(static_cast<float>(win.sum_x / win.sum_count),
                                       static_cast<float>(win.sum_y / win.sum_count),
                                       static_cast<float>(win.sum_z / win.sum_count));
        // The sums restart after each window, so windows never overlap.
        win.sum_count = 0;
        win.sum_x = win.sum_y = win.sum_z = 0;
        sws_detector_check(det, win.last_acc, now);
        win.acc_points_count += 1;
        win.last_acc = now;
    }
}

AccRes get_acc_res(float x, float y, float z) {
    AccRes res{x, y, z, 0.0f, 0.0f, 0.0f};
    res.r = std::sqrt(x * x + y * y + z * z);
    // A zero or NaN magnitude leaves both angles at 0.
    if (!(res.r > 0.0f)) return res;
    // c is the angle from the z axis; f is acos of x over the x-y projection's length, from 0 to
    // pi, and plus or minus pi/2 by the sign of y when x is 0.
    res.c = std::acos(clamp_unit(z / res.r));
    if (x != 0.0f) {
        res.f = std::acos(clamp_unit(x / (std::sin(res.c) * res.r)));
    } else if (y != 0.0f) {
        res.f = y > 0.0f ? k_half_pi : -k_half_pi;
    }
    return res;
}
