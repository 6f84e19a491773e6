// Every record whose start was reported is reported stopped exactly once, at the
// latest when its connection closes, through the exported functions: a stop asked for
// just before a disconnect while the I/O thread is held up (a hub gone away), a
// disconnect of a running record from an application thread, and a disconnect from a
// callback of the same or of another connection. A start or stop held where the I/O
// thread has decided it while the connection is disconnected is never reported after
// the disconnect returned, nor a stop before its start.
// ctest-resource-lock: scan_service
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Tz9SDK.h"
#include "serial_ab/serial_net_port_seam.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"
#include "tz9_handle.h"

namespace {

using tz9test::BoxConfig;
using tz9test::SimBoxOnPort;
using tz9test::wait_until;

// What the callbacks of each connection saw; the callbacks are plain functions.
struct Seen {
    int starts = 0;
    int stops = 0;
    int data = 0;
    std::thread::id io_thread;    // the thread of its data callbacks
    std::thread::id stop_thread;  // the thread of its last record-stop callback
    std::string order;            // '+' for each record start, '-' for each stop
    bool closed = false;          // its disconnect has returned
    int after_close = 0;          // callbacks that began after that
};
std::mutex seen_lock;
std::map<Tz9Handle*, Seen> seen;

Seen seen_by(Tz9Handle* h) {
    std::lock_guard<std::mutex> hold(seen_lock);
    return seen[h];
}

// Any callback of h begins: counted when its disconnect has already returned.
Seen& begin_callback(Tz9Handle* h) {
    Seen& s = seen[h];
    if (s.closed) ++s.after_close;
    return s;
}

// A disconnect made from inside a callback, and what held when it returned.
enum class From { app, own_data, own_start, other_data, other_held };
std::atomic<From> from{From::app};
std::atomic<Tz9Handle*> target{nullptr};  // the connection a callback disconnects
std::atomic<Tz9Handle*> closer{nullptr};  // whose data callback does it (other_data)
std::atomic<bool> done{false};
std::atomic<int> stops_at_return{-1};
std::atomic<bool> stop_on_closing_thread{false};
std::atomic<bool> wait_timed_out{false};

// The I/O thread of hold_conn stops in the seam where it has decided to report its
// record's start (hold_start) or stop, until the test lets it go.
std::atomic<Tz9HandleCpp*> hold_conn{nullptr};
std::atomic<bool> hold_start{true};
std::atomic<bool> held{false};
std::atomic<bool> let_go{false};
std::atomic<bool> hold_timed_out{false};

void hold_report(Tz9HandleCpp* conn, bool start) {
    if (conn != hold_conn || start != hold_start) return;
    hold_conn = nullptr;  // once
    held = true;
    if (!wait_until([] { return let_go.load(); })) hold_timed_out = true;
}

// The seam for one test; a held thread is let go however the test ends.
struct HoldReports {
    HoldReports() { tz9_handle_set_record_report_seam(hold_report); }
    ~HoldReports() {
        let_go = true;
        tz9_handle_set_record_report_seam(nullptr);
    }
};

void disconnect_target() {
    Tz9Handle* t = target;
    tz9_sdk_disconnect(t);
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        Seen& s = seen[t];
        s.closed = true;
        stops_at_return = s.stops;
        stop_on_closing_thread = s.stop_thread == std::this_thread::get_id();
    }
    done = true;
}

void on_start(Tz9Handle* h) {
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        Seen& s = begin_callback(h);
        ++s.starts;
        s.order += '+';
    }
    if (from == From::own_start && h == target) disconnect_target();
}

void on_stop(Tz9Handle* h) {
    std::lock_guard<std::mutex> hold(seen_lock);
    Seen& s = begin_callback(h);
    ++s.stops;
    s.order += '-';
    s.stop_thread = std::this_thread::get_id();
}

