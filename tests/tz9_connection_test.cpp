// A connection to a simulated box on a pty, driven through the exported functions:
// connect refusals, link states, acquisition and conversion, records, statistics, the
// gap filler, the data tap, time-outs and conservation of packets under link faults.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "kq_os/kq_time.h"
#include "module_lib/serial_ab/tap_receiver.h"
#include "serial/list_ports_seam.h"
#include "serial_ab/msg_pipe.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/tz9_registry_reset.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"
#include "tz9_handle.h"
#include "tz9_port_lease.h"

namespace {

using tz9test::BoxConfig;
using tz9test::BoxFaults;
using tz9test::SimBoxOnPort;

struct Packet {
    int64_t time_stamp, pkg_id, notify_id;
    int64_t clock_at_delivery;  // the application clock when the callback ran (0 without a box clock)
    std::vector<int32_t> eeg, acc;
    int32_t eeg_ch, eeg_count, acc_ch, acc_count;
    std::thread::id thread;
};

// What the callbacks saw; the callbacks are plain functions, so one recorder per process.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Packet> packets;
    std::vector<std::string> order;  // "start", "data", "stop", "box+", ...
    std::vector<std::thread::id> link_threads;
    std::vector<std::array<int64_t, 3>> lost;
    std::vector<std::array<int64_t, 3>> triggers;
    std::vector<int64_t> timeouts;
    bool fill_gaps = false;
    bool disconnect_in_callback = false;
    int stall_ms = 0;  // the next data callback blocks this long...
    int64_t stall_from_pkg = 0;  // ...the next one of a packet id at or above this one

    void note(const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(what);
        cv.notify_all();
    }
    int count(const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        return static_cast<int>(std::count(order.begin(), order.end(), what));
    }
    bool wait(const std::function<bool()>& pred, int seconds = 60) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(seconds), pred);
    }
    size_t packet_count() {
        std::lock_guard<std::mutex> g(m);
        return packets.size();
    }
};
Events* ev = nullptr;

// For conditions that no callback announces (what the box received, link flags).
bool poll_until(const std::function<bool()>& pred, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Application clock of the tests that need one: follows the box's clock, or stands still.
std::atomic<SimBoxOnPort*> clock_box{nullptr};
std::atomic<int64_t> still_clock{0};
std::atomic<int64_t> clock_step{0};  // how far the box clock was set back, as a wall clock can be
int64_t box_clock() { return 1700000000000LL + clock_box.load()->now_ms() - clock_step.load(); }
int64_t fixed_clock() { return still_clock.load(); }
// The box's clock when it last put out a packet: it stands still while the box sends
// none, so a read that a busy machine delays does not make a gap's time disagree with
// its ids.
int64_t sent_clock() { return 1700000000000LL + clock_box.load()->box.last_capture_us() / 1000; }
std::atomic<int> mono_clock_calls{0};
int64_t mono_clock() {
    ++mono_clock_calls;
    return 5000000 + get_cur_time_ms();
}
int64_t clock_now() { return clock_box.load() ? box_clock() : 0; }
// An application clock that notes every thread it is called on.
std::mutex clock_threads_lock;
std::set<std::thread::id> clock_threads;
int64_t thread_noting_clock() {
    {
        std::lock_guard<std::mutex> g(clock_threads_lock);
        clock_threads.insert(std::this_thread::get_id());
    }
    return mono_clock();
}

void on_data(Tz9Handle* h, Tz9NotifyData* d) {
    Packet p{d->time_stamp, d->pkg_id, d->notify_id, clock_now(), {}, {}, d->eeg_ch_count, d->eeg_count,
             d->acc_ch_count, d->acc_count, std::this_thread::get_id()};
    p.eeg.assign(d->eeg, d->eeg + d->eeg_ch_count * d->eeg_count);
    p.acc.assign(d->acc, d->acc + d->acc_ch_count * d->acc_count);
    bool disconnect;
    int stall = 0;
    {
        std::lock_guard<std::mutex> g(ev->m);
        ev->packets.push_back(std::move(p));
        ev->order.push_back("data");
        disconnect = ev->disconnect_in_callback;
        ev->disconnect_in_callback = false;
        if (d->pkg_id >= ev->stall_from_pkg) {
            stall = ev->stall_ms;
            ev->stall_ms = 0;
        }
        ev->cv.notify_all();
    }
    if (stall) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    if (disconnect) tz9_sdk_disconnect(h);
}
void on_start(Tz9Handle*) { ev->note("start"); }
void on_stop(Tz9Handle*) { ev->note("stop"); }
void on_box_up(Tz9Handle*) {
    {
        std::lock_guard<std::mutex> g(ev->m);
        ev->link_threads.push_back(std::this_thread::get_id());
    }
    ev->note("box+");
}
void on_box_down(Tz9Handle*) { ev->note("box-"); }
void on_rec_up(Tz9Handle*) {
    {
        std::lock_guard<std::mutex> g(ev->m);
        ev->link_threads.push_back(std::this_thread::get_id());
    }
    ev->note("rec+");
}
void on_rec_down(Tz9Handle*) {
    {
        std::lock_guard<std::mutex> g(ev->m);
        ev->link_threads.push_back(std::this_thread::get_id());
    }
    ev->note("rec-");
}
bool on_lost(Tz9Handle* h, int64_t last, int64_t lost, int64_t ms) {
    bool fill;
    {
        std::lock_guard<std::mutex> g(ev->m);
        ev->lost.push_back({last, lost, ms});
        fill = ev->fill_gaps;
    }
    return fill && tz9_sdk_lost_fill_0(h, last, lost, ms);
}
void on_trigger(Tz9Handle*, int64_t host, int32_t type, uint32_t value) {
    std::lock_guard<std::mutex> g(ev->m);
    ev->triggers.push_back({host, type, value});
    ev->cv.notify_all();
}
void on_timeout(Tz9Handle*, int64_t last_ms) {
    std::lock_guard<std::mutex> g(ev->m);
    ev->timeouts.push_back(last_ms);
    ev->cv.notify_all();
}
void on_timeout_other(Tz9Handle*, int64_t) { ev->note("timeout-other"); }


class Connection : public ::testing::Test {
protected:
    void SetUp() override { ev = &events; }
    void TearDown() override {
        if (handle) tz9_sdk_disconnect(handle);
        clock_box = nullptr;
        clock_step = 0;
        ev = nullptr;
    }
    // A box of the given recorder type, imported and connected.
    bool open(BoxConfig config, FuncTz9GetTime get_time = nullptr, double speed = 1.0) {
        box = std::make_unique<SimBoxOnPort>(std::move(config), speed);
        if (!box->available()) return false;
        clock_box = box.get();
        EXPECT_EQ(box->import(), 0);
        handle = tz9_sdk_connect(box->mac(), get_time);
        EXPECT_NE(handle, nullptr);
        return handle != nullptr;
    }
    // Moves the monotonic clock on by the box information period and waits until the
    // box has the request.
    void next_box_info_poll(tz9test::FakeClock& mono) {
        const auto polls = [&] {
            const auto c = box->box.commands();
            return std::count(c.begin(), c.end(), "AT+box_info?");
        };
        const auto before = polls();
        mono.advance_ms(10000);
        ASSERT_TRUE(poll_until([&] { return polls() > before; }));
    }
    bool wait_recorder_linked() {
        return poll_until([&] { return tz9_sdk_get_record_conn_state(handle); });
    }
    static BoxConfig config(int head_type) {
        BoxConfig c;
        c.head_type = head_type;
        return c;
    }
    void start() {
        ASSERT_TRUE(wait_recorder_linked());
        tz9_sdk_register_data_notify(handle, on_data);
        tz9_sdk_register_record_state_notify(handle, on_start, on_stop);
        tz9_sdk_set_pkg_lost_notify(handle, on_lost);
        ASSERT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_ok);
    }
    // A linked recorder (type 102, application clock mono_clock) with a 500 ms data
    // time-out to cb, on a box that sends nothing once acquisition starts.
    void connect_silent_box(FuncTz9RecorderTimeout cb) {
        ASSERT_TRUE(open(config(102), mono_clock));
        tz9_sdk_set_data_timeout(handle, 500, cb);
        ASSERT_TRUE(wait_recorder_linked());
        BoxFaults silent;
        silent.silent = true;
        box->box.set_faults(silent);
    }
    // A start on the silent box that goes on once the connection has stamped the arming
    // of the data time-out (its only call of the clock while no packet comes), so the
    // fake clock moves on only after that.
    void start_armed() {
        const int before = mono_clock_calls;
        ASSERT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_ok);
        ASSERT_TRUE(poll_until([&] { return mono_clock_calls > before; }));
    }
    bool wait_packets(size_t n, int seconds = 30) {
        return events.wait([&] { return events.packets.size() >= n; }, seconds);
    }
    void stop() {
        ASSERT_EQ(tz9_sdk_stop_acq(handle), e_tz9_sdk_ok);
        ASSERT_TRUE(events.wait([&] {
            return std::count(events.order.begin(), events.order.end(), std::string("stop")) > 0;
        }));
    }

    // Delivered + reported lost = the span of ids, the delivered ids are exactly those the
    // box sent intact within it, in order, and no stamp ran more than 2000 ms ahead of
    // the clock or went back.
    void expect_every_intact_packet_and_exact_loss() {
        const std::set<int64_t> intact = box->box.stats().intact_ids;
        std::lock_guard<std::mutex> g(events.m);
        const auto& p = events.packets;
        ASSERT_FALSE(p.empty());
        int64_t lost = 0;
        for (const auto& l : events.lost) lost += l[1];
        EXPECT_GT(lost, 0);
        EXPECT_EQ(static_cast<int64_t>(p.size()) + lost, p.back().pkg_id - p.front().pkg_id + 1);
        std::vector<int64_t> delivered, sent;
        for (const Packet& q : p) delivered.push_back(q.pkg_id);
        for (auto it = intact.lower_bound(p.front().pkg_id); it != intact.end() && *it <= p.back().pkg_id; ++it) {
            sent.push_back(*it);
        }
        std::vector<int64_t> missing, extra;
        std::set_difference(sent.begin(), sent.end(), delivered.begin(), delivered.end(), std::back_inserter(missing));
        std::set_difference(delivered.begin(), delivered.end(), sent.begin(), sent.end(), std::back_inserter(extra));
        EXPECT_TRUE(missing.empty() && extra.empty())
            << "sent intact but not delivered: " << ::testing::PrintToString(missing)
            << "; delivered but not sent intact: " << ::testing::PrintToString(extra);
        EXPECT_EQ(delivered, sent);
        for (size_t i = 1; i < p.size(); ++i) {
            ASSERT_EQ(p[i].notify_id, static_cast<int64_t>(i));
            ASSERT_GE(p[i].time_stamp, p[i - 1].time_stamp);
            if (p[i].clock_at_delivery != 0) {
                ASSERT_LE(p[i].time_stamp, p[i].clock_at_delivery + 2000) << "packet " << p[i].pkg_id;
            }
        }
        cJSON* lost_json = cJSON_Parse(tz9_sdk_get_record_pkg_lost(handle));
        ASSERT_NE(lost_json, nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(lost_json, "allLost")->valueint, lost);
        cJSON_Delete(lost_json);
    }

    tz9test::LogCapture log;
    Events events;
    std::unique_ptr<SimBoxOnPort> box;
    Tz9Handle* handle = nullptr;
};

