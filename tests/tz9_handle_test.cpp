// The connection's packet path as units: host stamp smoothing, trigger placement and
// the bounds of capture packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/log_capture.h"
#include "support/sim/box_frames.h"
#include "tz9_handle.h"

namespace {

using tz9test::Bytes;

struct StampCase {
    int64_t last_steady;
    int64_t t;
    int64_t pkg_id;
    uint16_t rate;
    int64_t expected;
};

class SmoothStamp : public ::testing::TestWithParam<StampCase> {};

// The previous packet: id 10, received and stamped at 1000; 10 samples per packet.
TEST_P(SmoothStamp, FollowsTheStatedInterval) {
    const StampCase c = GetParam();
    PkgStampState st;
    st.last_recv_ms = 1000;
    st.last_steady_ms = c.last_steady;
    st.last_pkg_id = 10;
    EXPECT_EQ(tz9_smooth_stamp(st, c.t, c.pkg_id, 10, c.rate), c.expected);
    EXPECT_EQ(st.last_steady_ms, c.expected);
    EXPECT_EQ(st.last_recv_ms, c.t);
    EXPECT_EQ(st.last_pkg_id, c.pkg_id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmoothStamp,
    ::testing::Values(StampCase{1000, 1020, 11, 500, 1020},   // on time
                      StampCase{1000, 1012, 11, 500, 1012},   // 8 ms early: inside the window
                      StampCase{1000, 1028, 11, 500, 1028},   // 8 ms late: inside the window
                      StampCase{1000, 1011, 11, 500, 1020},   // 9 ms early: one id step
                      StampCase{1000, 1029, 11, 500, 1020},   // 9 ms late: one id step
                      StampCase{1050, 1020, 11, 500, 1050},   // never before the previous stamp
                      StampCase{1000, 1060, 13, 500, 1060},   // id step 3
                      StampCase{1000, 1065, 11, 500, 1020},   // late but one id on: one interval
                      StampCase{1000, 1065, 70, 500, 1060},   // id step 60 (over 50): elapsed whole intervals
                      StampCase{1000, 1030, 9, 500, 1020},    // id went back: elapsed whole intervals
                      StampCase{1000, 3101, 12, 500, 1040},   // over 2000 ms late, ids 2 on: a backlog, by ids
                      StampCase{1000, 3101, 200, 500, 3100},  // ids beyond the time that passed: elapsed
                      StampCase{1000, 3101, 5, 500, 3100},    // ids went back after a silence: elapsed
                      StampCase{1000, -5000, 11, 500, -5000}, // the clock stepped back 6 s: followed
                      StampCase{1000, -900, 11, 500, 1020},   // back 1.9 s: within the limit, one id step
                      StampCase{4000, 1011, 60, 500, 4000},   // a burst never runs further ahead
                      StampCase{1000, 1020, 11, 1000, 1010},  // 1000 Hz: 10 ms packets, 10 late -> id step
                      StampCase{1000, 1100, 11, 0, 1100},     // no stated interval: no step
                      StampCase{1000, 900, 11, 0, 1000}));    // ... and never back

// 20 ms packets; the application stalls 15 s, then the backlog arrives in one burst
// (1 ms apart) and the stream goes on as before. No stamp runs ahead of the clock
// at its delivery, none repeats or goes back, the backlog keeps its 20 ms spacing,
// and once the stream is current again the stamps follow the clock as before.
TEST(SmoothStamp, BacklogAfterAStallIsStampedBehindTheClock) {
    PkgStampState st;
    st.last_recv_ms = st.last_steady_ms = 100000;
    st.last_pkg_id = 1;
    int64_t prev = 100000, id = 1, t = 100000;
    for (; id < 100;) {
        t += 20;
        prev = tz9_smooth_stamp(st, t, ++id, 10, 500);
        ASSERT_EQ(prev, t);
    }
    const int64_t before_stall = prev;
    t += 15000;
    for (int k = 1; k <= 750; ++k, ++t) {
        const int64_t stamp = tz9_smooth_stamp(st, t, ++id, 10, 500);
        ASSERT_LE(stamp, t) << k;
        ASSERT_EQ(stamp, before_stall + 20 * k) << k;
        prev = stamp;
    }
    for (int k = 0; k < 50; ++k) {
        t += 20;
        const int64_t stamp = tz9_smooth_stamp(st, t, ++id, 10, 500);
        ASSERT_GT(stamp, prev);
        ASSERT_LE(stamp, t);
        prev = stamp;
    }
    EXPECT_EQ(prev, t);
}

// Ids and clock readings at the ends of the 64-bit range are compared without overflow.
TEST(SmoothStamp, ExtremeIdsAndTimes) {
    const int64_t values[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX};
    for (int64_t a : values) {
        for (int64_t b : values) {
            PkgStampState st;
            st.last_recv_ms = st.last_steady_ms = a;
            st.last_pkg_id = b;
            tz9_smooth_stamp(st, b, a, 10, 500);
            tz9_smooth_stamp(st, a, b, 10, 500);
            TriggerCache c;
            c.reset(a, b);
            c.update(b, a);
        }
    }
}

// A 1032 frame holding triggers start, start+1, ... at the given device times.
Bytes trigger_frame(uint32_t start, const std::vector<int64_t>& device_ms, bool new_layout, int32_t end_override = -1) {
    std::vector<tz9test::TriggerEntry> entries;
    for (size_t i = 0; i < device_ms.size(); ++i) {
        entries.push_back({device_ms[i], static_cast<uint8_t>(i + 1), static_cast<uint8_t>(0x10 + i)});
    }
    Bytes frame = tz9test::encode_frame(tz9test::k_cmd_trigger, tz9test::encode_trigger_payload(start, entries, new_layout));
    if (end_override >= 0) memcpy(&frame[22 + 8 + 4], &end_override, 4);
    return frame;
}

struct Reported {
    int64_t host;
    uint8_t type, value;
};

struct TriggerPath {
    TriggerPath() { cache.reset(5000, 100000); }
    void feed(const Bytes& frame, uint32_t version = 0x01010702, int64_t record_start = 99000) {
        process_sync_tri(frame.data(), version, cache, record_start,
                         [this](int64_t host, uint8_t type, uint8_t value) { got.push_back({host, type, value}); });
    }
    tz9test::LogCapture quiet;
    TriggerCache cache;
    std::vector<Reported> got;
};

TEST(ProcessSyncTri, PlacesTriggersThroughTheLastPacketWithin1000Ms) {
    TriggerPath p;
    p.feed(trigger_frame(0, {6000, 6001, 4000, 3999, 5250}, true), 0x01010702, 0);
    ASSERT_EQ(p.got.size(), 3u);
    EXPECT_EQ(p.got[0].host, 101000);
    EXPECT_EQ(p.got[0].type, 1);
    EXPECT_EQ(p.got[0].value, 0x10);
    EXPECT_EQ(p.got[1].host, 99000);  // 4000: 1000 ms before the packet
    EXPECT_EQ(p.got[2].host, 100250);
    EXPECT_EQ(p.cache.last_trig_end_index, 5);
}

TEST(ProcessSyncTri, ReportsEachIndexOnce) {
    TriggerPath p;
    p.feed(trigger_frame(0, {5100, 5200}, true));
    p.feed(trigger_frame(0, {5100, 5200}, true));  // same end index: nothing new
    p.feed(trigger_frame(0, {5100, 5200, 5300}, true));
    ASSERT_EQ(p.got.size(), 3u);
    EXPECT_EQ(p.got[2].host, 100300);
}

TEST(ProcessSyncTri, OldLayoutByFirmwareVersion) {
    TriggerPath p;
    p.feed(trigger_frame(7, {5100, 5200}, false), 0x01010701);
    ASSERT_EQ(p.got.size(), 2u);
    EXPECT_EQ(p.got[1].host, 100200);
    EXPECT_EQ(p.got[1].type, 2);
    // A new-layout frame read with the old entry size finds no sane times in the padding.
    TriggerPath q;
    q.feed(trigger_frame(0, {5100, 5200}, true), 0x01010701);
    EXPECT_NE(q.got.size(), 2u);
}

TEST(ProcessSyncTri, NotAfterTheRecordStartIsDropped) {
    TriggerPath p;
    p.feed(trigger_frame(0, {4000, 4001}, true), 0x01010702, 99000);
    ASSERT_EQ(p.got.size(), 1u);  // 99000 is not after the record's first stamp
    EXPECT_EQ(p.got[0].host, 99001);
}

TEST(ProcessSyncTri, WindowBeyondTheFrameReadsOnlyWhatItHolds) {
    TriggerPath p;
    p.feed(trigger_frame(0, {5100, 5200}, true, 9));  // claims nine, holds two
    ASSERT_EQ(p.got.size(), 2u);
    EXPECT_EQ(p.cache.last_trig_end_index, 9);
    TriggerPath q;
    q.feed(trigger_frame(3, {5100, 5200, 5300, 5400, 5500}, true, 3 + 40));  // claims 40, holds five
    EXPECT_EQ(q.got.size(), 5u);
}

// Trigger and packet device times at the ends of the 64-bit range are compared
// without overflow; only a trigger within 1000 ms of the packet is placed.
TEST(ProcessSyncTri, ExtremeDeviceTimes) {
    const int64_t values[] = {INT64_MIN, INT64_MIN + 1, -1, 0, INT64_MAX - 1, INT64_MAX};
    for (int64_t packet_ms : values) {
        for (int64_t trigger_ms : values) {
            TriggerPath q;
            q.cache.reset(packet_ms, 100000);
            q.feed(trigger_frame(0, {trigger_ms}, true));
            const __int128 dt = static_cast<__int128>(trigger_ms) - packet_ms;
            const bool near = dt >= -1000 && dt <= 1000;
            EXPECT_EQ(q.got.size(), near ? 1u : 0u) << packet_ms << " " << trigger_ms;
        }
    }
}

TEST(TriggerCache, RestartsWhenDeviceTimeGoesBackOrJumps) {
    TriggerCache c;
    c.reset(1000, 50000);
    c.last_trig_end_index = 4;
    c.update(1020, 50020);
    EXPECT_EQ(c.last_trig_end_index, 4);
    c.update(1010, 50040);  // back
    EXPECT_EQ(c.last_trig_end_index, -1);
    c.last_trig_end_index = 4;
    c.update(1010 + 300001, 50060);  // device jump
    EXPECT_EQ(c.last_trig_end_index, -1);
    c.last_trig_end_index = 4;
    c.update(311012, 50060 + 300001);  // host jump
    EXPECT_EQ(c.last_trig_end_index, -1);
    EXPECT_EQ(c.record_start_ms_stamp, 50060 + 300001);
}

TEST(CaptureView, RefusesPayloadsShorterThanTheirSamples) {
    tz9test::CapturePacket pkt;
    pkt.eeg_channels = 4;
    pkt.eeg_samples = 10;
    pkt.eeg.assign(40, 7);
    pkt.acc_samples = 1;
    pkt.acc = {1, -2, 3};
    Bytes payload = tz9test::encode_capture_payload(pkt);
    CaptureView v;
    Bytes whole = tz9test::encode_frame(tz9test::k_cmd_capture, payload);
    ASSERT_TRUE(tz9_capture_view(whole.data(), 4, 3, v));
    EXPECT_EQ(v.acc - v.eeg, 80);
    int16_t y;
    memcpy(&y, v.acc + 2, 2);
    EXPECT_EQ(y, -2);
    payload.resize(payload.size() - 1);
    Bytes shorter = tz9test::encode_frame(tz9test::k_cmd_capture, payload);
    EXPECT_FALSE(tz9_capture_view(shorter.data(), 4, 3, v));
    payload.resize(20);  // not even the head
    Bytes tiny = tz9test::encode_frame(tz9test::k_cmd_capture, payload);
    EXPECT_FALSE(tz9_capture_view(tiny.data(), 4, 3, v));
}

}  // namespace
