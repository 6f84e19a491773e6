// Statistics of one record: gaps in the recorder's packet ids (reported through a
// packet-lost callback that may shift the notification ids), the real sample rate over
// long gap-free runs, and one-hour splits of host time.
//
// push_pkg, new_split and end_record run on the connection's I/O thread. Readers on
// other threads only see finished splits: they copy the list under the object's lock,
// and a split never changes once it is in the list.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct PointsLost {
    int64_t notify_id;   // notification id of the packet after the gap
    int64_t lost_count;  // may be 0
    int64_t time_stamp;  // host ms of the packet after the gap
};

// One gap-free run of packets.
struct SampleRateCal {
    SampleRateCal() = default;
    SampleRateCal(int64_t notify_id, int64_t ms)
        : split_start_ms(ms), split_end_ms(ms), notify_start_id(notify_id), notify_end_id(notify_id) {}
    // Packets per second over the run; 0 for a run of one instant.
    double get_sample_rate() const;

    int64_t split_start_ms = 0;
    int64_t split_end_ms = 0;
    int64_t notify_start_id = 0;
    int64_t notify_end_id = 0;
};

struct RecordSplit {
    int64_t split_start_ms = -1;  // -1 until its first packet
    int64_t split_end_ms = 0;
    int64_t notify_start_id = 0;
    int64_t notify_end_id = 0;
    double sample_rate = 0;  // set when the split is closed
    SampleRateCal sp_cal;    // the current run
    std::list<PointsLost> lost_pkg;
    std::list<std::pair<double, int64_t>> sp_list;  // (samples per second, packets) of the long runs
};

class RecordStats {
public:
    // (last notify id, packets lost, ms lost) -> the notify id to use for the packet after the gap.
    using PkgLostCb = std::function<int64_t(int64_t, int64_t, int64_t)>;

    RecordStats(int64_t ms_per_pkg, double default_sp);

    void push_pkg(int64_t notify_id, int64_t pkg_id, int64_t ms_stamp);
    void new_split();
    void end_record();

    // Copy of the finished splits, oldest first.
    std::vector<std::shared_ptr<const RecordSplit>> finished_splits() const;

    const int cal_samplerate_ms = 3600000;
    PkgLostCb pkg_lost_cb;

private:
    void close_run(RecordSplit& split) const;
    int64_t lost_in_gap(int64_t inter, int64_t dt) const;

    std::shared_ptr<RecordSplit> record_split;
    std::vector<std::shared_ptr<const RecordSplit>> all_record_split;
    std::list<PointsLost>* lost_pkg_list;
    int64_t last_pkg_ms_stamp = 0;
    int64_t last_notify_id = 0;
    int64_t last_pkg_id = 0;
    bool has_last = false;  // a packet of this record was pushed
    int64_t ms_perPkg;
    int pkg_points;
    double default_sample_rate;
    mutable std::mutex lock;  // guards all_record_split; held only to append or copy
};

// The two statistics texts, printed formatted; the caller frees them with cJSON_free.
// Null when the JSON library cannot allocate them.
char* record_stats_sample_rate_json(const RecordStats& stats);
char* record_stats_pkg_lost_json(const RecordStats& stats);

// Self-check of the statistics record: feeds one record a stream of packets with gaps and
// a long run at a skewed rate, all drawn from the registry's generator `mt`, and checks
// every lost count, every packet-lost call, the notification ids and the measured rate
// against what was drawn. True when all agree.
bool unit_record_stats();