#define NEED_PTY() \
    if (!SimBoxOnPort().available()) GTEST_SKIP() << "the simulated box needs a pty link, which this build lacks"

TEST_F(Connection, UnregisteredMacIsRefusedAtOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tz9_sdk_connect(0x0102030405AAULL, nullptr), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(log.count("tz9_sdk_connect: tz9_handle413give mac is empty"), 1);
}

TEST_F(Connection, OtherDeviceFamilyIsRefused) {
    NEED_PTY();
    BoxConfig c;
    c.box_id = "2201A1B2C3D4E5F7";
    c.box_mac = "A1B2C3D4E5F7";
    SimBoxOnPort other(c);
    ASSERT_EQ(other.import(), 0);
    EXPECT_EQ(tz9_sdk_connect(other.mac(), nullptr), nullptr);
    EXPECT_EQ(log.count("tz9_sdk_connect: tz9_handle400give mac'device_type is invaild"), 1);
}

TEST_F(Connection, LeasedPortIsRefused) {
    NEED_PTY();
    SimBoxOnPort b;
    ASSERT_EQ(b.import(), 0);
    Tz9PortLease lease(b.port());
    ASSERT_TRUE(lease.acquired());
    EXPECT_EQ(tz9_sdk_connect(b.mac(), nullptr), nullptr);
    EXPECT_EQ(log.count("TZ9 device is being scanned or used by another connection; retry later"), 1);
}

TEST_F(Connection, APortNameTooLongForALeaseIsReportedAsSuch) {
    const std::string port = "COM" + std::string(Tz9PortLease::max_name_bytes - 2, '9');
    ASSERT_EQ(tz9test::import_box("A1B2C3D4E5F8", port), 0);
    EXPECT_EQ(tz9_sdk_connect(0xA1B2C3D4E5F8ULL, nullptr), nullptr);
    EXPECT_EQ(log.count("tz9_sdk_connect: TZ9 device port name is too long for a port lease (at most 120 bytes)"),
              1);
    EXPECT_EQ(log.count("being scanned"), 0);
}

