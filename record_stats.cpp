#include "record_stats.h"

#include "j8_protocol.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "tz9_registry.h"

namespace {

// A run only counts for the rate when it is longer than ten minutes of packets.
constexpr int64_t k_min_run_ms = 600000;
// Id steps up to this, within this many ms, are taken at their word.
constexpr int64_t k_max_id_step = 99;
constexpr int64_t k_max_id_step_ms = 9999;
// Where the ids cannot be trusted, a silence this long says nothing about lost packets.
constexpr int64_t k_silence_ms = 299999;
// An id step agrees with the elapsed host time within this share of the step, or
// within k_agree_min_packets, whichever is larger.
constexpr double k_agree_share = 0.05;
constexpr double k_agree_min_packets = 2;

}  // namespace

double SampleRateCal::get_sample_rate() const {
    if (split_end_ms == split_start_ms) return 0;
    // In double: stamps from an application clock may lie at the ends of the 64-bit range.
    return 1000.0 * (static_cast<double>(notify_end_id) - static_cast<double>(notify_start_id)) /
           (static_cast<double>(split_end_ms) - static_cast<double>(split_start_ms));
}

RecordStats::RecordStats(int64_t ms_per_pkg, double default_sp)
    : record_split(std::make_shared<RecordSplit>()),
      lost_pkg_list(&record_split->lost_pkg),
      ms_perPkg(ms_per_pkg),
      pkg_points(static_cast<int>(static_cast<double>(ms_per_pkg) * default_sp / 1000.0)),
      default_sample_rate(default_sp) {
    new_split();
}

// An unknown recorder type has no packet duration: then no run is long enough to
// count, rather than dividing by zero.
void RecordStats::close_run(RecordSplit& split) const {
    if (ms_perPkg <= 0) return;
    const int64_t conti = split.sp_cal.notify_end_id - split.sp_cal.notify_start_id;
    if (k_min_run_ms / ms_perPkg < conti) {
        split.sp_list.emplace_back(split.sp_cal.get_sample_rate() * pkg_points, conti);
    }
}

// The packets lost in a gap of `inter` ids over `dt` ms of host time. The ids are
// exact: they count whenever the time agrees with them; the time estimate is kept for
// ids that went back, jumped absurdly or restarted.
int64_t RecordStats::lost_in_gap(int64_t inter, int64_t dt) const {
    if (inter >= 2 && inter <= k_max_id_step && dt <= k_max_id_step_ms) return inter - 1;
    if (ms_perPkg <= 0) return 0;
    const double expected = static_cast<double>(dt) / static_cast<double>(ms_perPkg);
    const double slack = std::max(k_agree_min_packets, k_agree_share * expected);
    if (inter >= 2 && std::fabs(static_cast<double>(inter) - expected) <= slack) return inter - 1;
    if (dt > k_silence_ms || dt < 0) return 0;
    return std::max<int64_t>(0, std::llround(expected) - 1);
}

void RecordStats::push_pkg(int64_t notify_id, int64_t pkg_id, int64_t ms_stamp) {
    RecordSplit& split = *record_split;
    const bool fresh = split.split_start_ms < 0;
    // The first packet of a split is compared with the last one of the previous split.
    const int64_t inter = j8_wrap_sub(pkg_id, last_pkg_id);
    if (has_last && inter == 1 && !fresh) {
        split.sp_cal.split_end_ms = ms_stamp;
        split.sp_cal.notify_end_id = notify_id;
    } else if (has_last && inter != 1) {
        if (!fresh) close_run(split);
        const int64_t dt = j8_wrap_sub(ms_stamp, last_pkg_ms_stamp);
        const int64_t lost = lost_in_gap(inter, dt);
        if (lost > 0 && pkg_lost_cb) notify_id = pkg_lost_cb(notify_id - 1, lost, dt);
        split.sp_cal = SampleRateCal(notify_id, ms_stamp);
        lost_pkg_list->push_back(PointsLost{notify_id, lost, ms_stamp});
    }
    if (fresh) {
        split.split_start_ms = ms_stamp;
        split.notify_start_id = notify_id;
        split.sp_cal = SampleRateCal(notify_id, ms_stamp);
    }
    has_last = true;
    last_pkg_ms_stamp = ms_stamp;
    last_pkg_id = pkg_id;
    last_notify_id = notify_id;
    if (j8_wrap_sub(ms_stamp, split.split_start_ms) > cal_samplerate_ms) new_split();
}

