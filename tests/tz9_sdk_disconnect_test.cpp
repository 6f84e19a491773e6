// Disconnects from the library's own threads, through the exported functions and
// simulated boxes on ptys: from a callback of the same connection or of another one,
// each disconnect returns at once, frees the port and its lease before it returns, and
// no callback of the closed connection starts afterwards. And the gap filler, whose data
// callback may end the connection it fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "Tz9SDK.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"
#include "tz9_handle.h"

namespace {

using tz9test::BoxConfig;
using tz9test::SimBoxOnPort;
using tz9test::wait_until;

constexpr int k_wait_ms = 30000;

BoxConfig box_config(const std::string& mac, int head_type = 102) {
    BoxConfig c;
    c.box_mac = mac;
    c.box_id = "2101" + mac;
    c.head_type = head_type;
    return c;
}

// Callbacks are plain functions: their state is global, one test at a time.
struct Side {
    std::atomic<Tz9Handle*> handle{nullptr};
    Tz9Mac mac = 0;
    std::atomic<int> data{0};
    std::atomic<bool> closed{false};         // its disconnect has returned
    std::atomic<int> after_close{0};         // callbacks that began after that
    std::atomic<Tz9Handle*> reopened{nullptr};
};
std::array<Side, 2> sides;
std::atomic<int> in_first_callback{0};
std::atomic<bool> rendezvous_timed_out{false};

int side_of(Tz9Handle* h) { return sides[0].handle == h ? 0 : 1; }

// Each connection's first data callback waits until the other's has begun too, then
// disconnects the other and connects its box again: both I/O threads are inside a
// callback, each closing the connection whose thread runs the other callback.
void on_data_cross(Tz9Handle* h, Tz9NotifyData*) {
    Side& me = sides[side_of(h)];
    Side& other = sides[1 - side_of(h)];
    if (me.closed) ++me.after_close;
    if (me.data++ > 0) return;
    ++in_first_callback;
    if (!wait_until([] { return in_first_callback.load() == 2; }, k_wait_ms)) rendezvous_timed_out = true;
    tz9_sdk_disconnect(other.handle);
    other.closed = true;
    other.reopened = tz9_sdk_connect(other.mac, nullptr);
}

bool wait_recorder_linked(Tz9Handle* h) {
    return wait_until([h] { return tz9_sdk_get_record_conn_state(h); }, k_wait_ms);
}

class Disconnect : public ::testing::Test {
protected:
    void SetUp() override {
        for (Side& s : sides) {
            s.handle = nullptr;
            s.data = 0;
            s.closed = false;
            s.after_close = 0;
            s.reopened = nullptr;
        }
        in_first_callback = 0;
        rendezvous_timed_out = false;
    }
    // Connections closed from a callback wait for an application thread to join their
    // I/O thread; the test's end is such a call.
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return Tz9HandleCpp::reap_ended() == 0; }, k_wait_ms));
    }
    bool task_ends(int n) {
        return wait_until([&] { return log.count("serial_task: task end") >= n; }, k_wait_ms);
    }
    tz9test::LogCapture log;
};

#define NEED_PTY() \
    if (!SimBoxOnPort().available()) GTEST_SKIP() << "the simulated box needs a pty link, which this build lacks"

TEST_F(Disconnect, CallbacksOfTwoConnectionsCloseEachOther) {
    NEED_PTY();
    SimBoxOnPort a(box_config("A1B2C3D4E501"));
    SimBoxOnPort b(box_config("A1B2C3D4E502"));
    ASSERT_EQ(a.import(), 0);
    ASSERT_EQ(b.import(), 0);
    sides[0].mac = a.mac();
    sides[1].mac = b.mac();
    int ended = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        SetUp();
        for (Side& s : sides) {
            s.handle = tz9_sdk_connect(s.mac, nullptr);
            ASSERT_NE(s.handle.load(), nullptr);
            ASSERT_TRUE(wait_recorder_linked(s.handle));
            tz9_sdk_register_data_notify(s.handle, on_data_cross);
        }
        for (Side& s : sides) ASSERT_EQ(tz9_sdk_start_acq(s.handle), e_tz9_sdk_ok);
        ASSERT_TRUE(wait_until([] { return sides[0].reopened && sides[1].reopened; }, k_wait_ms));
        EXPECT_FALSE(rendezvous_timed_out);
        // Both I/O threads end; nothing of the closed connections ran after their close.
        ended += 2;
        ASSERT_TRUE(task_ends(ended));
        for (Side& s : sides) {
            EXPECT_EQ(s.after_close, 0);
            EXPECT_EQ(tz9_sdk_start_acq(s.handle), e_tz9_sdk_invalid_arg);  // unlinked at once
            tz9_sdk_disconnect(s.handle);                                   // a second time: nothing
        }
        for (Side& s : sides) tz9_sdk_disconnect(s.reopened);
        ended += 2;
        ASSERT_TRUE(task_ends(ended));
    }
}