// Connect returns once the box has answered with its information: the box link is
// up and the recorder's state known.
TEST_F(Connection, LiveBoxLinkIsUpWhenConnectReturns) {
    NEED_PTY();
    ASSERT_TRUE(open(BoxConfig()));
    tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
    ASSERT_EQ(events.count("box+"), 1);
    EXPECT_EQ(events.link_threads.at(0), std::this_thread::get_id());
    EXPECT_EQ(tz9_sdk_get_box_mac(handle), box->mac());
    EXPECT_EQ(tz9_sdk_get_recoder_mac(handle), 0x665544332211ULL);
    EXPECT_STREQ(tz9_sdk_get_recoder_name(handle).str, "Wq65-5:66");
    // The box reports the recorder MAC with colons, 17 characters: the text is given as
    // its 12 digits rather than cut, and leads back to the MAC.
    const Tz9MacStr recorder_text = tz9_mac_to_str(tz9_sdk_get_recoder_mac(handle));
    EXPECT_STREQ(recorder_text.str, "112233445566");
    EXPECT_EQ(tz9_str_to_mac(recorder_text), 0x665544332211ULL);
    EXPECT_STREQ(tz9_sdk_get_box_name(handle).str, "box-sim");
    EXPECT_EQ(tz9_sdk_get_recoder_eeg_channel_count(handle), 2);
    EXPECT_EQ(tz9_sdk_get_eeg_phy_max(handle), 13021.0);
    EXPECT_EQ(tz9_sdk_get_eeg_phy_min(handle), -13021.0);
    EXPECT_STREQ(tz9_sdk_get_record_sample_rate(handle), "{}");
    EXPECT_STREQ(tz9_sdk_get_record_pkg_lost(handle), "{}");
    EXPECT_TRUE(wait_recorder_linked());
    const auto commands = box->box.commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0].rfind("AT+sync_time=", 0), 0u);
    EXPECT_EQ(commands[1], "AT+stop_acq");
    EXPECT_EQ(commands[2], "AT+box_info?");
}

// A recorder type outside the table, as a box reports it: nothing is derived from it.
TEST_F(Connection, AnUnknownRecorderTypeFromTheBoxIsTreatedAsUnknown) {
    NEED_PTY();
    ASSERT_TRUE(open(config(970)));
    ASSERT_TRUE(wait_recorder_linked());
    EXPECT_STREQ(tz9_sdk_get_recoder_name(handle).str, "Wq3ca-5:66");
    EXPECT_EQ(tz9_sdk_get_recoder_eeg_sample_rate(handle), 0.0);
    EXPECT_EQ(tz9_sdk_get_recoder_eeg_pkg_len(handle), 0);
    EXPECT_EQ(tz9_sdk_get_recoder_eeg_channel_count(handle), 0);
    EXPECT_EQ(tz9_sdk_get_recoder_acc_pkg_len(handle), 0);
    EXPECT_EQ(tz9_sdk_get_eeg_phy_max(handle), 0.0);
}

TEST_F(Connection, PositionComesFromThePortListing) {
    NEED_PTY();
    ASSERT_TRUE(open(BoxConfig()));
    const Tz9Device unlisted = tz9_sdk_get_position(handle);
    EXPECT_EQ(unlisted.mac, 0u);
    EXPECT_EQ(unlisted.hub_name.str[0], '\0');
    serial::list_ports_add_extra({box->port(), "simulated box", "USB\\VID_303A&PID_4001\\SIM"});
    const Tz9Device listed = tz9_sdk_get_position(handle);
    serial::list_ports_clear_extra();
    EXPECT_EQ(listed.mac, box->mac());
    EXPECT_EQ(listed.slot, 0);
    EXPECT_STREQ(listed.hub_name.str, "pc_usb_default");
    EXPECT_EQ(listed.device_type, 0);
}

TEST_F(Connection, SilentBoxGetsAHandleWithoutRecorder) {
    NEED_PTY();
    BoxConfig c;
    box = std::make_unique<SimBoxOnPort>(c);
    BoxFaults silent;
    silent.silent = true;
    box->box.set_faults(silent);
    ASSERT_EQ(box->import(), 0);
    handle = tz9_sdk_connect(box->mac(), nullptr);
    ASSERT_NE(handle, nullptr);
    tz9_sdk_register_conn_notify(handle, on_rec_up, on_rec_down);
    EXPECT_EQ(events.count("rec-"), 1);
    EXPECT_EQ(events.link_threads.at(0), std::this_thread::get_id());
    // The stored box information names a recorder type, but the recorder is not linked.
    EXPECT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_error);
}

TEST_F(Connection, BoxCommandsAndTheirRefusals) {
    NEED_PTY();
    ASSERT_TRUE(open(BoxConfig()));
    Tz9Name name{};
    memcpy(name.str, "abcdefghijklmnopqrst", 20);
    EXPECT_EQ(tz9_sdk_set_box_name(handle, &name), e_tz9_sdk_ok);
    EXPECT_STREQ(tz9_sdk_get_box_name(handle).str, "box-abcdefghijklmnop");
    Tz9Name too_long;
    memset(too_long.str, 'x', sizeof too_long.str);  // no NUL within 21 characters
    EXPECT_EQ(tz9_sdk_set_box_name(handle, &too_long), e_tz9_sdk_invalid_arg);
    EXPECT_EQ(tz9_sdk_set_box_name(handle, nullptr), e_tz9_sdk_invalid_arg);
    Tz9MacStr short_mac{};
    strcpy(short_mac.str, "aabbccddeef");
    EXPECT_FALSE(tz9_sdk_bind(handle, 0x66, &short_mac));
    Tz9MacStr mac{};
    strcpy(mac.str, "aabbccddeeff");
    EXPECT_TRUE(tz9_sdk_bind(handle, 0x66, &mac));
    EXPECT_EQ(tz9_sdk_gpio_trigger_out(handle, 4000000000u, -5), e_tz9_sdk_ok);
    EXPECT_EQ(tz9_sdk_restart(handle), e_tz9_sdk_ok);
    EXPECT_TRUE(poll_until([&] {
        auto c = box->box.commands();
        return std::find(c.begin(), c.end(), "AT+sys_restart") != c.end();
    }));
    const auto c = box->box.commands();
    EXPECT_NE(std::find(c.begin(), c.end(), "AT+ble_name=box-abcdefghijklmnopqrst"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "AT+bind_head=66,aabbccddeeff"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "AT+trig_out=4000000000,-5"), c.end());
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& s) { return s.rfind("AT+bind_head", 0) == 0; }), 1);
    EXPECT_EQ(log.count("bind_recorder: 66 AT+bind_head=66,aabbccddeeff"), 1);
    EXPECT_EQ(tz9_sdk_start_acq(nullptr), e_tz9_sdk_invalid_arg);
    tz9_sdk_disconnect(nullptr);
}

