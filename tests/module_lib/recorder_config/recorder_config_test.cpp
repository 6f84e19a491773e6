/*
 * Checks the recorder configuration lookup against an expected copy of every field, for known
 * types and for types outside the enumeration. It then checks the values derived from a type and
 * the tz9 family test. Every lookup takes a plain int type, so negative and overflowing values go
 * through the same path as valid ones.
 */
#include "recorder_config/recorder_config.h"

#include <gtest/gtest.h>

namespace {

// One expected configuration record, with fields in the order the EXPECT_EQ checks read them; the
// bool fields are written as 1 or 0 in the table.
struct Row {
    int type;
    bool enable, notify_app, include_acc, include_algo;
    int sample_rate, sample_count, acc_sample_rate, acc_sample_count, channel_count, ref_uv, trans_delay_ms,
        bytes_per_hours;
};

// All rows from type 34 down expect one shared disabled record, including INT_MAX and INT_MIN:
// enable 0, sample_rate 1, acc_sample_rate 50 and bytes_per_hours 21800031.
const Row k_table[] = {
    {44, 1, 1, 1, 0, 500, 50, 50, 5, 2, 2000000, 20, 9638720},
    {101, 1, 1, 1, 1, 500, 50, 50, 5, 2, 2500000, 22, 9638720},
    {102, 1, 1, 1, 0, 500, 10, 50, 1, 4, 2000000, 32, 21800031},
    {103, 1, 1, 1, 0, 500, 50, 50, 5, 4, 2000000, 12, 21800031},
    {104, 1, 1, 1, 0, 1000, 20, 50, 1, 4, 2000000, 32, 39311518},
    {105, 1, 1, 1, 0, 1, 1, 1, 1, 0, 2000000, 12, 21800031},
    {193, 1, 1, 1, 0, 500, 5, 100, 1, 4, 2000000, 32, 21800031},
    {194, 1, 1, 1, 0, 1000, 10, 100, 1, 4, 2000000, 32, 39311518},
    {34, 0, 0, 0, 0, 1, 0, 50, 0, 0, 0, 0, 21800031},
    {0, 0, 0, 0, 0, 1, 0, 50, 0, 0, 0, 0, 21800031},
    {-7, 0, 0, 0, 0, 1, 0, 50, 0, 0, 0, 0, 21800031},
    // types a box may report that lie outside the enumeration's range
    {970, 0, 0, 0, 0, 1, 0, 50, 0, 0, 0, 0, 21800031},
    {256 + 102, 0, 0, 0, 0, 1, 0, 50, 0, 0, 0, 0, 21800031},
    {2147483647, 0, 0, 0, 0, 1, 0, 50, 0, 0, 0, 0, 21800031},
    {-2147483647 - 1, 0, 0, 0, 0, 1, 0, 50, 0, 0, 0, 0, 21800031},
};

TEST(RecorderConfig, EveryRowAndField) {
    for (const Row& r : k_table) {
        T_RecorderConfig c = kq_recorder_config_get(r.type);
        // Every row runs in one loop, so tagging each failure with its type shows which row broke.
        SCOPED_TRACE(r.type);
        EXPECT_EQ(c.enable, r.enable);
        EXPECT_EQ(c.notify_app, r.notify_app);
        EXPECT_EQ(c.include_acc, r.include_acc);
        EXPECT_EQ(c.include_algo, r.include_algo);
        EXPECT_EQ(c.sample_rate, r.sample_rate);
        EXPECT_EQ(c.sample_count, r.sample_count);
        EXPECT_EQ(c.acc_sample_rate, r.acc_sample_rate);
        EXPECT_EQ(c.acc_sample_count, r.acc_sample_count);
        EXPECT_EQ(c.channel_count, r.channel_count);
        EXPECT_EQ(c.ref_uv, r.ref_uv);
        EXPECT_EQ(c.trans_delay_ms, r.trans_delay_ms);
        EXPECT_EQ(c.bytes_per_hours, r.bytes_per_hours);
    }
    // Of the table rows, only 101 has ref_uv 2500000, and this enumerator is expected to return
    // that value.
    EXPECT_EQ(kq_recorder_config_get(e_recorder_type_j9).ref_uv, 2500000);  // enum overload
}

struct Derived {
    int type;
    double eeg_rate, acc_rate;
    int eeg_len, acc_len, eeg_ch, acc_ch;
    double phys_max;
    int acc_dmax, acc_dmin;
};

TEST(RecorderConfig, DerivedValues) {
    const Derived rows[] = {
        {44, 500, 50, 50, 5, 2, 3, 10417, 8191, -8192},   {101, 500, 50, 50, 5, 2, 3, 13021, 8191, -8192},
        {102, 500, 50, 10, 1, 4, 3, 10417, 8191, -8192},  {103, 500, 50, 50, 5, 4, 3, 10417, 8191, -8192},
        {104, 1000, 50, 20, 1, 4, 3, 10417, 8191, -8192}, {105, 1, 50, 1, 50, 0, 3, 10417, 8191, -8192},
        {193, 500, 50, 5, 0, 4, 3, 10417, 8191, -8192},   {194, 1000, 50, 10, 0, 4, 3, 10417, 8191, -8192},
        {34, 0, 0, 0, 0, 0, 0, 0, 2047, -2048},            {0, 0, 0, 0, 0, 0, 0, 0, 8191, -8192},
    };
    for (const Derived& d : rows) {
        SCOPED_TRACE(d.type);
        EXPECT_EQ(kq_recorder_eeg_sample_rate(d.type), d.eeg_rate);
        EXPECT_EQ(kq_recorder_acc_sample_rate(d.type), d.acc_rate);
        EXPECT_EQ(kq_recorder_eeg_pkg_len(d.type), d.eeg_len);
        EXPECT_EQ(kq_recorder_acc_pkg_len(d.type), d.acc_len);
        EXPECT_EQ(kq_recorder_eeg_channel_count(d.type), d.eeg_ch);
        EXPECT_EQ(kq_recorder_acc_channel_count(d.type), d.acc_ch);
        // Physical max follows ref_uv: 2000000 gives 10417 and 2500000 gives 13021, a ratio of
        // 1.25.
        EXPECT_EQ(kq_recorder_eeg_physical_max(d.type), d.phys_max);
        // Type 34 expects a 12-bit accelerometer range of 2047 to -2048, while every other row
        // expects 8191 to -8192.
        EXPECT_EQ(kq_recorder_acc_digital_max(d.type), d.acc_dmax);
        EXPECT_EQ(kq_recorder_acc_digital_min(d.type), d.acc_dmin);
    }
}

TEST(RecorderConfig, Tz9Family) {
    // Type 195 comes right after 194 but is outside the family, so membership is not every type
    // from 193 upward.
    for (int t : {102, 103, 104, 193, 194}) EXPECT_TRUE(device_type_is_tz9(t)) << t;
    for (int t : {0, 34, 44, 101, 105, 195}) EXPECT_FALSE(device_type_is_tz9(t)) << t;
}

}  // namespace