void RecordStats::new_split() {
    RecordSplit& split = *record_split;
    if (split.split_start_ms < 0) return;
    close_run(split);
    if (split.sp_list.empty()) {
        split.sample_rate = default_sample_rate;
    } else {
        double packets = 0;
        for (const auto& run : split.sp_list) packets += static_cast<double>(run.second);
        double rate = 0;
        for (const auto& run : split.sp_list) rate += static_cast<double>(run.second) * run.first / packets;
        split.sample_rate = rate;
    }
    split.split_end_ms = last_pkg_ms_stamp;
    split.notify_end_id = last_notify_id;
    {
        std::lock_guard<std::mutex> guard(lock);
        all_record_split.push_back(record_split);
    }
    record_split = std::make_shared<RecordSplit>();
    lost_pkg_list = &record_split->lost_pkg;
}

void RecordStats::end_record() { new_split(); }

std::vector<std::shared_ptr<const RecordSplit>> RecordStats::finished_splits() const {
    std::lock_guard<std::mutex> guard(lock);
    return all_record_split;
}

char* record_stats_sample_rate_json(const RecordStats& stats) {
    const auto splits = stats.finished_splits();
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    double sum = 0;
    for (const auto& s : splits) sum += s->sample_rate;
    // No finished split: the mean is not a number, written as null.
    if (splits.empty()) {
        cJSON_AddNullToObject(root, "sampleRate");
    } else {
        cJSON_AddNumberToObject(root, "sampleRate", sum / static_cast<double>(splits.size()));
    }
    cJSON* detail = cJSON_AddArrayToObject(root, "detail");
    for (const auto& s : splits) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddItemToArray(detail, o);
        cJSON_AddNumberToObject(o, "sampleRate", s->sample_rate);
        cJSON_AddNumberToObject(o, "startTimeMs", static_cast<double>(s->split_start_ms));
        cJSON_AddNumberToObject(o, "endTimeMs", static_cast<double>(s->split_end_ms));
        cJSON_AddNumberToObject(o, "startNotifyId", static_cast<double>(s->notify_start_id));
        cJSON_AddNumberToObject(o, "endNotifyId", static_cast<double>(s->notify_end_id));
    }
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