// Type 102: 4 channels, 10 samples per 20 ms packet, one accelerometer sample.
TEST_F(Connection, AcquisitionDeliversExactSamplesAndRecords) {
    NEED_PTY();
    BoxConfig c = config(102);
    c.eeg_wave = [](int ch, int64_t s) -> int16_t {
        if (ch == 0) return s % 2 ? 32767 : -32768;
        return static_cast<int16_t>(s * 7 - ch * 1000);
    };
    c.acc_wave = [](int axis, int64_t s) -> int16_t { return static_cast<int16_t>(axis == 0 ? -1234 - s : axis); };
    ASSERT_TRUE(open(c));
    start();
    ASSERT_TRUE(wait_packets(20));
    stop();
    std::vector<Packet> got;
    {
        std::lock_guard<std::mutex> g(events.m);
        got = events.packets;
        ASSERT_EQ(events.order.front(), "start");
        ASSERT_EQ(events.order.back(), "stop");
    }
    EXPECT_EQ(got.front().pkg_id, 2);  // the first packet of an acquisition is dropped
    for (size_t i = 0; i < got.size(); ++i) {
        const Packet& p = got[i];
        ASSERT_EQ(p.notify_id, static_cast<int64_t>(i));
        ASSERT_EQ(p.pkg_id, got.front().pkg_id + static_cast<int64_t>(i));
        ASSERT_EQ(p.eeg_ch, 4);
        ASSERT_EQ(p.eeg_count, 10);
        ASSERT_EQ(p.acc_ch, 3);
        ASSERT_EQ(p.acc_count, 1);
        EXPECT_NE(p.thread, std::this_thread::get_id());
        const int64_t first_sample = (p.pkg_id - 1) * 10;
        for (int s = 0; s < 10; ++s) {
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(p.eeg[s * 4 + ch], c.eeg_wave(ch, first_sample + s));
        }
        for (int a = 0; a < 3; ++a) ASSERT_EQ(p.acc[a], c.acc_wave(a, first_sample));
        if (i > 0) {
            ASSERT_GE(p.time_stamp, got[i - 1].time_stamp);
        }
    }
    EXPECT_EQ(tz9_sdk_get_acq_start_time(handle), got.front().time_stamp);
    // The finished record's statistics.
    cJSON* rate = cJSON_Parse(tz9_sdk_get_record_sample_rate(handle));
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(rate, "sampleRate")->valuedouble, 500.0);
    cJSON* detail = cJSON_GetObjectItem(rate, "detail");
    ASSERT_EQ(cJSON_GetArraySize(detail), 1);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(detail, 0), "startNotifyId")->valuedouble, 0);
    cJSON_Delete(rate);
    const char* lost1 = tz9_sdk_get_record_pkg_lost(handle);
    EXPECT_NE(std::string(lost1).find("\"allLost\":\t0"), std::string::npos);
    // A second record starts again from notify id 0 after its own dropped first packet.
    const size_t before = events.packet_count();
    ASSERT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_ok);
    ASSERT_TRUE(wait_packets(before + 3));
    {
        std::lock_guard<std::mutex> g(events.m);
        EXPECT_EQ(events.packets[before].notify_id, 0);
    }
    EXPECT_EQ(events.count("start"), 2);
    const std::string open_split = tz9_sdk_get_record_sample_rate(handle);
    EXPECT_EQ(open_split, "{\n\t\"sampleRate\":\tnull,\n\t\"detail\":\t[]\n}");
}

// With a clock that stands still, every stamp after a record's first comes from the
// packet ids alone: one stated interval per id. The first stamp of a record is the
// clock less the previous record's packet duration (nothing for the first record).
TEST_F(Connection, StillClockStampsFollowThePacketIds) {
    NEED_PTY();
    still_clock = 9000000;
    ASSERT_TRUE(open(config(102), fixed_clock));
    start();
    ASSERT_TRUE(wait_packets(10));
    stop();
    size_t first_record;
    {
        std::lock_guard<std::mutex> g(events.m);
        first_record = events.packets.size();
        for (size_t i = 0; i < first_record; ++i) {
            ASSERT_EQ(events.packets[i].time_stamp, 9000000 + 20 * static_cast<int64_t>(i));
        }
    }
    EXPECT_EQ(tz9_sdk_get_acq_start_time(handle), 9000000);
    ASSERT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_ok);
    ASSERT_TRUE(wait_packets(first_record + 5));
    std::lock_guard<std::mutex> g(events.m);
    for (size_t i = first_record; i < first_record + 5; ++i) {
        ASSERT_EQ(events.packets[i].time_stamp, 9000000 - 20 + 20 * static_cast<int64_t>(i - first_record));
    }
    EXPECT_EQ(tz9_sdk_get_acq_start_time(handle), 9000000 - 20);
}

// The data callback blocks for 2 s (16 s of the box's clock at speed 8) and the
// backlog then arrives in a burst: its stamps lie behind the clock at delivery (none
// more than 2000 ms ahead), none goes back, and every packet comes.
TEST_F(Connection, BacklogAfterAStallIsNotStampedAhead) {
    NEED_PTY();
    ASSERT_TRUE(open(config(102), box_clock, 8.0));
    start();
    ASSERT_TRUE(wait_packets(50));
    {
        std::lock_guard<std::mutex> g(events.m);
        events.stall_ms = 2000;
    }
    ASSERT_TRUE(wait_packets(events.packet_count() + 1200, 60));
    stop();
    std::lock_guard<std::mutex> g(events.m);
    const auto& p = events.packets;
    for (size_t i = 1; i < p.size(); ++i) {
        ASSERT_EQ(p[i].pkg_id, p[i - 1].pkg_id + 1);
        ASSERT_GE(p[i].time_stamp, p[i - 1].time_stamp);
        ASSERT_LE(p[i].time_stamp, p[i].clock_at_delivery + 2000) << "packet " << p[i].pkg_id;
    }
}

// The application's wall clock steps back an hour during a record: the stamps follow
// the new clock within a few packets instead of standing still for an hour, and a
// trigger after the step is still reported, on the new clock.
TEST_F(Connection, ClockSteppingBackIsFollowed) {
    NEED_PTY();
    ASSERT_TRUE(open(config(102), box_clock, 4.0));
    tz9_sdk_register_trigger_notify(handle, on_trigger);
    start();
    ASSERT_TRUE(wait_packets(20));
    clock_step = 3600000;
    const size_t stepped = events.packet_count();
    ASSERT_TRUE(wait_packets(stepped + 50));
    const int64_t fired_ms = box_clock();
    box->box.fire_trigger(4, 200, box->now_ms() * 1000);
    ASSERT_TRUE(events.wait([&] { return events.triggers.size() == 1; }));
    stop();
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_NEAR(static_cast<double>(events.triggers[0][0]), static_cast<double>(fired_ms), 2000.0);
    const auto& p = events.packets;
    for (size_t i = stepped + 5; i < p.size(); ++i) {
        ASSERT_LE(p[i].time_stamp, p[i].clock_at_delivery + 2000) << "packet " << p[i].pkg_id;
        ASSERT_GE(p[i].time_stamp, p[i - 1].time_stamp);
    }
}

TEST_F(Connection, RecorderLinkFromFramesAndBoxInfo) {
    NEED_PTY();
    ASSERT_TRUE(open(BoxConfig()));
    ASSERT_TRUE(wait_recorder_linked());
    tz9_sdk_register_conn_notify(handle, on_rec_up, on_rec_down);
    EXPECT_EQ(events.count("rec+"), 1);
    box->box.set_head_connected(false);  // a 1033 frame
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "rec-") == 1; }));
    EXPECT_FALSE(tz9_sdk_get_record_conn_state(handle));
    box->box.set_head_connected(true);
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "rec+") == 2; }));
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_NE(events.link_threads.back(), std::this_thread::get_id());
}