Side& own = sides[0];

void on_data_reconnect(Tz9Handle* h, Tz9NotifyData*) {
    if (own.data++ > 0) return;
    tz9_sdk_disconnect(h);
    own.closed = true;
    own.reopened = tz9_sdk_connect(own.mac, nullptr);
}

// The lease and the port are free when the disconnect returns: the box can be
// connected again from the same callback.
TEST_F(Disconnect, OwnCallbackReconnectsTheSameBox) {
    NEED_PTY();
    SimBoxOnPort box(box_config("A1B2C3D4E503"));
    ASSERT_EQ(box.import(), 0);
    own.mac = box.mac();
    own.handle = tz9_sdk_connect(own.mac, nullptr);
    ASSERT_NE(own.handle.load(), nullptr);
    ASSERT_TRUE(wait_recorder_linked(own.handle));
    tz9_sdk_register_data_notify(own.handle, on_data_reconnect);
    ASSERT_EQ(tz9_sdk_start_acq(own.handle), e_tz9_sdk_ok);
    ASSERT_TRUE(wait_until([] { return own.closed.load(); }, k_wait_ms));
    ASSERT_TRUE(task_ends(1));
    EXPECT_NE(own.reopened.load(), nullptr);
    EXPECT_EQ(log.count("TZ9 device is being scanned or used by another connection"), 0);
    EXPECT_EQ(own.data, 1);
    tz9_sdk_disconnect(own.reopened);
}

void on_start_disconnect(Tz9Handle* h) { tz9_sdk_disconnect(h); }
void on_data_count(Tz9Handle*, Tz9NotifyData*) { ++own.data; }

// The record starts with the packet that is then delivered: a disconnect from the
// record-start callback comes first, so that packet is not delivered.
TEST_F(Disconnect, RecordStartCallbackEndsDelivery) {
    NEED_PTY();
    SimBoxOnPort box(box_config("A1B2C3D4E504"));
    ASSERT_EQ(box.import(), 0);
    Tz9Handle* h = tz9_sdk_connect(box.mac(), nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_recorder_linked(h));
    tz9_sdk_register_data_notify(h, on_data_count);
    tz9_sdk_register_record_state_notify(h, on_start_disconnect, nullptr);
    ASSERT_EQ(tz9_sdk_start_acq(h), e_tz9_sdk_ok);
    ASSERT_TRUE(task_ends(1));
    EXPECT_EQ(own.data, 0);
}

std::atomic<int> rec_up{0}, rec_down{0};
void on_rec_up(Tz9Handle*) { ++rec_up; }
void on_rec_down(Tz9Handle* h) {
    ++rec_down;
    tz9_sdk_disconnect(h);
}

// A new recorder MAC in a box_info reply is reported as unlinked then linked in one
// pass; a disconnect from the first callback ends that pass's reports.
TEST_F(Disconnect, LinkCallbacksOfOnePassStopAtTheDisconnect) {
    NEED_PTY();
    tz9test::FakeClock mono(5000000000000LL);
    SimBoxOnPort box(box_config("A1B2C3D4E505", 101));
    ASSERT_EQ(box.import(), 0);
    Tz9Handle* h = tz9_sdk_connect(box.mac(), nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_recorder_linked(h));
    rec_up = 0;
    rec_down = 0;
    auto polls = [&] {
        auto c = box.box.commands();
        return std::count(c.begin(), c.end(), "AT+box_info?");
    };
    ASSERT_TRUE(wait_until([&] { return polls() >= 1; }, k_wait_ms));
    tz9_sdk_register_conn_notify(h, on_rec_up, on_rec_down);
    ASSERT_EQ(rec_up, 1);  // the report at registration
    Tz9MacStr mac{};
    strcpy(mac.str, "0a6677889900");
    ASSERT_TRUE(tz9_sdk_bind(h, 0x66, &mac));  // the box takes the new recorder
    ASSERT_TRUE(wait_until([&] {
        auto c = box.box.commands();
        return std::find(c.begin(), c.end(), "AT+bind_head=66,0a6677889900") != c.end();
    }, k_wait_ms));
    mono.advance_ms(10000);  // the next box_info request names the new recorder
    ASSERT_TRUE(task_ends(1));
    EXPECT_EQ(rec_down, 1);
    EXPECT_EQ(rec_up, 1);
}