void on_link(Tz9Handle* h) {
    std::lock_guard<std::mutex> hold(seen_lock);
    begin_callback(h);
}

void on_data(Tz9Handle* h, Tz9NotifyData*) {
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        Seen& s = begin_callback(h);
        ++s.data;
        s.io_thread = std::this_thread::get_id();
    }
    if (done) return;
    if (from == From::own_data && h == target) disconnect_target();
    if (from == From::other_held && h == closer && held) disconnect_target();
    if (from == From::other_data && h == closer) {
        // The other record must have started: its stop is then owed.
        if (!wait_until([] { return seen_by(target).starts == 1; })) wait_timed_out = true;
        disconnect_target();
    }
}

void reset_seen(From f = From::app) {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.clear();
    from = f;
    target = nullptr;
    closer = nullptr;
    done = false;
    stops_at_return = -1;
    stop_on_closing_thread = false;
    wait_timed_out = false;
    hold_conn = nullptr;
    hold_start = true;
    held = false;
    let_go = false;
    hold_timed_out = false;
}

BoxConfig box_config(const std::string& mac) {
    BoxConfig c;
    c.box_mac = mac;
    c.box_id = "2101" + mac;
    c.head_type = 102;
    return c;
}

Tz9Handle* connect_linked(Tz9Mac mac) {
    Tz9Handle* h = tz9_sdk_connect(mac, nullptr);
    if (h == nullptr) return nullptr;
    tz9_sdk_register_data_notify(h, on_data);
    tz9_sdk_register_record_state_notify(h, on_start, on_stop);
    EXPECT_TRUE(wait_until([h] { return tz9_sdk_get_record_conn_state(h); }));
    return h;
}

bool recording(Tz9Handle* h) {
    return wait_until([h] { return seen_by(h).starts == 1 && seen_by(h).data > 0; });
}

class RecordStop : public ::testing::Test {
protected:
    void SetUp() override { reset_seen(); }
    // Connections closed from a callback wait for an application thread to join their
    // I/O thread; the test's end is such a call.
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return Tz9HandleCpp::reap_ended() == 0; }));
    }
    tz9test::LogCapture log;
};

#define NEED_PTY() \
    if (!SimBoxOnPort().available()) GTEST_SKIP() << "the simulated box needs a pty link, which this build lacks"

// Every pause between open attempts lasts an hour: the I/O thread stays in its reopen
// until the disconnect ends it.
std::atomic<int> pauses{0};
uint32_t hour_long_pause(uint32_t) {
    ++pauses;
    return 3600u * 1000u;
}

// The road of a box behind a hub that restarts: the application stops the acquisition
// while the I/O thread is reopening the port, and disconnects soon after. The I/O
// thread never had a pass in which to see the stop.
TEST_F(RecordStop, StopAcqThenDisconnectWhileTheHubIsAway) {
    tz9test::use_private_scan_service();
    serial_net_set_retry_pause(hour_long_pause);
    const Tz9Mac mac = 0xA1B2C3D4E521ULL;
    auto hub = std::make_unique<tz9test::HubSimulator>("hub-stop", 0, "127.0.93.15");
    tz9test::HubBox box;
    box.id = "stop-a";
    box.box = box_config("A1B2C3D4E521");
    hub->add_box(box);
    hub->start_announcing(50);
    ASSERT_NE(tz9test::enumerate_until_found(mac, tz9_sdk_enum_device), nullptr);
    Tz9Handle* h = connect_linked(mac);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tz9_sdk_start_acq(h), e_tz9_sdk_ok);
    ASSERT_TRUE(recording(h));
    hub.reset();
    ASSERT_TRUE(wait_until([] { return pauses.load() > 0; }));
    tz9_sdk_stop_acq(h);  // fails to reach the box, and ends the request all the same
    tz9_sdk_disconnect(h);
    const Seen s = seen_by(h);
    EXPECT_EQ(s.starts, 1);
    EXPECT_EQ(s.stops, 1);
    EXPECT_EQ(s.stop_thread, s.io_thread);  // on the connection's I/O thread
    serial_net_set_retry_pause(nullptr);
    tz9_sdk_scan_service_stop();
}