// Box information is asked for every 10 s: a change of "headConnState" alone is
// reported once, and a new "headMac" renames the recorder and reports it unlinked
// then linked again.
TEST_F(Connection, RecorderStateFromBoxInfoPolls) {
    NEED_PTY();
    tz9test::FakeClock mono(4000000000000LL);
    ASSERT_TRUE(open(BoxConfig()));
    ASSERT_TRUE(wait_recorder_linked());
    tz9_sdk_register_conn_notify(handle, on_rec_up, on_rec_down);
    auto next_poll = [&] {
        next_box_info_poll(mono);
    };
    auto seen = [&](const char* what, long n) {
        return events.wait([&] { return std::count(events.order.begin(), events.order.end(), what) == n; });
    };
    box->box.set_head_connected(false, false);
    next_poll();
    ASSERT_TRUE(seen("rec-", 1));
    next_poll();  // the same state again: the answers are handled in order, so the
                  // next change's report shows that this one reported nothing
    box->box.set_head_connected(true, false);
    next_poll();
    ASSERT_TRUE(seen("rec+", 2));
    EXPECT_EQ(events.count("rec-"), 1);
    Tz9MacStr mac{};
    strcpy(mac.str, "0a6677889900");
    ASSERT_TRUE(tz9_sdk_bind(handle, 0x66, &mac));  // the box takes the new recorder
    next_poll();
    ASSERT_TRUE(seen("rec+", 3));
    EXPECT_EQ(tz9_sdk_get_recoder_mac(handle), 0x998877660aULL);
    EXPECT_STREQ(tz9_sdk_get_recoder_name(handle).str, "Wq66-9900");
    EXPECT_EQ(tz9_sdk_get_recoder_eeg_channel_count(handle), 4);  // type 0x66 = 102
    EXPECT_EQ(log.count("serial_task: handle->mheadMac modify 665544332211 to 998877660a"), 1);
    EXPECT_EQ(log.count("serial_task: tz9_handle863run time dev type chga1b2c3d4e5f6"), 1);
    EXPECT_EQ(events.count("rec-"), 2);
    EXPECT_EQ(events.count("rec+"), 3);
}

// Box information replies the connection cannot use: each leaves the recorder link
// down, and the log names why in one line, written again only when the reason changes.
// A good reply then links the recorder.
TEST_F(Connection, RefusedBoxInfoRepliesAreLoggedOncePerReason) {
    NEED_PTY();
    tz9test::FakeClock mono(5000000000000LL);
    BoxConfig unlinked;
    unlinked.head_connected = false;  // until the good reply at the end
    box = std::make_unique<SimBoxOnPort>(unlinked);
    ASSERT_EQ(box->import(), 0);  // with the box's good information
    std::string good = box->box.box_info_json();
    good.replace(good.find("\"headConnState\":0"), 17, "\"headConnState\":1");
    const auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Fault {
        std::string text;
        std::string line;
    };
    const std::vector<Fault> faults = {
        {replaced("{", "{\"extra\":{\"a\":1},"), "serial_task: box_info reply refused: not a valid JSON object\n"},
        {replaced("\"headConnState\":1", "\"headConnState\":null"),
         "serial_task: box_info reply: \"headConnState\" is not a number, read as absent\n"},
        {replaced("\"headConnState\":1", "\"headConnState\":[1]"),
         "serial_task: box_info reply refused: a character outside the reply set\n"},
        {replaced("\"boxName\":\"box-sim\"", "\"boxName\":\"" + std::string(100000, 'n') + "\""),
         "serial_task: box_info reply refused: longer than the reply window\n"},
        // Wide commas pass the reply's character test; the recorder's name is cut from
        // the end of its MAC text. Read without a recorder, the reply is still used.
        {replaced("\"headMac\":\"11:22:33:44:55:66\",\"headType\":101,\"headConnState\":1",
                  "\"headMac\":\"\xEF\xBC\x8C\xEF\xBC\x8C\",\"headType\":101,\"headConnState\":0"),
         "serial_task: box_info reply: \"headMac\" is not a MAC text, read as absent\n"},
    };
    // Connect waits for a first good reply (on the frozen clock it would wait for ever).
    handle = tz9_sdk_connect(box->mac(), nullptr);
    ASSERT_NE(handle, nullptr);
    tz9_sdk_register_conn_notify(handle, on_rec_up, on_rec_down);
    auto next_poll = [&] { next_box_info_poll(mono); };
    // Replies are handled in order: once a fault's line is there, every reply before it
    // was handled, the same fault's repeat included.
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.line);
        box->box.set_box_info_text(f.text);
        next_poll();
        ASSERT_TRUE(poll_until([&] { return log.count(f.line) > 0; }, 60));
        next_poll();
    }
    EXPECT_FALSE(tz9_sdk_get_record_conn_state(handle));
    EXPECT_EQ(tz9_sdk_get_recoder_mac(handle), 0u);
    EXPECT_STREQ(tz9_sdk_get_recoder_name(handle).str, "");
    box->box.set_head_connected(true, false);
    box->box.set_box_info_text("");
    next_poll();
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "rec+") == 1; }, 60));
    for (const Fault& f : faults) EXPECT_EQ(log.count(f.line), 1) << f.line;
    EXPECT_EQ(log.count("box_info reply"), static_cast<int>(faults.size()));
}

// A box whose frames end in other bytes than "\r\n": every packet is delivered, and
// the frame parser writes no line per frame.
TEST_F(Connection, AnotherFrameTrailerDeliversEveryPacketQuietly) {
    NEED_PTY();
    BoxConfig c = config(102);
    c.trailer[0] = 0;
    c.trailer[1] = 0;
    ASSERT_TRUE(open(c, box_clock, 8.0));
    start();
    ASSERT_TRUE(wait_packets(300, 60));
    stop();
    const std::set<int64_t> intact = box->box.stats().intact_ids;
    std::vector<int64_t> delivered;
    {
        std::lock_guard<std::mutex> g(events.m);
        for (const Packet& p : events.packets) delivered.push_back(p.pkg_id);
        EXPECT_TRUE(events.lost.empty());
    }
    ASSERT_FALSE(delivered.empty());
    std::vector<int64_t> sent;
    for (auto it = intact.lower_bound(delivered.front()); it != intact.end() && *it <= delivered.back(); ++it) {
        sent.push_back(*it);
    }
    EXPECT_EQ(delivered, sent);
    EXPECT_EQ(static_cast<int64_t>(delivered.size()), delivered.back() - delivered.front() + 1);
    // Reply text between frames may each cost one line; the frames themselves none.
    EXPECT_LE(log.count("msg_start_cmp"), static_cast<int>(box->box.commands().size()));
}

