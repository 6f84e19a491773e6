// Packet-loss detection, sample-rate runs, hourly splits and the two statistics texts.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "record_stats.h"
#include "tz9_registry.h"

namespace {

struct LostCall {
    int64_t last_notify_id, lost, ms_lost;
};

struct Recorder {
    explicit Recorder(int64_t ms_per_pkg = 20, double rate = 500) : stats(ms_per_pkg, rate) {
        stats.pkg_lost_cb = [this](int64_t last, int64_t lost, int64_t ms) {
            calls.push_back({last, lost, ms});
            return last + 1 + (fill ? lost : 0);
        };
    }
    std::string sample_rate_text() { return take(record_stats_sample_rate_json(stats)); }
    std::string lost_text() { return take(record_stats_pkg_lost_json(stats)); }
    static std::string take(char* text) {
        std::string s = text ? text : "";
        cJSON_free(text);
        return s;
    }
    RecordStats stats;
    std::vector<LostCall> calls;
    bool fill = false;
};

// (second packet id, ms after the first, expected lost count)
struct GapCase {
    int64_t id2;
    int64_t dt;
    int64_t lost;
};

class RecordStatsGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(RecordStatsGap, CountsLostPackets) {
    const GapCase c = GetParam();
    Recorder r;
    r.stats.push_pkg(0, 1, 1000);
    r.stats.push_pkg(1, c.id2, 1000 + c.dt);
    r.stats.end_record();
    const auto splits = r.stats.finished_splits();
    ASSERT_EQ(splits.size(), 1u);
    ASSERT_EQ(splits[0]->lost_pkg.size(), 1u);
    EXPECT_EQ(splits[0]->lost_pkg.front().lost_count, c.lost);
    EXPECT_EQ(splits[0]->lost_pkg.front().time_stamp, 1000 + c.dt);
    if (c.lost > 0) {
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].last_notify_id, 0);
        EXPECT_EQ(r.calls[0].lost, c.lost);
        EXPECT_EQ(r.calls[0].ms_lost, c.dt);
    } else {
        EXPECT_TRUE(r.calls.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordStatsGap,
                         ::testing::Values(GapCase{4, 60, 2},        // id step 3 within the id rule
                                           GapCase{101, 2000, 99},   // step 100: the time rule, 2000/20 - 1
                                           GapCase{101, 30, 1},      // step 100 after 30 ms: round(1.5) - 1
                                           GapCase{0, 20, 0},        // id goes back: round(1) - 1
                                           GapCase{1, 10, 0},        // same id, negative rounds to 0
                                           GapCase{5, 10000, 499},   // step 4 but over 9999 ms: time rule
                                           GapCase{50, 300000, 0},   // silence of 300000 ms
                                           GapCase{3, 299999, 14999},    // under the silence limit: time rule
                                           // Steps that agree with the elapsed time count by the ids, however long:
                                           GapCase{3010, 60180, 3008},     // a minute
                                           GapCase{15051, 301000, 15049},  // an outage over 300 s
                                           GapCase{406, 8000, 404},        // 8 s of a box clock 1% fast
                                           GapCase{382, 8000, 380},        // nearly 5% slow
                                           GapCase{1 + (int64_t{1} << 62), 20, 0},  // an absurd jump: time rule
                                           GapCase{INT64_MIN, 40, 1}));  // a jump beyond the 64-bit range

TEST(RecordStats, Ids125ReportTwoLostAndRecordThem) {
    Recorder r;
    r.stats.push_pkg(0, 1, 0);
    r.stats.push_pkg(1, 2, 20);
    r.stats.push_pkg(2, 5, 80);
    r.stats.end_record();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].last_notify_id, 1);
    EXPECT_EQ(r.calls[0].lost, 2);
    EXPECT_EQ(r.calls[0].ms_lost, 60);
    const auto splits = r.stats.finished_splits();
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0]->notify_end_id, 2);
}

// A gap right after an hourly split closes is counted in the new split.
TEST(RecordStats, GapAcrossASplitBoundaryIsCounted) {
    Recorder r;
    r.stats.push_pkg(0, 1, 0);
    r.stats.push_pkg(1, 2, 3600001);    // closes the first split
    r.stats.push_pkg(2, 13, 3600221);   // 10 ids missing, 220 ms later
    r.stats.push_pkg(3, 14, 3600241);
    r.stats.end_record();
    const auto splits = r.stats.finished_splits();
    ASSERT_EQ(splits.size(), 2u);
    EXPECT_TRUE(splits[0]->lost_pkg.empty());
    ASSERT_EQ(splits[1]->lost_pkg.size(), 1u);
    EXPECT_EQ(splits[1]->lost_pkg.front().lost_count, 10);
    EXPECT_EQ(splits[1]->notify_start_id, 2);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].lost, 10);
    EXPECT_EQ(r.calls[0].ms_lost, 220);
}