std::atomic<Tz9Handle*> fill_handle{nullptr};
void on_data_disconnect(Tz9Handle* h, Tz9NotifyData*) {
    ++own.data;
    tz9_sdk_disconnect(h);
}

// The filler called by the application: its data callback ends the connection.
TEST_F(Disconnect, GapFillerStopsWhenItsCallbackDisconnects) {
    NEED_PTY();
    SimBoxOnPort box(box_config("A1B2C3D4E506"));
    ASSERT_EQ(box.import(), 0);
    Tz9Handle* h = tz9_sdk_connect(box.mac(), nullptr);
    ASSERT_NE(h, nullptr);
    tz9_sdk_register_data_notify(h, on_data_disconnect);
    EXPECT_FALSE(tz9_sdk_lost_fill_0(h, 0, 5, 100));
    EXPECT_EQ(own.data, 1);
    ASSERT_TRUE(task_ends(1));
}

std::atomic<int64_t> filled{0};
std::atomic<int64_t> last_stamp{0};
void on_data_fill_count(Tz9Handle*, Tz9NotifyData* d) {
    ++filled;
    last_stamp = d->time_stamp;
}

std::atomic<int64_t> fixed_ms{0};
int64_t fixed_clock() { return fixed_ms; }
std::atomic<bool> record_stopped{false};
void on_stop(Tz9Handle*) { record_stopped = true; }

// Type 102 sends 50 packets a second: one hour is 180000 packets. More is refused
// with a log line; the largest counts neither overflow nor loop.
TEST_F(Disconnect, GapFillerRefusesMoreThanAnHourOfPackets) {
    NEED_PTY();
    SimBoxOnPort box(box_config("A1B2C3D4E507"));
    ASSERT_EQ(box.import(), 0);
    fixed_ms = std::numeric_limits<int64_t>::max() / 2;
    Tz9Handle* h = tz9_sdk_connect(box.mac(), fixed_clock);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_recorder_linked(h));
    filled = 0;
    record_stopped = false;
    tz9_sdk_register_data_notify(h, on_data_fill_count);
    tz9_sdk_register_record_state_notify(h, nullptr, on_stop);
    ASSERT_EQ(tz9_sdk_start_acq(h), e_tz9_sdk_ok);
    ASSERT_TRUE(wait_until([] { return filled.load() > 0; }, k_wait_ms));
    ASSERT_EQ(tz9_sdk_stop_acq(h), e_tz9_sdk_ok);
    // The record ends on the I/O thread after its last delivered packet.
    ASSERT_TRUE(wait_until([] { return record_stopped.load(); }, k_wait_ms));
    filled = 0;
    const int64_t base = last_stamp;

    EXPECT_FALSE(tz9_sdk_lost_fill_0(h, 0, 180001, 3600020));
    EXPECT_FALSE(tz9_sdk_lost_fill_0(h, 0, std::numeric_limits<int64_t>::max(), 100));
    EXPECT_EQ(filled, 0);
    EXPECT_EQ(log.count("tz9_sdk_lost_fill_0: "), 2);
    // Time stamps stop at the largest value instead of wrapping.
    EXPECT_TRUE(tz9_sdk_lost_fill_0(h, 0, 3, std::numeric_limits<int64_t>::max()));
    EXPECT_EQ(filled, 3);
    EXPECT_GE(last_stamp.load(), base);
    EXPECT_TRUE(tz9_sdk_lost_fill_0(h, 0, 180000, 3600020));
    EXPECT_EQ(filled, 3 + 180000);
    tz9_sdk_disconnect(h);
}

}  // namespace
