#include "sws_detector/sws_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kq_os/kq_time.h"
#include "support/log_capture.h"
#include "support/sws_signal.h"

namespace {

using tz9test::append_half_sine;
using tz9test::append_level;
using tz9test::filter_chain;
using tz9test::slow_wave;
using tz9test::to_offset_binary;

std::atomic<int64_t> g_now_ms{0};
KqTimeUs fake_clock() { return g_now_ms.load() * 1000; }

constexpr int k_packet = 50;          // EEG samples per packet (500 Hz)
constexpr int k_acc_per_packet = 5;   // accelerometer samples per packet (50 Hz)
constexpr int k_acc_window = 25;      // half a second of accelerometer data
constexpr int k_ms_per_packet = 100;
// 121 windows: the first one after a reset is compared with the zeroed vector and
// does not count, the next 120 make the minute of stillness.
constexpr int k_still_lead_packets = 121 * k_acc_window / k_acc_per_packet;

// ---------------------------------------------------------------------------------
// Reference of the stimulation rule, kept apart from the detector's code: it tracks
// the wave by the indices of its peak and trough (times are index differences, not
// counters) and lists every point at which a stimulation falls due.
//
// y[k] is the filtered sample that the detector numbers k. A sample is judged when the
// one after it has arrived, so a decision on sample c is reported at point c + 1, and
// the position of that point in its packet sets the latency still to come.
struct RuleReference {
    double up_max = 2225, up_min = 90, down_max = -90, down_min = -2100;
    int t1_max = 750, t1_min = 100, t2_max = 450, t2_min = 10;
    int rise_limit = 27;   // highest value allowed between zero crossing and trough
    int peak_renew = 75;   // after this many samples an equal or lower peak replaces the old one
    double sti_pos = 0.5;
    int packet = k_packet;

    std::vector<int64_t> due_points(const std::vector<int>& y) const {
        enum { idle, falling, seeking_trough, rising } phase = idle;
        int64_t p = 0, m = 0;  // indices of the peak and the trough
        double peak = 0, trough = 0, previous_threshold = 0;
        std::vector<int64_t> due;
        auto is_max = [&](size_t c) { return y[c - 1] <= y[c] && y[c + 1] < y[c]; };
        auto is_min = [&](size_t c) { return y[c] < y[c - 1] && y[c + 1] >= y[c]; };
        for (size_t c = 2; c + 1 < y.size(); ++c) {
            const int64_t idx = static_cast<int64_t>(c);
            const double v = y[c];
            if (v > up_max) {
                phase = idle;
                continue;
            }
            if (v > up_min && is_max(c) && (phase == idle || v > peak || idx - p > peak_renew)) {
                p = idx;
                peak = v;
                trough = 1e300;
                phase = falling;
            }
            if (phase == idle) continue;
            if (phase == falling && v <= 0 && y[c - 1] > 0) phase = seeking_trough;
            const int64_t since_peak = idx - p + 1;
            if ((phase == seeking_trough && v > rise_limit) || (phase != rising && since_peak > t1_max) ||
                v < down_min) {
                phase = idle;
                continue;
            }
            if (since_peak > t1_min && v < down_max && is_min(c) && v < trough) {
                if (since_peak > t1_max) {
                    phase = idle;
                    continue;
                }
                m = idx;
                trough = v;
                phase = rising;
            }
            if (phase != rising) continue;

            const int64_t since_trough = idx - m + 1;
            const int64_t point = idx + 1;
            const double delay_ms = sti_pos * 2.0 * static_cast<double>(m - p + 1);
            const double latency_ms = 2.0 * static_cast<double>(packet - 1 - point % packet) + 65.0;
            const double threshold = trough + (delay_ms - latency_ms) / delay_ms * (sti_pos * (peak + trough) - trough);
            if (since_trough > t2_max) {
                phase = idle;
                continue;
            }
            const bool crossed = v >= threshold && previous_threshold > y[c - 1];
            if (since_trough > t2_min && (delay_ms < latency_ms || crossed)) {
                due.push_back(point);
                phase = idle;
                continue;
            }
            previous_threshold = threshold;
        }
        return due;
    }
};

// ---------------------------------------------------------------------------------
enum class Acc { still, moving, none };

// A detector fed packet by packet as the connection feeds it, with the injectable clock.
class SwsRig {
public:
    struct Event {
        int64_t point;
        int count;
        int64_t at_ms;
    };