char* record_stats_pkg_lost_json(const RecordStats& stats) {
    const auto splits = stats.finished_splits();
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    // Summed as the 32-bit total the text has always carried; wraps instead of overflowing.
    uint32_t all_lost = 0;
    for (const auto& s : splits) {
        for (const auto& p : s->lost_pkg) all_lost += static_cast<uint32_t>(p.lost_count);
    }
    cJSON_AddNumberToObject(root, "allLost", static_cast<double>(static_cast<int32_t>(all_lost)));
    cJSON* detail = cJSON_AddArrayToObject(root, "detail");
    for (const auto& s : splits) {
        for (const auto& p : s->lost_pkg) {
            cJSON* o = cJSON_CreateObject();
            cJSON_AddItemToArray(detail, o);
            cJSON_AddNumberToObject(o, "notifyId", static_cast<double>(p.notify_id));
            cJSON_AddNumberToObject(o, "lostCount", static_cast<double>(p.lost_count));
            cJSON_AddNumberToObject(o, "TimeStampMs", static_cast<double>(p.time_stamp));
        }
    }
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

namespace {

// One gap of the self-check's stream: the packet after it and what must be counted.
struct DrawnGap {
    int64_t notify_id;  // of the packet after the gap, once the ids are shifted
    int64_t lost;
    int64_t ms;         // host ms of the packet after the gap
};

}  // namespace

bool unit_record_stats() {
    const int64_t ms_per_pkg = 20 * std::uniform_int_distribution<int64_t>(1, 5)(mt);
    const double rate = std::uniform_int_distribution<int>(0, 1)(mt) == 0 ? 500.0 : 1000.0;
    RecordStats stats(ms_per_pkg, rate);
    std::vector<DrawnGap> calls;
    int64_t notify_id = 0;
    // Like the connection's adapter: the ids after a gap move on by the lost packets.
    stats.pkg_lost_cb = [&](int64_t last_notify_id, int64_t lost, int64_t ms_lost) {
        calls.push_back({last_notify_id, lost, ms_lost});
        notify_id = last_notify_id + 1 + lost;
        return notify_id;
    };
    std::vector<DrawnGap> gaps;
    std::vector<DrawnGap> expected_calls;
    int64_t pkg_id = 1 + std::uniform_int_distribution<int64_t>(0, 1000000)(mt);
    int64_t ms = std::uniform_int_distribution<int64_t>(0, 1000000)(mt);
    auto push = [&](int64_t step, int64_t dt) {
        pkg_id += step;
        ms += dt;
        ++notify_id;
        stats.push_pkg(notify_id, pkg_id, ms);
    };
    // Short runs, each ended by a gap of 2 to 99 ids that agrees with the host time.
    push(0, 0);
    const int gap_count = std::uniform_int_distribution<int>(10, 40)(mt);
    for (int g = 0; g < gap_count; ++g) {
        const int run = std::uniform_int_distribution<int>(0, 100)(mt);
        for (int k = 0; k < run; ++k) push(1, ms_per_pkg);
        const int64_t step = std::uniform_int_distribution<int64_t>(2, 99)(mt);
        expected_calls.push_back({notify_id, step - 1, step * ms_per_pkg});
        push(step, step * ms_per_pkg);
        gaps.push_back({notify_id, step - 1, ms});
    }
    // Then more than ten minutes of packets without a gap, the recorder's clock up to 2%
    // off the host's: the split's rate is measured from this run alone.
    const double period = static_cast<double>(ms_per_pkg) * std::uniform_real_distribution<double>(0.98, 1.02)(mt);
    const int64_t run = 600000 / ms_per_pkg + std::uniform_int_distribution<int64_t>(2, 1000)(mt);
    const int64_t run_start = ms;
    for (int64_t k = 1; k <= run; ++k) {
        const int64_t at = run_start + std::llround(static_cast<double>(k) * period);
        push(1, at - ms);
    }
    stats.end_record();

    const auto splits = stats.finished_splits();
    if (splits.size() != 1) return false;
    const RecordSplit& split = *splits[0];
    if (calls.size() != expected_calls.size() || split.lost_pkg.size() != gaps.size()) return false;
    for (size_t i = 0; i < calls.size(); ++i) {
        const DrawnGap& c = calls[i];
        const DrawnGap& e = expected_calls[i];
        if (c.notify_id != e.notify_id || c.lost != e.lost || c.ms != e.ms) return false;
    }
    size_t i = 0;
    for (const PointsLost& p : split.lost_pkg) {
        const DrawnGap& g = gaps[i++];
        if (p.notify_id != g.notify_id || p.lost_count != g.lost || p.time_stamp != g.ms) return false;
    }
    const double points = std::floor(static_cast<double>(ms_per_pkg) * rate / 1000.0);
    const double true_rate = 1000.0 / period * points;
    return split.notify_end_id == notify_id && split.split_end_ms == ms &&
           std::fabs(split.sample_rate - true_rate) <= true_rate * 1e-4;
}