// Box silent for 15 s of the monotonic clock: the I/O thread re-initialises the USB
// link, reports the box down, reopens the port and re-sends the acquisition state.
TEST_F(Connection, SilentLinkIsReopenedAndAcquisitionResumed) {
    NEED_PTY();
    tz9test::FakeClock mono(1000000000000LL);
    ASSERT_TRUE(open(config(102)));
    tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
    start();
    ASSERT_TRUE(wait_packets(5));
    BoxFaults silent;
    silent.silent = true;
    box->box.set_faults(silent);
    // What the box sent before it fell silent is read first: bytes read after the clock
    // jump would feed the heartbeat at the new time.
    const int64_t last_sent = *box->box.stats().intact_ids.rbegin();
    ASSERT_TRUE(events.wait([&] { return !events.packets.empty() && events.packets.back().pkg_id >= last_sent; }));
    const size_t commands_before = box->box.commands().size();
    mono.advance_ms(15001);
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "box-") == 1; }));
    box->box.set_faults(BoxFaults());
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "box+") == 2; }));
    ASSERT_TRUE(poll_until([&] {
        auto c = box->box.commands();
        return std::count(c.begin() + static_cast<std::ptrdiff_t>(commands_before), c.end(), "AT+start_acq") >= 2;
    }));
    auto c = box->box.commands();
    // The periodic box_info request falls due with the same clock jump and may come
    // before or after the silence is noticed.
    std::vector<std::string> after;
    std::copy_if(c.begin() + static_cast<std::ptrdiff_t>(commands_before), c.end(), std::back_inserter(after),
                 [](const std::string& cmd) { return cmd != "AT+box_info?"; });
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after[0], "AT+usb_reinit");
    EXPECT_EQ(after[1].rfind("AT+sync_time=", 0), 0u);
    EXPECT_EQ(after[2], "AT+start_acq");
    EXPECT_EQ(after[3], "AT+start_acq");
    EXPECT_EQ(log.count("serial_task: tcp timeout"), 1);
    const size_t before = events.packet_count();
    EXPECT_TRUE(wait_packets(before + 5));
}

// Application threads write commands while the I/O thread closes and reopens the port;
// each write either reaches the box whole or fails with status 1.
TEST_F(Connection, CommandsDuringReopensArriveWholeOrFail) {
    NEED_PTY();
    tz9test::FakeClock mono(3000000000000LL);
    ASSERT_TRUE(open(BoxConfig()));
    tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
    std::atomic<bool> stop_writing{false};
    std::atomic<int> ok{0};
    std::thread writer([&] {
        for (uint32_t v = 0; !stop_writing; ++v) {
            if (tz9_sdk_gpio_trigger_out(handle, v, 1) == e_tz9_sdk_ok) ++ok;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    BoxFaults silent;
    silent.silent = true;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        box->box.set_faults(silent);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mono.advance_ms(15001);
        ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "box-") == cycle; }));
        box->box.set_faults(BoxFaults());
        ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "box+") == cycle + 1; }));
    }
    stop_writing = true;
    writer.join();
    EXPECT_GT(ok.load(), 0);
    auto whole_commands = [&] {
        int whole = 0;
        for (const std::string& c : box->box.commands()) {
            if (c.rfind("AT+trig_out=", 0) == 0 && c.substr(c.size() - 2) == ",1") ++whole;
        }
        return whole;
    };
    // The last writes may still be on their way through the pty (or its relay under
    // Wine); a few written just before a close may be lost with the port.
    EXPECT_TRUE(tz9test::wait_until([&] { return whole_commands() >= ok.load() - 3; }))
        << whole_commands() << " of " << ok.load();
    for (const std::string& c : box->box.commands()) {
        if (c.rfind("AT+trig_out=", 0) == 0) {
            EXPECT_EQ(c.substr(c.size() - 2), ",1") << c;
        }
    }
}

// The application clock runs with the (fake) monotonic clock: each repeat during one
// silence reports the same stamp, that of the arming, not "one period ago".
TEST_F(Connection, DataTimeOutRepeatsWithTheLastPacketStamp) {
    NEED_PTY();
    tz9test::FakeClock mono(2000000000000LL);
    ASSERT_NO_FATAL_FAILURE(connect_silent_box(on_timeout));  // acquisition requested, no packet comes
    const int64_t armed = mono_clock();
    ASSERT_NO_FATAL_FAILURE(start_armed());
    for (size_t n = 1; n <= 3; ++n) {
        mono.advance_ms(501);
        ASSERT_TRUE(events.wait([&] { return events.timeouts.size() == n; }));
        EXPECT_EQ(events.timeouts[n - 1], armed) << n;
    }
    tz9_sdk_stop_acq(handle);
}

// A new time-out callback set during an acquisition waits for the next successful
// start: the running acquisition keeps reporting to the one it started with.
TEST_F(Connection, DataTimeOutCallbackChangesAtTheNextStart) {
    NEED_PTY();
    tz9test::FakeClock mono(2000000000000LL);
    ASSERT_NO_FATAL_FAILURE(connect_silent_box(on_timeout));
    ASSERT_NO_FATAL_FAILURE(start_armed());
    mono.advance_ms(501);
    ASSERT_TRUE(events.wait([&] { return events.timeouts.size() == 1; }));

    tz9_sdk_set_data_timeout(handle, 500, on_timeout_other);
    mono.advance_ms(501);
    ASSERT_TRUE(events.wait([&] { return events.timeouts.size() == 2; }));
    EXPECT_EQ(events.count("timeout-other"), 0);

    tz9_sdk_stop_acq(handle);
    ASSERT_NO_FATAL_FAILURE(start_armed());
    mono.advance_ms(501);
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "timeout-other") == 1; }));
    tz9_sdk_stop_acq(handle);
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_EQ(events.timeouts.size(), 2u);
}

// The application's clock need not be thread-safe: the connection calls it on its I/O
// thread only, also for the stamp of a data time-out armed by a start.
TEST_F(Connection, TheApplicationClockIsCalledOnTheIoThreadOnly) {
    NEED_PTY();
    {
        std::lock_guard<std::mutex> g(clock_threads_lock);
        clock_threads.clear();
    }
    ASSERT_TRUE(open(config(102), thread_noting_clock));
    tz9_sdk_set_data_timeout(handle, 600000, on_timeout);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_packets(5));
    ASSERT_NO_FATAL_FAILURE(stop());
    tz9_sdk_disconnect(handle);
    handle = nullptr;
    std::thread::id io;
    {
        std::lock_guard<std::mutex> g(events.m);
        io = events.packets.front().thread;
    }
    ASSERT_NE(io, std::this_thread::get_id());
    std::lock_guard<std::mutex> g(clock_threads_lock);
    EXPECT_EQ(clock_threads, std::set<std::thread::id>{io});
}