    explicit SwsRig(const std::string& log_path = "") {
        det = sws_detector_creat(nullptr, nullptr);
        sws_detector_setSimulateFun(det, [this](bool on, int count) {
            EXPECT_TRUE(on);
            events.push_back({det->pointIndex, count, g_now_ms.load()});
        });
        restart(log_path);
    }
    ~SwsRig() { sws_detector_del(det); }
    SwsRig(const SwsRig&) = delete;
    SwsRig& operator=(const SwsRig&) = delete;

    void restart(const std::string& log_path = "") {
        sws_detector_reset(det);
        sws_detector_start(det, c_str_view(log_path.c_str()), 0);
        points = 0;
        acc_samples = 0;
        reset_at = static_cast<int64_t>(fed.size());
    }

    // Whole packets; the signal is padded with silence to the next packet boundary.
    void feed(std::vector<int> raw, Acc acc = Acc::still, int stage = 0, int volume = 0) {
        raw.resize((raw.size() + k_packet - 1) / k_packet * k_packet, 0);
        fed.insert(fed.end(), raw.begin(), raw.end());
        const std::vector<uint16_t> eeg = to_offset_binary(raw);
        for (size_t off = 0; off < eeg.size(); off += k_packet) {
            sws_detector_process(det, eeg.data() + off, k_packet, stage, volume);
            points += k_packet;
            push_acc(acc, k_acc_per_packet);
            if (!clock_frozen) g_now_ms += k_ms_per_packet;
        }
    }
    // The same signal with the clock standing at `now_ms` throughout.
    void feed_at(int64_t now_ms, const std::vector<int>& raw, int stage = 0) {
        g_now_ms = now_ms;
        clock_frozen = true;
        feed(raw, Acc::still, stage);
        clock_frozen = false;
    }
    void silence(int packets, Acc acc = Acc::still) { feed(std::vector<int>(packets * k_packet, 0), acc); }
    void still_minute() { silence(k_still_lead_packets); }

    // Where the reference puts the due points of everything fed since creation, as
    // points since the last restart.
    std::vector<int64_t> reference_points() const {
        std::vector<int64_t> due;
        for (int64_t point : RuleReference{}.due_points(filter_chain(fed))) {
            if (point >= reset_at) due.push_back(point - reset_at);
        }
        return due;
    }
    std::vector<int64_t> event_points() const {
        std::vector<int64_t> out;
        for (const Event& e : events) out.push_back(e.point);
        return out;
    }

    void push_acc(Acc acc, int samples) {
        if (acc == Acc::none) return;
        std::vector<int16_t> xyz;
        for (int s = 0; s < samples; ++s, ++acc_samples) {
            const bool tilted = acc == Acc::moving && (acc_samples / k_acc_window) % 2 == 1;
            xyz.insert(xyz.end(), {int16_t(tilted ? 2040 : 0), 0, int16_t(tilted ? 0 : 2040)});
        }
        sws_detector_push_acc(det, xyz.data(), 3, samples);
    }

    SwsDetector* det = nullptr;
    std::vector<Event> events;
    int64_t points = 0;  // points fed since the last restart
    int64_t acc_samples = 0;
    bool clock_frozen = false;
    std::vector<int> fed;  // every raw sample since creation
    int64_t reset_at = 0;
};

class SwsDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now_ms = 5'000'000;
        kq_time_set_monotonic_source(fake_clock);
    }
    void TearDown() override { kq_time_set_monotonic_source(nullptr); }
};

