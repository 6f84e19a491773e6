#include "sws_detector/sws_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kq_log.h"
#include "kq_os/kq_time.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/sws_signal.h"

namespace {

using tz9test::append_half_sine;
using tz9test::append_level;
using tz9test::filter_chain;
using tz9test::slow_wave;
using tz9test::to_offset_binary;

// The monotonic clock of the running test (milliseconds).
tz9test::FakeClock* g_clock = nullptr;
int64_t now_ms() { return g_clock->now_us() / 1000; }
void set_now_ms(int64_t ms) { g_clock->set_us(ms * 1000); }
void advance_ms(int64_t ms) { g_clock->advance_ms(ms); }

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
    double t1_max = 750, t1_min = 100, t2_max = 450, t2_min = 10;
    double rise_limit = 27;  // highest value allowed between zero crossing and trough
    int peak_renew = 75;     // after this many samples an equal or lower peak replaces the old one
    double sti_pos = 0.5;
    int packet = k_packet;

    // The rule for parameters in their given units (amplitude unit 0.4 count, ms at 2 ms
    // a sample), fed in packets of `packet_size` samples.
    static RuleReference of(const AudioStiParam& p, int packet_size) {
        RuleReference r;
        r.up_max = p.swc_up_max / 0.4;
        r.up_min = p.swc_up_min / 0.4;
        r.down_max = p.swc_down_max / 0.4;
        r.down_min = p.swc_down_min / 0.4;
        r.t1_max = p.sws_t1_max / 2;
        r.t1_min = p.sws_t1_min / 2;
        r.t2_max = p.sws_t2_max / 2;
        r.t2_min = p.sws_t2_min / 2;
        r.rise_limit = std::round(r.up_min * p.zero_th);
        r.sti_pos = p.sti_pos;
        r.packet = packet_size;
        return r;
    }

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
                previous_threshold = 0;
                phase = rising;
            }
            if (phase != rising) continue;

            const int64_t since_trough = idx - m + 1;
            const int64_t point = idx + 1;
            const double delay_ms = sti_pos * 2.0 * static_cast<double>(m - p + 1);
            const double latency_ms = 2.0 * static_cast<double>(packet - 1 - point % packet) + 65.0;
            // A target at or before the trough: the trough itself is the threshold.
            const double threshold =
                delay_ms > 0 ? trough + (delay_ms - latency_ms) / delay_ms * (sti_pos * (peak + trough) - trough)
                             : trough;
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

    explicit SwsRig(const std::string& log_path = "", const AudioStiParam& param = audio_sti_param_init(),
                    int packet_size = k_packet)
        : packet(packet_size), rule(RuleReference::of(param, packet_size)) {
        det = sws_detector_creat(&param, nullptr);
        sws_detector_setSimulateFun(det, [this](bool on, int count) {
            EXPECT_TRUE(on);
            events.push_back({det->pointIndex, count, now_ms()});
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

    // Whole packets; the signal is padded with silence to the next packet boundary. The
    // accelerometer and the clock keep pace with the samples (50 Hz, 2 ms a sample).
    void feed(std::vector<int> raw, Acc acc = Acc::still, int stage = 0, int volume = 0) {
        raw.resize((raw.size() + packet - 1) / packet * packet, 0);
        fed.insert(fed.end(), raw.begin(), raw.end());
        const std::vector<uint16_t> eeg = to_offset_binary(raw);
        for (size_t off = 0; off < eeg.size(); off += static_cast<size_t>(packet)) {
            sws_detector_process(det, eeg.data() + off, packet, stage, volume);
            points += packet;
            const int64_t acc_due = points * k_acc_per_packet / k_packet - acc_samples;
            if (acc == Acc::none) acc_samples += acc_due;
            push_acc(acc, static_cast<int>(acc_due));
            if (!clock_frozen) advance_ms(packet * k_ms_per_packet / k_packet);
        }
    }
    // The same signal with the clock standing at `at_ms` throughout.
    void feed_at(int64_t at_ms, const std::vector<int>& raw, int stage = 0) {
        set_now_ms(at_ms);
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
        for (int64_t point : rule.due_points(filter_chain(fed))) {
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

    const int packet;  // EEG samples per packet
    const RuleReference rule;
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
    void SetUp() override { g_clock = &clock_; }
    void TearDown() override { g_clock = nullptr; }

    tz9test::FakeClock clock_{5'000'000'000};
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

    // Periods outside the 32-bit millisecond range are clamped, not undefined.
    for (const auto& [interval, timeout] : {std::pair<double, uint32_t>{-10.0, 0u}, {1e12, UINT32_MAX}, {NAN, 0u}}) {
        AudioStiParam odd = d;
        odd.stimulate_interval = interval;
        det = sws_detector_creat(&odd, nullptr);
        EXPECT_EQ(det->close_no_sti_wdg.timeout, timeout) << interval;
        sws_detector_del(det);
    }
    // Null parameters take the defaults.
    det = sws_detector_creat(nullptr, nullptr);
    EXPECT_EQ(det->inParam.swc_up_max, 2225);
    EXPECT_EQ(det->acc_param->sample_rate, 50);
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

// A short wave: the phase delay (peak-to-trough samples x 2 ms x 0.5) is shorter than
// the rest of the packet plus 65 ms, so the stimulation falls due as soon as the dead
// time after the trough is over: 11 samples after the trough is judged.
TEST_F(SwsDetectorTest, ShortWaveFallsDueRightAfterTheDeadTime) {
    const std::vector<int> wave = slow_wave(300, 110, 300, 100);
    const std::vector<int> y = filter_chain(wave);
    const auto max_it = std::max_element(y.begin(), y.end());
    const auto min_it = std::min_element(y.begin(), y.end());
    // The peak is judged on the last sample of its plateau, the trough on the first.
    const int64_t peak = std::find_if(max_it, y.end(), [&](int v) { return v != *max_it; }) - y.begin() - 1;
    const int64_t trough = min_it - y.begin();
    const int64_t t1 = trough - peak + 1;
    ASSERT_GT(t1, 100);
    ASSERT_LE(t1, 120);

    for (int in_packet : {0, 5, 20}) {
        // 2 x (49 - in_packet) + 65 ms left is more than t1 ms of delay.
        ASSERT_LT(static_cast<double>(t1), 2.0 * (k_packet - 1 - in_packet) + 65);
        SwsRig rig;
        rig.still_minute();
        const int64_t due_rel = trough + 11;
        const int shift = static_cast<int>(((in_packet - (rig.points + due_rel)) % k_packet + k_packet) % k_packet);
        std::vector<int> raw(static_cast<size_t>(shift), 0);
        raw.insert(raw.end(), wave.begin(), wave.end());
        rig.feed(raw);
        const int64_t expected = rig.points - static_cast<int64_t>(raw.size() + k_packet - 1) / k_packet * k_packet +
                                 shift + due_rel;
        ASSERT_EQ(expected % k_packet, in_packet);
        EXPECT_EQ(rig.event_points(), std::vector<int64_t>{expected}) << "in packet " << in_packet;
        EXPECT_EQ(rig.reference_points(), std::vector<int64_t>{expected});
    }
}

// ---------------------------------------------------------------------------------
// Parameters other than the defaults and packets of other sizes: the remaining time of
// a packet counts in its own size, and every parameter is scaled to samples and counts.
struct ParamCase {
    const char* name;
    int packet;
    std::function<void(AudioStiParam&)> tweak;
    std::vector<int> wave;
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class SwsParamTable : public SwsDetectorTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(SwsParamTable, StimulatesWhereTheRuleSays) {
    const ParamCase& c = GetParam();
    AudioStiParam param = audio_sti_param_init();
    c.tweak(param);
    for (int shift : {0, 7, 19}) {
        SwsRig rig("", param, c.packet);
        rig.still_minute();
        std::vector<int> raw(static_cast<size_t>(shift), 0);
        raw.insert(raw.end(), c.wave.begin(), c.wave.end());
        rig.feed(raw);
        const std::vector<int64_t> due = rig.reference_points();
        ASSERT_EQ(due.size(), 1u) << "shift " << shift;
        EXPECT_EQ(rig.event_points(), due) << "shift " << shift;
    }
}

void defaults(AudioStiParam&) {}

INSTANTIATE_TEST_SUITE_P(
    Params, SwsParamTable,
    ::testing::Values(
        ParamCase{"packet of 1", 1, defaults, slow_wave(1000, 200, 500, 200)},
        ParamCase{"packet of 5", 5, defaults, slow_wave(1000, 200, 500, 200)},
        ParamCase{"packet of 13", 13, defaults, slow_wave(600, 300, 800, 260)},
        ParamCase{"packet of 25", 25, defaults, slow_wave(1000, 400, 500, 100)},
        ParamCase{"packet of 100", 100, defaults, slow_wave(1500, 500, 1200, 500)},
        ParamCase{"target phase 0.25", 20, [](AudioStiParam& p) { p.sti_pos = 0.25; },
                  slow_wave(1500, 500, 1200, 500)},
        ParamCase{"target phase 0.8", 10, [](AudioStiParam& p) { p.sti_pos = 0.8; },
                  slow_wave(1500, 500, 1200, 500)},
        ParamCase{"target at the trough", 50, [](AudioStiParam& p) { p.sti_pos = 0; },
                  slow_wave(1000, 200, 500, 200)},
        ParamCase{"target at the trough, packet of 7", 7, [](AudioStiParam& p) { p.sti_pos = 0; },
                  slow_wave(600, 300, 800, 260)},
        ParamCase{"longer dead time", 25, [](AudioStiParam& p) { p.sws_t2_min = 150; },
                  slow_wave(1000, 200, 500, 200)},
        ParamCase{"lower amplitude bounds", 20,
                  [](AudioStiParam& p) {
                      p.swc_up_min = 12;
                      p.swc_down_max = -12;
                      p.zero_th = 0.5;
                  },
                  slow_wave(70, 250, 60, 250)},
        ParamCase{"shorter wave times", 40,
                  [](AudioStiParam& p) {
                      p.sws_t1_min = 101;
                      p.sws_t1_max = 701;
                      p.sws_t2_max = 301;
                  },
                  slow_wave(800, 150, 600, 150)}));

// A target phase at the trough itself is due as soon as the dead time after the trough is
// over, whatever the packet size: the judged sample is the trough plus the dead time.
TEST_F(SwsDetectorTest, TargetAtTheTroughFallsDueRightAfterTheDeadTime) {
    const std::vector<int> wave = slow_wave(1000, 200, 500, 200);
    const std::vector<int> y = filter_chain(wave);
    const int64_t trough = std::min_element(y.begin(), y.end()) - y.begin();
    for (double dead_ms : {20.0, 61.0}) {
        for (int packet : {50, 8, 1}) {
            SCOPED_TRACE("dead time " + std::to_string(dead_ms) + " ms, packet " + std::to_string(packet));
            AudioStiParam param = audio_sti_param_init();
            param.sti_pos = 0;
            param.sws_t2_min = dead_ms;
            SwsRig rig("", param, packet);
            rig.still_minute();
            const int64_t start = rig.points;
            rig.feed(wave);
            const int64_t judged = trough + static_cast<int64_t>(dead_ms / 2);
            EXPECT_EQ(rig.event_points(), std::vector<int64_t>{start + judged + 1});
        }
    }
}

// ---------------------------------------------------------------------------------
// Bounds of the wave, each just inside and just outside. The shape's parameter is
// searched so that the filtered signal hits the bound exactly.
struct BoundCase {
    const char* name;
    std::function<std::vector<int>(double)> shape;
    std::function<int(const std::vector<int>&)> measure;  // on the filtered shape
    double lo, hi, step;
    int inside, outside;
};

std::optional<double> find_parameter(const BoundCase& b, int target) {
    for (double a = b.lo; a <= b.hi; a += b.step) {
        if (b.measure(filter_chain(b.shape(a))) == target) return a;
    }
    return std::nullopt;
}

int highest(const std::vector<int>& y) { return *std::max_element(y.begin(), y.end()); }
int lowest(const std::vector<int>& y) { return *std::min_element(y.begin(), y.end()); }

// Zero-crossing limit: a small bump between the zero crossing and the trough.
std::vector<int> bump_wave(double bump) {
    std::vector<int> raw;
    append_half_sine(raw, 800, 200);
    append_level(raw, 0, 30);
    append_half_sine(raw, bump, 40);
    append_half_sine(raw, -500, 200);
    append_level(raw, 0, 600);
    return raw;
}

// Peak-to-trough time: a quiet gap between the two halves of the wave.
std::vector<int> gapped_wave(double gap) {
    std::vector<int> raw;
    append_half_sine(raw, 800, 200);
    append_level(raw, 0, static_cast<int>(gap));
    append_half_sine(raw, -500, 200);
    append_level(raw, 0, 600);
    return raw;
}

int peak_to_trough(const std::vector<int>& y) {
    const auto max_it = std::max_element(y.begin(), y.end());
    const int64_t peak = std::find_if(max_it, y.end(), [&](int v) { return v != *max_it; }) - y.begin() - 1;
    return static_cast<int>(std::min_element(y.begin(), y.end()) - y.begin() - peak + 1);
}

int bump_height(const std::vector<int>& y) {
    // Between the end of the positive half (sample 200 + filter delay) and the trough.
    return *std::max_element(y.begin() + 240, y.begin() + 300);
}

void PrintTo(const BoundCase& b, std::ostream* os) { *os << b.name; }

class SwsBoundTable : public SwsDetectorTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(SwsBoundTable, InsideStimulatesOutsideDoesNot) {
    const BoundCase& b = GetParam();
    for (int target : {b.inside, b.outside}) {
        const std::optional<double> param = find_parameter(b, target);
        ASSERT_TRUE(param.has_value()) << "no shape reaches " << target;
        SwsRig rig;
        rig.still_minute();
        const int64_t start = rig.points;
        rig.feed(b.shape(*param));
        const std::vector<int64_t> expected = rig.reference_points();
        EXPECT_EQ(rig.event_points(), expected) << "target " << target;
        if (target == b.inside) {
            ASSERT_EQ(expected.size(), 1u) << "the reference sees no wave at " << target;
            EXPECT_GT(expected[0], start);
        } else {
            EXPECT_TRUE(expected.empty()) << "the reference sees a wave at " << target;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SwsBoundTable,
    ::testing::Values(
        BoundCase{"highest peak", [](double a) { return slow_wave(a, 200, 700, 200); }, highest, 2000, 2600, 0.25,
                  2225, 2226},
        BoundCase{"lowest peak", [](double a) { return slow_wave(a, 300, 500, 200); }, highest, 70, 130, 0.25, 91,
                  90},
        BoundCase{"shallowest trough", [](double a) { return slow_wave(150, 300, a, 200); }, lowest, 40, 120, 0.25,
                  -91, -90},
        BoundCase{"deepest trough", [](double a) { return slow_wave(1000, 300, a, 200); }, lowest, 1700, 2300, 0.25,
                  -2100, -2101},
        BoundCase{"rise while seeking the trough", bump_wave, bump_height, 0, 200, 0.25, 27, 28},
        BoundCase{"peak to trough", gapped_wave, peak_to_trough, 300, 700, 1, 750, 751}));

// ---------------------------------------------------------------------------------
// Gates: stillness, refractory period, stage.
std::vector<int> standard_wave() { return slow_wave(1000, 200, 500, 200); }

void push_still_windows(SwsDetector* det, int windows, int16_t x = 0, int16_t y = 0, int16_t z = 2040) {
    std::vector<int16_t> xyz;
    for (int s = 0; s < windows * k_acc_window; ++s) xyz.insert(xyz.end(), {x, y, z});
    sws_detector_push_acc(det, xyz.data(), 3, windows * k_acc_window);
}

class SwsStillness : public SwsDetectorTest, public ::testing::WithParamInterface<int> {};

TEST_P(SwsStillness, StimulatesOnlyAfter120StillWindows) {
    const int still = GetParam();
    SwsRig rig;
    // The first window after a reset is compared with the zeroed vector: it never counts.
    push_still_windows(rig.det, still + 1);
    ASSERT_EQ(rig.det->acc_win.acc_static_point, still);
    advance_ms(60'000);
    rig.feed(standard_wave(), Acc::none);
    ASSERT_EQ(rig.reference_points().size(), 1u);
    EXPECT_EQ(rig.events.size(), still >= 120 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Windows, SwsStillness, ::testing::Values(119, 120));

TEST_F(SwsDetectorTest, OneMovedWindowRestartsTheStillMinute) {
    SwsRig rig;
    push_still_windows(rig.det, 200);
    EXPECT_EQ(rig.det->acc_win.acc_static_point, 199);
    push_still_windows(rig.det, 1, 0, 2040, 0);  // turned on its side
    EXPECT_EQ(rig.det->acc_win.acc_static_point, 0);
    push_still_windows(rig.det, 1, 0, 0, 2300);  // magnitude changes by 260 of at most 250
    EXPECT_EQ(rig.det->acc_win.acc_static_point, 0);
    push_still_windows(rig.det, 1, 0, 0, 2100);  // changes by 200: still
    EXPECT_EQ(rig.det->acc_win.acc_static_point, 1);
    advance_ms(60'000);
    rig.feed(standard_wave(), Acc::none);
    EXPECT_TRUE(rig.events.empty());
}

class SwsRefractory : public SwsDetectorTest, public ::testing::WithParamInterface<int> {};

TEST_P(SwsRefractory, SecondWaveNeedsMoreThan3825Ms) {
    const int after_ms = GetParam();
    SwsRig rig;
    rig.still_minute();
    rig.feed(standard_wave());
    ASSERT_EQ(rig.events.size(), 1u);
    const int64_t first_ms = rig.events[0].at_ms;

    rig.feed_at(first_ms + after_ms, standard_wave());
    const std::vector<int64_t> due = rig.reference_points();
    ASSERT_EQ(due.size(), 2u);
    if (after_ms > 3825) {
        EXPECT_EQ(rig.event_points(), due);
        return;
    }
    EXPECT_EQ(rig.event_points(), std::vector<int64_t>{due[0]});
    // The dropped stimulation left no trace: it did not extend the refractory period.
    rig.feed_at(first_ms + 3826, standard_wave());
    ASSERT_EQ(rig.reference_points().size(), 3u);
    EXPECT_EQ(rig.event_points(), (std::vector<int64_t>{due[0], rig.reference_points()[2]}));
}

INSTANTIATE_TEST_SUITE_P(Ms, SwsRefractory, ::testing::Values(3000, 3825, 3826));

// A blocked stimulation (stage not 0, or a moving wearer) is not carried out but still
// starts a new refractory period.
TEST_F(SwsDetectorTest, BlockedStimulationRestartsTheRefractoryPeriod) {
    for (bool by_stage : {true, false}) {
        SCOPED_TRACE(by_stage ? "stage" : "movement");
        SwsRig rig;
        int64_t blocked_ms = 0;
        if (by_stage) {
            rig.still_minute();
            blocked_ms = now_ms() + 10'000;
            rig.feed_at(blocked_ms, standard_wave(), 1);
        } else {
            rig.silence(k_still_lead_packets, Acc::moving);
            blocked_ms = now_ms() + 10'000;
            set_now_ms(blocked_ms);
            rig.clock_frozen = true;
            rig.feed(standard_wave(), Acc::moving);
            rig.still_minute();  // the clock stands still meanwhile
            rig.clock_frozen = false;
        }
        ASSERT_EQ(rig.reference_points().size(), 1u);
        EXPECT_TRUE(rig.events.empty());

        rig.feed_at(blocked_ms + 3825, standard_wave());
        EXPECT_TRUE(rig.events.empty());
        rig.feed_at(blocked_ms + 3826, standard_wave());
        ASSERT_EQ(rig.reference_points().size(), 3u);
        EXPECT_EQ(rig.event_points(), std::vector<int64_t>{rig.reference_points()[2]});
    }
}

TEST_F(SwsDetectorTest, ResetAsksForTheStillMinuteAgain) {
    SwsRig rig;
    rig.still_minute();
    rig.feed(standard_wave());
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].count, 1);

    rig.restart();
    EXPECT_EQ(rig.det->pointIndex, -1);
    EXPECT_EQ(rig.det->acc_win.acc_static_point, 0);
    advance_ms(10'000);
    rig.silence(20);
    rig.feed(standard_wave());  // still data, but less than a minute of it
    ASSERT_EQ(rig.reference_points().size(), 1u);
    EXPECT_EQ(rig.events.size(), 1u);

    rig.still_minute();
    rig.feed(standard_wave());
    const std::vector<int64_t> due = rig.reference_points();
    ASSERT_EQ(due.size(), 2u);
    ASSERT_EQ(rig.events.size(), 2u);
    // Points and the stimulation count start again from the reset.
    EXPECT_EQ(rig.events[1].point, due[1]);
    EXPECT_EQ(rig.events[1].count, 1);
}

// ---------------------------------------------------------------------------------
// Accelerometer windows.

// In single precision the azimuth ratio of a nearly vertical vector can land just
// outside [-1, 1]; unclamped, acos gives NaN and the wearer looks as if moving.
float unclamped_azimuth_ratio(float x, float y, float z) {
    const float r = std::sqrt(x * x + y * y + z * z);
    const float c = std::acos(z / r);
    return x / (std::sin(c) * r);
}

TEST_F(SwsDetectorTest, NearlyVerticalStillWearerCountsAsStill) {
    std::vector<std::pair<int16_t, int16_t>> faulty;
    for (int16_t x = 1; x <= 40; ++x) {
        for (int16_t z = 1990; z <= 2090; ++z) {
            if (std::fabs(unclamped_azimuth_ratio(x, 0, z)) > 1.0f) faulty.push_back({x, z});
            const AccRes res = get_acc_res(x, 0, z);
            ASSERT_TRUE(std::isfinite(res.c) && std::isfinite(res.f)) << x << ", " << z;
        }
    }
    // The grid must hold the fault, or this test proves nothing on this platform.
    ASSERT_FALSE(faulty.empty());

    std::vector<std::pair<int16_t, int16_t>> vectors = {{5, 2040}, faulty.front(), faulty.back()};
    for (const auto& v : vectors) {
        SCOPED_TRACE(std::to_string(v.first) + ", 0, " + std::to_string(v.second));
        SwsRig rig;
        push_still_windows(rig.det, 121, v.first, 0, v.second);
        EXPECT_EQ(rig.det->acc_win.acc_static_point, 120);
        advance_ms(60'000);
        rig.feed(standard_wave(), Acc::none);
        EXPECT_EQ(rig.events.size(), 1u);
    }
}

TEST(SwsAccRes, DirectionOfSpecialVectors) {
    const AccRes zero = get_acc_res(0, 0, 0);
    EXPECT_EQ(zero.r, 0.0f);
    EXPECT_EQ(zero.c, 0.0f);
    EXPECT_EQ(zero.f, 0.0f);
    const AccRes up = get_acc_res(0, 0, 1000);
    EXPECT_EQ(up.r, 1000.0f);
    EXPECT_EQ(up.c, 0.0f);
    EXPECT_EQ(up.f, 0.0f);
    EXPECT_EQ(get_acc_res(0, 5, 0).f, 1.5707964f);
    EXPECT_EQ(get_acc_res(0, -5, 0).f, -1.5707964f);
    const AccRes back = get_acc_res(-3, 0, 0);
    EXPECT_FLOAT_EQ(back.c, 1.5707964f);
    EXPECT_FLOAT_EQ(back.f, 3.1415927f);
    const AccRes down = get_acc_res(0, 0, -1000);
    EXPECT_FLOAT_EQ(down.c, 3.1415927f);
}

TEST_F(SwsDetectorTest, AccelerometerNeedsThreeChannelsAndHonoursTheStride) {
    tz9test::LogCapture log;
    SwsRig rig;
    const int16_t few[2 * 25] = {};
    sws_detector_push_acc(rig.det, few, 2, 25);
    EXPECT_EQ(rig.det->acc_win.acc_points_count, 0);
    EXPECT_EQ(rig.det->acc_win.sum_count, 0);
    EXPECT_TRUE(log.contains("sws_detector_push_acc: file:"));

    // Four values per sample: the fourth is skipped, not read as the next x.
    std::vector<int16_t> wide;
    for (int s = 0; s < 25; ++s) wide.insert(wide.end(), {int16_t(s), -7, 1000, 30000});
    sws_detector_push_acc(rig.det, wide.data(), 4, 25);
    EXPECT_EQ(rig.det->acc_win.acc_points_count, 26);  // 25 samples and one window
    EXPECT_EQ(rig.det->acc_win.last_acc.x, 12.0f);       // 300 / 25
    EXPECT_EQ(rig.det->acc_win.last_acc.y, -7.0f);
    EXPECT_EQ(rig.det->acc_win.last_acc.z, 1000.0f);
}

TEST_F(SwsDetectorTest, WindowMeansTruncateTowardZeroAndShortRatesUseOneSample) {
    AccWinParam fast = accwin_param_init();
    fast.sample_rate = 1;  // half of it is 0: a window of one sample
    SwsDetector* det = sws_detector_creat(nullptr, &fast);
    const int16_t sample[3] = {-5, 7, 100};
    sws_detector_push_acc(det, sample, 3, 1);
    EXPECT_EQ(det->acc_win.last_acc.x, -5.0f);
    sws_detector_del(det);

    SwsRig rig;
    std::vector<int16_t> xyz;
    for (int s = 0; s < 25; ++s) xyz.insert(xyz.end(), {int16_t(s < 13 ? -1 : 0), int16_t(s < 24 ? 1 : 0), 100});
    sws_detector_push_acc(rig.det, xyz.data(), 3, 25);
    EXPECT_EQ(rig.det->acc_win.last_acc.x, 0.0f);  // -13 / 25
    EXPECT_EQ(rig.det->acc_win.last_acc.y, 0.0f);  // 24 / 25
}

// ---------------------------------------------------------------------------------
// Stimulation log.

class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("tz9_sws_" + std::string(info->name()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    bool empty() const { return std::filesystem::is_empty(path_); }

private:
    std::filesystem::path path_;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path);  // text mode: the log is a text file on every platform
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string local_time_text(int64_t stamp_s) {
    struct tm local = kq_get_tm(stamp_s, 8);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &local);
    return text;
}

const char* const k_header_body =
    "swc_up_max: 890.000000\n"
    "swc_up_min: 36.000000\n"
    "swc_down_max: -36.000000\n"
    "swc_down_min: -840.000000\n"
    "sws_t1_max: 1500.000000\n"
    "sws_t1_min: 200.000000\n"
    "sws_t2_max: 900.000000\n"
    "sws_t2_min: 20.000000\n"
    "zero_th: 0.300000\n"
    "sti_pos: 0.500000\n"
    "stimulate_interval: 1.075000\n"
    "sti_volume:0\n";

TEST_F(SwsDetectorTest, WithoutAPathNoLogIsWritten) {
    TempDir dir;
    tz9test::LogCapture log;
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.file(""));
    {
        SwsRig rig;
        rig.still_minute();
        rig.feed(standard_wave());
        EXPECT_EQ(rig.events.size(), 1u);
    }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(dir.empty());
    const std::vector<std::string> lines = log.lines();
    const std::regex not_created(R"(\(\d+\) sws_detector_start: not creat sti log\n)");
    const std::regex found(R"(\(\d+\) sws_detector_process: sw find\n)");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, not_created); }), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, found); }), 1);
    EXPECT_EQ(log.count("sti log close"), 0);
}

TEST_F(SwsDetectorTest, LogRecordsHeaderDecisionsAndVolume) {
    TempDir dir;
    const std::string path = dir.file("sti.log");
    tz9test::LogCapture log;
    const int64_t before_s = get_cur_time_ms_stamp() / 1000;
    SwsRig rig(path);
    const int64_t after_s = get_cur_time_ms_stamp() / 1000;
    rig.still_minute();
    const int64_t blocked_ms = now_ms();
    rig.feed_at(blocked_ms, standard_wave(), 2);  // blocked by the stage
    rig.feed_at(blocked_ms + 3826, standard_wave());
    rig.feed(std::vector<int>(k_packet, 0), Acc::still, 0, 7);
    rig.feed(std::vector<int>(k_packet, 0), Acc::still, 0, 7);  // unchanged: no line
    const int64_t volume_point = rig.points - k_packet - 1;
    const std::vector<int64_t> due = rig.reference_points();
    ASSERT_EQ(due.size(), 2u);
    ASSERT_EQ(rig.event_points(), std::vector<int64_t>{due[1]});
    rig.restart();  // closes the log

    const std::string text = read_text(path);
    const std::string expected_rest = std::string(k_header_body) + "NoSti,Stage:2,point count: " +
                                      std::to_string(due[0]) + "\npoint count: " + std::to_string(due[1]) +
                                      "\t\tstim count: (0)1\nStiVolume:7,point count: " +
                                      std::to_string(volume_point) + "\n";
    const size_t first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    const std::string first = text.substr(0, first_end);
    EXPECT_EQ(text.substr(first_end + 1), expected_rest);
    bool time_matches = false;
    for (int64_t s = before_s; s <= after_s; ++s) {
        time_matches |= first == "----------" + local_time_text(s) + " DSP Version: 24032900,-----------";
    }
    EXPECT_TRUE(time_matches) << first;

    const std::vector<std::string> lines = log.lines();
    const std::string header_line = first + "\n" + k_header_body + "\n";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return std::regex_match(l, std::regex(R"(\(\d+\) sws_detector_start: [^]*)")) &&
                                       l.substr(l.find(": ") + 2) == header_line;
                            }),
              1);
    EXPECT_EQ(log.count("not creat sti log"), 1);  // the restart gave no path
    const std::regex closed(R"(\(\d+\) sws_detector_reset: sti log close\n)");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, closed); }), 1);
}

TEST_F(SwsDetectorTest, ReleaseClosesTheLogAndUnopenablePathsAreReported) {
    TempDir dir;
    const std::string path = dir.file("sti.log");
    tz9test::LogCapture log;
    {
        SwsRig rig(path);
        rig.feed(std::vector<int>(k_packet, 0), Acc::still, 0, 3);
    }
    EXPECT_EQ(log.count("sws_detector_del: sti log close"), 1);
    const std::string text = read_text(path);
    EXPECT_NE(text.find("sti_volume:0\nStiVolume:3,point count: 49\n"), std::string::npos) << text;

    log.clear();
    SwsRig rig(dir.file("missing/sti.log"));
    EXPECT_EQ(rig.det->sti_log_file, nullptr);
    EXPECT_EQ(log.count("sws_detector_start: not creat sti log"), 1);
    rig.still_minute();
    rig.feed(standard_wave());
    EXPECT_EQ(rig.events.size(), 1u);
}

}  // namespace