// A disconnect from an application thread: the owed stop comes from the I/O thread on
// its way out, before the disconnect returns; none is owed without a record.
TEST_F(RecordStop, DisconnectFromAnApplicationThread) {
    NEED_PTY();
    SimBoxOnPort box(box_config("A1B2C3D4E522"));
    ASSERT_EQ(box.import(), 0);
    struct Case {
        const char* name;
        bool start;
        bool stop_first;  // tz9_sdk_stop_acq just before the disconnect
        int stops;
    };
    const Case cases[] = {
        {"recording", true, false, 1},
        {"stopped just before", true, true, 1},
        {"never started", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_seen();
        Tz9Handle* h = connect_linked(box.mac());
        ASSERT_NE(h, nullptr);
        if (c.start) {
            ASSERT_EQ(tz9_sdk_start_acq(h), e_tz9_sdk_ok);
            ASSERT_TRUE(recording(h));
        }
        if (c.stop_first) {
            EXPECT_EQ(tz9_sdk_stop_acq(h), e_tz9_sdk_ok);
        }
        tz9_sdk_disconnect(h);
        const Seen s = seen_by(h);
        EXPECT_EQ(s.starts, c.start ? 1 : 0);
        EXPECT_EQ(s.stops, c.stops);
        if (c.stops > 0) {
            EXPECT_EQ(s.stop_thread, s.io_thread);
        }
    }
}

// A disconnect from a callback reports the owed stop at once on the calling thread:
// of the record's own connection (its data or record-start callback), or of another
// connection (while the disconnected one's I/O thread goes on beside it).
TEST_F(RecordStop, DisconnectFromACallback) {
    NEED_PTY();
    SimBoxOnPort a(box_config("A1B2C3D4E523"));
    SimBoxOnPort b(box_config("A1B2C3D4E524"));
    ASSERT_EQ(a.import(), 0);
    ASSERT_EQ(b.import(), 0);
    struct Case {
        const char* name;
        From from;
    };
    const Case cases[] = {
        {"own data callback", From::own_data},
        {"own record-start callback", From::own_start},
        {"another connection's data callback", From::other_data},
    };
    int ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_seen(c.from);
        const bool other = c.from == From::other_data;
        Tz9Handle* hb = connect_linked(b.mac());
        ASSERT_NE(hb, nullptr);
        Tz9Handle* ha = other ? connect_linked(a.mac()) : nullptr;
        if (other) {
            ASSERT_NE(ha, nullptr);
        }
        target = hb;
        closer = ha;
        ASSERT_EQ(tz9_sdk_start_acq(hb), e_tz9_sdk_ok);
        if (other) {
            ASSERT_EQ(tz9_sdk_start_acq(ha), e_tz9_sdk_ok);
        }
        ASSERT_TRUE(wait_until([] { return done.load(); })) << "the disconnect did not return";
        EXPECT_FALSE(wait_timed_out);
        EXPECT_EQ(stops_at_return, 1);
        EXPECT_TRUE(stop_on_closing_thread);
        ASSERT_TRUE(wait_until([&] { return log.count("serial_task: task end") > ended; }));
        ++ended;
        EXPECT_EQ(seen_by(hb).starts, 1);
        EXPECT_EQ(seen_by(hb).stops, 1);
        if (other) {
            EXPECT_EQ(seen_by(hb).stop_thread, seen_by(ha).io_thread);
            tz9_sdk_disconnect(ha);
            EXPECT_EQ(seen_by(ha).stops, 1);
            ++ended;
        }
    }
}