// ---------------------------------------------------------------------------------
TEST_F(SwsDetectorTest, DefaultsAreScaledToSamplesAndCounts) {
    const AudioStiParam d = audio_sti_param_init();
    EXPECT_EQ(d.swc_up_max, 890);
    EXPECT_EQ(d.swc_down_min, -840);
    EXPECT_EQ(d.sws_t2_min, 20);
    EXPECT_EQ(d.zero_th, 0.3);
    EXPECT_EQ(d.sti_volume, -1);
    const AccWinParam a = accwin_param_init();
    EXPECT_EQ(a.sample_rate, 50);
    EXPECT_EQ(a.amp_diff, 250.0f);
    EXPECT_EQ(a.ang_diff, 0.2f);

    SwsDetector* det = sws_detector_creat(&d, &a);
    ASSERT_NE(det, nullptr);
    const AudioStiParam& p = det->inParam;
    EXPECT_EQ(p.swc_up_max, 2225);
    EXPECT_EQ(p.swc_up_min, 90);
    EXPECT_EQ(p.swc_down_max, -90);
    EXPECT_EQ(p.swc_down_min, -2100);
    EXPECT_EQ(p.sws_t1_max, 750);
    EXPECT_EQ(p.sws_t1_min, 100);
    EXPECT_EQ(p.sws_t2_max, 450);
    EXPECT_EQ(p.sws_t2_min, 10);
    EXPECT_EQ(det->inParam_bak.swc_up_max, 890);
    EXPECT_EQ(det->pointIndex, -1);
    EXPECT_EQ(det->sws_step, e_sws_step_find_max);
    EXPECT_EQ(det->close_no_sti_wdg.timeout, 3825u);
    EXPECT_TRUE(det->close_no_sti_wdg.enable);
    sws_detector_del(det);

    AudioStiParam slow = d;
    slow.stimulate_interval = 2.0;
    slow.stimulate_delay = 0.5;
    det = sws_detector_creat(&slow, nullptr);
    EXPECT_EQ(det->close_no_sti_wdg.timeout, 5250u);
    sws_detector_del(det);
}

// Several amplitudes, durations and trough positions in the packet; the expected
// points were worked out with the reference above and are checked against it too.
struct WaveCase {
    double up_amp;
    int up_len;
    double down_amp;
    int down_len;
    int shift;  // samples of silence before the wave, after the still minute
    int64_t expected;  // due point relative to the wave's first sample
};

void PrintTo(const WaveCase& w, std::ostream* os) {
    *os << "up " << w.up_amp << "x" << w.up_len << " down " << w.down_amp << "x" << w.down_len << " shift " << w.shift;
}

class SwsWaveTable : public SwsDetectorTest, public ::testing::WithParamInterface<WaveCase> {};

TEST_P(SwsWaveTable, StimulatesAtThePointTheRuleGives) {
    const WaveCase& w = GetParam();
    SwsRig rig;
    rig.still_minute();
    const int64_t start = rig.points + w.shift;
    std::vector<int> raw(static_cast<size_t>(w.shift), 0);
    const std::vector<int> wave = slow_wave(w.up_amp, w.up_len, w.down_amp, w.down_len);
    raw.insert(raw.end(), wave.begin(), wave.end());
    rig.feed(raw);

    EXPECT_EQ(rig.reference_points(), std::vector<int64_t>{start + w.expected}) << "reference";
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].point - start, w.expected);
    EXPECT_EQ(rig.events[0].count, 1);
}

INSTANTIATE_TEST_SUITE_P(Waves, SwsWaveTable,
                         ::testing::Values(WaveCase{1000, 200, 500, 200, 0, 400},
                                           WaveCase{1000, 200, 500, 200, 10, 390},
                                           WaveCase{1000, 200, 500, 200, 25, 375},
                                           WaveCase{1000, 200, 500, 200, 40, 360},
                                           WaveCase{600, 300, 800, 260, 7, 536},
                                           WaveCase{400, 150, 300, 120, 33, 227},
                                           WaveCase{1500, 500, 1200, 500, 18, 982},
                                           WaveCase{250, 260, 700, 180, 45, 405},
                                           WaveCase{1000, 400, 500, 100, 0, 500},
                                           WaveCase{1000, 400, 500, 100, 21, 529},
                                           WaveCase{1000, 400, 500, 100, 37, 513},
                                           WaveCase{800, 500, 900, 120, 12, 616},
                                           WaveCase{300, 350, 1200, 90, 3, 431},
                                           WaveCase{300, 350, 1200, 90, 29, 424},
                                           WaveCase{2000, 600, 1300, 300, 8, 892}));

}  // namespace