// Ids and stamps at the ends of the 64-bit range are compared without overflow.
TEST(RecordStats, ExtremeIdsAndStampsDoNotOverflow) {
    Recorder r;
    r.stats.push_pkg(0, INT64_MAX, INT64_MIN);
    r.stats.push_pkg(1, INT64_MIN, INT64_MAX);
    r.stats.push_pkg(2, INT64_MIN + 1, INT64_MAX);
    r.stats.push_pkg(3, INT64_MIN + 2, INT64_MAX);
    r.stats.end_record();
    EXPECT_FALSE(r.sample_rate_text().empty());
    EXPECT_FALSE(r.lost_text().empty());
}

TEST(RecordStats, FilledGapAdvancesTheNotifyIdsThatFollow) {
    Recorder r;
    r.fill = true;
    r.stats.push_pkg(0, 1, 0);
    r.stats.push_pkg(1, 4, 60);  // 2 lost; the callback says they were filled: id 3
    r.stats.end_record();
    const auto splits = r.stats.finished_splits();
    EXPECT_EQ(splits[0]->lost_pkg.front().notify_id, 3);
    EXPECT_EQ(splits[0]->notify_end_id, 3);
}

TEST(RecordStats, UnknownRecorderTypeNeverDividesByZero) {
    Recorder r(0, 0);
    r.stats.push_pkg(0, 1, 0);
    r.stats.push_pkg(1, 200, 500);  // time rule without a packet duration
    r.stats.end_record();
    const auto splits = r.stats.finished_splits();
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0]->lost_pkg.front().lost_count, 0);
    EXPECT_EQ(splits[0]->sample_rate, 0);
}

// A recorder clock 3% fast: 20 ms packets every 19.417 ms of host time, ten hours.
TEST(RecordStats, SplitsEveryHourAndMeasuresTheRealRate) {
    Recorder r;
    const int64_t packets = static_cast<int64_t>(10 * 3600000.0 / 19.417);
    for (int64_t k = 0; k < packets; ++k) r.stats.push_pkg(k, k + 1, std::llround(k * 19.417));
    r.stats.end_record();
    const auto splits = r.stats.finished_splits();
    ASSERT_EQ(splits.size(), 10u);
    for (const auto& s : splits) {
        EXPECT_NEAR(s->sample_rate, 515.0, 0.5);
        EXPECT_LE(s->split_end_ms - s->split_start_ms, 3600000 + 20);
    }
    cJSON* root = cJSON_Parse(r.sample_rate_text().c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_NEAR(cJSON_GetObjectItem(root, "sampleRate")->valuedouble, 515.0, 0.5);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(root, "detail")), 10);
    cJSON_Delete(root);
}

TEST(RecordStats, ShortRunsReportTheNominalRate) {
    Recorder r;
    int64_t id = 1, ms = 0;
    for (int run = 0; run < 3; ++run) {
        for (int k = 0; k < 1000; ++k) r.stats.push_pkg(id - 1, id, ms), ++id, ms += 19;
        id += 5;  // a gap ends each run long before ten minutes
    }
    r.stats.end_record();
    EXPECT_EQ(r.stats.finished_splits().at(0)->sample_rate, 500.0);
}

TEST(RecordStats, TextsByteForByte) {
    Recorder r;
    EXPECT_EQ(r.sample_rate_text(), "{\n\t\"sampleRate\":\tnull,\n\t\"detail\":\t[]\n}");
    r.stats.push_pkg(0, 1, 1000);
    r.stats.push_pkg(1, 2, 1020);
    r.stats.push_pkg(2, 5, 1080);
    r.stats.end_record();
    EXPECT_EQ(r.sample_rate_text(),
              "{\n\t\"sampleRate\":\t500,\n\t\"detail\":\t[{\n\t\t\t\"sampleRate\":\t500,\n"
              "\t\t\t\"startTimeMs\":\t1000,\n\t\t\t\"endTimeMs\":\t1080,\n\t\t\t\"startNotifyId\":\t0,\n"
              "\t\t\t\"endNotifyId\":\t2\n\t\t}]\n}");
    EXPECT_EQ(r.lost_text(),
              "{\n\t\"allLost\":\t2,\n\t\"detail\":\t[{\n\t\t\t\"notifyId\":\t2,\n\t\t\t\"lostCount\":\t2,\n"
              "\t\t\t\"TimeStampMs\":\t1080\n\t\t}]\n}");
}

// A reader copies the finished splits while the I/O thread closes new ones.
TEST(RecordStats, ReadersSeeConsistentSplitsWhileTheRecordGrows) {
    Recorder r;
    std::thread writer([&] {
        for (int64_t k = 0; k < 200000; ++k) r.stats.push_pkg(k, k + 1 + k / 1000, k * 200);
        r.stats.end_record();
    });
    for (int i = 0; i < 200; ++i) {
        cJSON* root = cJSON_Parse(r.lost_text().c_str());
        ASSERT_NE(root, nullptr);
        cJSON_Delete(root);
    }
    writer.join();
    EXPECT_GT(r.stats.finished_splits().size(), 10u);
}

}  // namespace

// The record's self-check passes for every stream it draws; the seeds make a failure
// repeatable.
TEST(RecordStats, SelfCheckAgreesWithWhatItDrew) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        mt.seed(seed);
        EXPECT_TRUE(unit_record_stats()) << "seed " << seed;
    }
}