TEST_F(Connection, TriggersArriveOnTheHostTimeLine) {
    NEED_PTY();
    ASSERT_TRUE(open(config(102), box_clock));
    tz9_sdk_register_trigger_notify(handle, on_trigger);
    start();
    ASSERT_TRUE(wait_packets(5));
    box->box.fire_trigger(3, 9, 0);  // device time of the box's clock start: far in the past
    ASSERT_TRUE(wait_packets(8));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> g(events.m);
        EXPECT_TRUE(events.triggers.empty());
    }
    // Fired now: within a packet of the last one, so it is placed and reported once.
    SimBoxOnPort* b = box.get();
    const int64_t fired_ms = box_clock();
    b->box.fire_trigger(4, 200, b->now_ms() * 1000);
    ASSERT_TRUE(events.wait([&] { return events.triggers.size() == 1; }));
    ASSERT_TRUE(wait_packets(events.packet_count() + 5));
    std::lock_guard<std::mutex> g(events.m);
    ASSERT_EQ(events.triggers.size(), 1u);
    EXPECT_EQ(events.triggers[0][1], 4);
    EXPECT_EQ(events.triggers[0][2], 200u);
    // Placed through the last packet's smoothed stamp, which a busy machine can delay by
    // a few hundred ms; a wrong mapping is off by the box clock's whole age instead.
    EXPECT_NEAR(static_cast<double>(events.triggers[0][0]), static_cast<double>(fired_ms), 500.0);
}

TEST_F(Connection, GapFillerKeepsNotifyIdsContiguous) {
    NEED_PTY();
    ASSERT_TRUE(open(config(102), box_clock, 4.0));
    BoxFaults drops;
    drops.drop = 0.05;
    drops.seed = 11;
    box->box.set_faults(drops);
    events.fill_gaps = true;
    start();
    ASSERT_TRUE(wait_packets(400));
    stop();
    std::lock_guard<std::mutex> g(events.m);
    ASSERT_FALSE(events.lost.empty());
    int64_t zero_filled = 0, lost_sum = 0;
    for (const auto& l : events.lost) lost_sum += l[1];
    for (size_t i = 0; i < events.packets.size(); ++i) {
        const Packet& p = events.packets[i];
        ASSERT_EQ(p.notify_id, static_cast<int64_t>(i));
        ASSERT_EQ(p.pkg_id, events.packets[0].pkg_id + static_cast<int64_t>(i));
        if (i > 0) {
            ASSERT_GE(p.time_stamp, events.packets[i - 1].time_stamp);
        }
        if (std::all_of(p.eeg.begin(), p.eeg.end(), [](int32_t v) { return v == 0; })) ++zero_filled;
    }
    EXPECT_EQ(zero_filled, lost_sum);
}

TEST_F(Connection, GapFillerRefusesNegativeCounts) {
    NEED_PTY();
    ASSERT_TRUE(open(BoxConfig()));
    tz9_sdk_register_data_notify(handle, on_data);
    EXPECT_FALSE(tz9_sdk_lost_fill_0(handle, 0, -1, 100));
    EXPECT_FALSE(tz9_sdk_lost_fill_0(handle, 0, -5, 100));
    EXPECT_TRUE(tz9_sdk_lost_fill_0(handle, 0, 0, 100));
    EXPECT_EQ(events.packet_count(), 0u);
    EXPECT_TRUE(tz9_sdk_lost_fill_0(handle, 0, 3, 100));
    std::lock_guard<std::mutex> g(events.m);
    ASSERT_EQ(events.packets.size(), 3u);
    EXPECT_EQ(events.packets[0].time_stamp, 25);
    EXPECT_EQ(events.packets[2].time_stamp, 75);
    EXPECT_EQ(events.packets[2].notify_id, 3);
}

// Random drops, bad CRCs, truncated frames, wrong Length fields and garbage on an
// accelerated link: every packet the box sent intact is delivered, every other one of
// the record is reported lost.
TEST_F(Connection, PacketsAreConservedUnderLinkFaults) {
    NEED_PTY();
    ASSERT_TRUE(open(config(102), box_clock, 8.0));
    BoxFaults faults = BoxFaults::damaged_frames(5);
    faults.drop = 0.02;
    faults.no_crc = 0.1;
    box->box.set_faults(faults);
    start();
    ASSERT_TRUE(wait_packets(2000, 60));
    stop();
    expect_every_intact_packet_and_exact_loss();
}

// The box's clock runs 1 % fast, frames are damaged at random (CRC, cut, Length,
// garbage), the radio loses 404 ids (about 8 s) while the application is slow to read
// the packets before them, and later the link falls silent for a heartbeat reopen and
// then releases its backlog: every intact packet is delivered in order, no stamp runs
// ahead of the clock, and the packet-lost callback and the statistics count exactly
// the ids the box produced but did not deliver intact.
TEST_F(Connection, LossIsExactAcrossDamageOutagesAndReopens) {
    NEED_PTY();
    tz9test::FakeClock mono(6000000000000LL);
    BoxConfig c = config(102);
    c.clock_ratio = 1.01;
    // A gap's ids are trusted when the host time agrees within 5 %: the application
    // clock follows what the box sent, so a late read (a busy machine, the pty relay
    // under Wine) cannot move the time of a gap.
    ASSERT_TRUE(open(c, sent_clock, 2.0));
    tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
    BoxFaults faults = BoxFaults::damaged_frames(9);
    faults.withhold_first_id = 600;
    faults.withhold_last_id = 600 + 403;
    box->box.set_faults(faults);
    {
        // The packets before the gap are read 3 s of the box's clock late, as on a busy
        // machine: the gap's time must still agree with its ids.
        std::lock_guard<std::mutex> g(events.m);
        events.stall_from_pkg = 585;
        events.stall_ms = 1500;
    }
    start();
    ASSERT_TRUE(wait_packets(1500, 60));
    BoxFaults silent = faults;
    silent.silent = true;
    box->box.set_faults(silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what was in flight is read
    mono.advance_ms(15001);
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "box-") == 1; }));
    // The box speaks again on the reopened port: its link comes back once it answers.
    box->box.set_faults(faults);
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "box+") == 2; }));
    ASSERT_TRUE(wait_packets(events.packet_count() + 500, 60));
    stop();
    expect_every_intact_packet_and_exact_loss();
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_TRUE(std::any_of(events.lost.begin(), events.lost.end(), [](const auto& l) { return l[1] >= 404; }));
}

TEST_F(Connection, DisconnectFromItsOwnCallback) {
    NEED_PTY();
    ASSERT_TRUE(open(config(102)));
    events.disconnect_in_callback = true;
    start();
    ASSERT_TRUE(wait_packets(1));
    handle = nullptr;  // the connection ends itself after the I/O thread's pass
    EXPECT_TRUE(poll_until([&] { return log.contains("serial_task: task end"); }));
    // The port and its lease are free again.
    Tz9Handle* again = nullptr;
    ASSERT_TRUE(poll_until([&] { return (again = tz9_sdk_connect(box->mac(), nullptr)) != nullptr; }));
    handle = again;
    EXPECT_EQ(events.packet_count(), 1u);
}