// The I/O thread is held where it has decided to report a record's start or stop, and
// the connection is disconnected meanwhile: from an application thread (which waits for
// that thread) or from another connection's callback (which does not). Once let go, no
// callback of the closed connection begins; a start held there is not reported, and a
// stop is reported once, by the time the disconnect returns. Also after the port was
// reopened (the box fell silent for a heartbeat).
TEST_F(RecordStop, ReportHeldAtItsDecisionWhileDisconnected) {
    NEED_PTY();
    SimBoxOnPort a(box_config("A1B2C3D4E525"));
    SimBoxOnPort b(box_config("A1B2C3D4E526"));
    ASSERT_EQ(a.import(), 0);
    ASSERT_EQ(b.import(), 0);
    HoldReports seam;
    int ended = 0;
    for (const bool start : {true, false}) {
        for (const From by : {From::app, From::other_held}) {
            for (const bool reopened : {false, true}) {
                SCOPED_TRACE(std::string(start ? "start" : "stop") + " held, disconnected from " +
                             (by == From::app ? "an application thread" : "another connection's callback") +
                             (reopened ? ", after a port reopen" : ""));
                reset_seen(by);
                std::optional<tz9test::FakeClock> mono;
                if (reopened) mono.emplace(1000000000000LL);
                Tz9Handle* hb = connect_linked(b.mac());
                ASSERT_NE(hb, nullptr);
                tz9_sdk_register_box_conn_notify(hb, on_link, on_link);
                tz9_sdk_register_conn_notify(hb, on_link, on_link);
                if (reopened) {
                    const int timeouts = log.count("serial_task: tcp timeout");
                    tz9test::BoxFaults silent;
                    silent.silent = true;
                    b.box.set_faults(silent);
                    mono->advance_ms(15001);
                    ASSERT_TRUE(wait_until([&] { return log.count("serial_task: tcp timeout") > timeouts; }));
                    // The reopened port is up once the box answers the next information request.
                    b.box.set_faults(tz9test::BoxFaults());
                    mono->advance_ms(10000);
                    ASSERT_TRUE(wait_until([hb] { return hb->box_conn_state.load(); }));
                }
                target = hb;
                Tz9Handle* ha = nullptr;
                if (by == From::other_held) {
                    ha = connect_linked(a.mac());
                    ASSERT_NE(ha, nullptr);
                    closer = ha;
                    ASSERT_EQ(tz9_sdk_start_acq(ha), e_tz9_sdk_ok);
                }
                hold_start = start;
                if (start) hold_conn = hb;
                ASSERT_EQ(tz9_sdk_start_acq(hb), e_tz9_sdk_ok);
                if (!start) {
                    ASSERT_TRUE(recording(hb));
                    hold_conn = hb;
                    ASSERT_EQ(tz9_sdk_stop_acq(hb), e_tz9_sdk_ok);
                }
                ASSERT_TRUE(wait_until([] { return held.load(); }));
                if (by == From::app) {
                    std::thread app(disconnect_target);
                    // It waits for the held I/O thread, which is let go once the
                    // connection is closing.
                    EXPECT_TRUE(wait_until([hb] { return hb->is_closing(); }));
                    let_go = true;
                    app.join();
                } else {
                    ASSERT_TRUE(wait_until([] { return done.load(); })) << "the disconnect did not return";
                    let_go = true;
                }
                ASSERT_TRUE(wait_until([&] { return log.count("serial_task: task end") > ended; }));
                ++ended;
                EXPECT_FALSE(hold_timed_out);
                const Seen s = seen_by(hb);
                EXPECT_EQ(s.after_close, 0);
                EXPECT_EQ(s.order, start ? "" : "+-");
                EXPECT_EQ(stops_at_return, s.stops);
                if (ha != nullptr) {
                    tz9_sdk_disconnect(ha);
                    ASSERT_TRUE(wait_until([&] { return log.count("serial_task: task end") > ended; }));
                    ++ended;
                }
            }
        }
    }
}

}  // namespace