TEST_F(Connection, DataTapGetsEachDeliveredPacketOnly) {
    NEED_PTY();
    tz9test::TapReceiver receiver;
    still_clock = 5000000;
    ASSERT_TRUE(open(config(102), fixed_clock));
    ASSERT_TRUE(GMsgPIPE::get_ins()->set_notify_en("127.0.0.1", receiver.port));
    ASSERT_TRUE(wait_recorder_linked());
    tz9_sdk_register_record_state_notify(handle, on_start, on_stop);
    ASSERT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_ok);
    ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "start") == 1; }));
    EXPECT_EQ(receiver.next(300), "<none>");  // no data callback: nothing for the tap
    tz9_sdk_register_data_notify(handle, on_data);
    ASSERT_TRUE(wait_packets(3));
    std::string datagram;
    Packet p;
    // The datagram of a packet that the callback saw.
    for (int i = 0; i < 10; ++i) {
        datagram = receiver.next(5000);
        ASSERT_NE(datagram, "<none>");
        const size_t body = datagram.find(std::string("{\"type\":\"data\"}\0", 16));
        ASSERT_NE(body, std::string::npos);
        cJSON* o = cJSON_Parse(datagram.c_str() + body + 16);
        ASSERT_NE(o, nullptr);
        const int64_t id = static_cast<int64_t>(cJSON_GetObjectItem(o, "pkg_id")->valuedouble);
        cJSON_Delete(o);
        std::lock_guard<std::mutex> g(events.m);
        auto it = std::find_if(events.packets.begin(), events.packets.end(),
                               [&](const Packet& q) { return q.notify_id == id; });
        if (it != events.packets.end()) {
            p = *it;
            break;
        }
    }
    ASSERT_EQ(p.eeg_ch, 4);
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "timestamp", 5000000 - 20);
    cJSON_AddNumberToObject(o, "pkg_id", static_cast<double>(p.notify_id));
    cJSON_AddNumberToObject(o, "eeg_ch_count", 4);
    cJSON_AddNumberToObject(o, "eeg_count", 10);
    cJSON_AddNumberToObject(o, "acc_ch_count", 3);
    cJSON_AddNumberToObject(o, "acc_count", 1);
    cJSON_AddNumberToObject(o, "eeg_offset", 0);
    cJSON_AddNumberToObject(o, "acc_offset", 160);
    cJSON_AddStringToObject(o, "dataformat", "int32");
    char* text = cJSON_Print(o);
    std::string expected("{\"type\":\"data\"}\0", 16);
    expected += text;
    expected.push_back('\0');
    cJSON_free(text);
    cJSON_Delete(o);
    expected.append(reinterpret_cast<const char*>(p.eeg.data()), p.eeg.size() * 4);
    expected.append(reinterpret_cast<const char*>(p.acc.data()), p.acc.size() * 4);
    ASSERT_GE(datagram.size(), expected.size());
    EXPECT_EQ(datagram.substr(datagram.size() - expected.size()), expected);
    // The head names the box and the recorder.
    cJSON* head = cJSON_Parse(datagram.c_str());
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(head, "box"), "mac")->valuestring, "A1B2C3D4E5F6");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(head, "head"), "mac")->valuestring, "11:22:33:44:55:66");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(head, "head"), "id")->valuestring, "KQH220033445566");
    cJSON_Delete(head);
    tz9_sdk_stop_acq(handle);
}


// What a connection and the registry tell of its recorder: the MAC, the name, the
// texts of that MAC and of 0, and the recorder the data tap names (read from the
// first data datagram of a short acquisition, sent to a receiver of its own).
std::string recorder_told(Tz9Handle* handle) {
    const auto text = [](Tz9MacStr m) { return std::string(m.str, strnlen(m.str, sizeof m.str)); };
    const Tz9Mac mac = tz9_sdk_get_recoder_mac(handle);
    char mac_hex[32];
    std::snprintf(mac_hex, sizeof mac_hex, "%llx", static_cast<unsigned long long>(mac));
    std::string told = std::string("mac=") + mac_hex + " name=" + tz9_sdk_get_recoder_name(handle).str +
                       " str=" + text(tz9_mac_to_str(mac)) + " id=" + text(tz9_mac_to_ID(mac)) +
                       " str(0)=" + text(tz9_mac_to_str(0)) + " id(0)=" + text(tz9_mac_to_ID(0));
    tz9test::TapReceiver receiver;
    if (!GMsgPIPE::get_ins()->set_notify_en("127.0.0.1", receiver.port)) return told + " tap=not registered";
    const int starts = ev->count("start");
    const int stops = ev->count("stop");
    tz9_sdk_register_data_notify(handle, on_data);
    tz9_sdk_register_record_state_notify(handle, on_start, on_stop);
    const auto seen = [](const char* what) {  // under the events' lock
        return static_cast<int>(std::count(ev->order.begin(), ev->order.end(), what));
    };
    if (tz9_sdk_start_acq(handle) != e_tz9_sdk_ok || !ev->wait([&] { return seen("start") > starts; }))
        return told + " tap=no acquisition";
    std::string datagram;
    for (int i = 0; i < 20 && datagram.find(std::string("{\"type\":\"data\"}\0", 16)) == std::string::npos; ++i)
        datagram = receiver.next();
    tz9_sdk_stop_acq(handle);
    if (!ev->wait([&] { return seen("stop") > stops; })) return told + " tap=not stopped";
    cJSON* json = cJSON_Parse(datagram.c_str());  // the head ends at its NUL
    const cJSON* head = cJSON_GetObjectItem(json, "head");
    const auto field = [head](const char* key) {
        const char* value = cJSON_GetStringValue(cJSON_GetObjectItem(head, key));
        return value ? std::string(value) : std::string("<none>");
    };
    told += " tap=" + field("mac") + "|" + field("id") + "|" + field("name");
    cJSON_Delete(json);
    return told;
}

// A recorder MAC of 0 names no recorder, whether the stored box information (import)
// or a box information reply brings it: no name, no text or ID for 0, an empty
// identity in the data tap. A bind to a real recorder and back to the all-zero text.
TEST_F(Connection, ARecorderMacOfZeroIsNoRecorderHoweverItArrives) {
    NEED_PTY();
    tz9test::FakeClock mono(7000000000000LL);
    BoxConfig zero;
    zero.head_mac = "000000000000";
    const std::string none = "mac=0 name= str= id= str(0)= id(0)= tap=||";
    struct Step {
        const char* bind;  // nullptr: as imported and connected
        std::string told;
    };
    const Step steps[] = {
        {nullptr, none},
        {"0a6677889900",
         "mac=998877660a name=Wq66-9900 str=0a6677889900 id=KQH660077889900 str(0)= id(0)= "
         "tap=0a6677889900|KQH660077889900|Wq66-9900"},
        {"000000000000", none},
    };
    ASSERT_TRUE(open(zero));
    ASSERT_TRUE(wait_recorder_linked());
    tz9_sdk_register_conn_notify(handle, on_rec_up, on_rec_down);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.bind ? step.bind : "imported");
        if (step.bind != nullptr) {
            Tz9MacStr mac{};
            std::strcpy(mac.str, step.bind);
            const int relinks = events.count("rec+");
            ASSERT_TRUE(tz9_sdk_bind(handle, 0x66, &mac));
            // The next box information reply carries the new recorder MAC; the recorder
            // is reported relinked once the connection has taken it.
            next_box_info_poll(mono);
            ASSERT_TRUE(events.wait([&] { return std::count(events.order.begin(), events.order.end(), "rec+") > relinks; }));
        }
        EXPECT_EQ(recorder_told(handle), step.told);
    }
}

}  // namespace
