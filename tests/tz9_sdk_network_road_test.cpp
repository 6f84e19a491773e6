// The main road over the network, through the exported functions only: boxes of two
// recorder types behind a simulated hub are enumerated through the scan service,
// connected over their network ports, acquire with every callback registered, stop,
// report their statistics and disconnect.
// ctest-resource-lock: scan_service
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_wait.h"

using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::wait_until;

namespace {

// What each connection's callbacks saw; the callbacks are plain functions.
struct Seen {
    int packets = 0;
    int eeg_channels = 0;
    int triggers = 0;
    int starts = 0;
    int stops = 0;
    int box_up = 0;
    int recorder_up = 0;
};
// Callbacks run on library threads while the test thread polls, so every read and write of seen
// goes through this lock.
std::mutex seen_lock;
std::map<Tz9Handle*, Seen> seen;

// Returns a copy taken under the lock; operator[] adds a zeroed entry for a handle not seen yet,
// so polling before any callback reads zeros.
Seen seen_by(Tz9Handle* h) {
    std::lock_guard<std::mutex> hold(seen_lock);
    return seen[h];
}
// A pointer to a Seen counter lets one function serve each counting callback.
void note(Tz9Handle* h, int Seen::*field) {
    std::lock_guard<std::mutex> hold(seen_lock);
    ++(seen[h].*field);
}

// Locks directly rather than through note because it updates two fields in one step.
void on_data(Tz9Handle* h, Tz9NotifyData* d) {
    std::lock_guard<std::mutex> hold(seen_lock);
    ++seen[h].packets;
    seen[h].eeg_channels = d->eeg_ch_count;
}
void on_trigger(Tz9Handle* h, int64_t, int32_t, uint32_t) { note(h, &Seen::triggers); }
void on_start(Tz9Handle* h) { note(h, &Seen::starts); }
void on_stop(Tz9Handle* h) { note(h, &Seen::stops); }
void on_box_up(Tz9Handle* h) { note(h, &Seen::box_up); }
void on_recorder_up(Tz9Handle* h) { note(h, &Seen::recorder_up); }
// The remaining callbacks only fill their registration slots; they record nothing the test checks.
void on_down(Tz9Handle*) {}
void on_timeout(Tz9Handle*, int64_t) {}
bool on_lost(Tz9Handle*, int64_t, int64_t, int64_t) { return false; }

// cJSON_Parse returns null on text that is not JSON, so both malformed text and valid non-object
// JSON give false.
bool is_json_object(const char* text) {
    cJSON* parsed = cJSON_Parse(text);
    const bool object = parsed != nullptr && cJSON_IsObject(parsed);
    cJSON_Delete(parsed);
    return object;
}

// slot is 1-based; the hub box gets interface slot - 1 (slot 2 becomes interface 1), and
// enumeration is expected to report slot again.
struct RoadBox {
    std::string id;
    int head_type;
    std::string box_mac;
    int slot;
};

}  // namespace

TEST(NetworkRoad, EnumerateConnectAcquireStopReportDisconnect) {
    tz9test::use_private_scan_service();
    const std::vector<RoadBox> boxes = {{"road-a", 102, "A1B2C3D4E501", 1}, {"road-b", 194, "A1B2C3D4E502", 2}};
    HubSimulator hub("hub-road", 0, "127.0.93.13");
    for (const RoadBox& b : boxes) {
        HubBox box;
        box.id = b.id;
        box.interface = b.slot - 1;
        box.box.head_type = b.head_type;
        box.box.box_mac = b.box_mac;
        box.box.box_id = "2101" + b.box_mac;
        hub.add_box(box);
    }
    hub.start_announcing(50);

    // The first enumeration starts the hub discovery; the boxes appear once the hub
    // has announced itself and sent its list.
    const Tz9Device* found = tz9test::enumerate_until_count(boxes.size(), tz9_sdk_enum_device);
    // Asserting here stops the test before the copy below can read past a shorter list.
    ASSERT_EQ(tz9test::listed_count(found), boxes.size());
    // The slot check below assumes enumeration lists the boxes in the same order as boxes.
    const std::vector<Tz9Device> devices(found, found + boxes.size());
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_STREQ(devices[i].hub_name.str, "hub-road");
        EXPECT_EQ(devices[i].slot, boxes[i].slot);
        EXPECT_EQ(devices[i].conn_state, 0);
    }

    std::vector<Tz9Handle*> handles;
    for (const Tz9Device& d : devices) {
        Tz9Handle* h = tz9_sdk_connect(d.mac, nullptr);
        ASSERT_NE(h, nullptr) << tz9_mac_to_str(d.mac).str;
        EXPECT_EQ(tz9_sdk_get_box_mac(h), d.mac);
        tz9_sdk_register_data_notify(h, on_data);
        tz9_sdk_register_trigger_notify(h, on_trigger);
        tz9_sdk_register_record_state_notify(h, on_start, on_stop);
        tz9_sdk_register_box_conn_notify(h, on_box_up, on_down);
        tz9_sdk_register_conn_notify(h, on_recorder_up, on_down);
        tz9_sdk_set_pkg_lost_notify(h, on_lost);
        tz9_sdk_set_data_timeout(h, 5000, on_timeout);
        handles.push_back(h);
    }
    for (Tz9Handle* h : handles) {
        // Acquisition starts only after both the box and the recorder link have reported up.
        EXPECT_TRUE(wait_until([&] { return seen_by(h).box_up > 0 && seen_by(h).recorder_up > 0; }));
        EXPECT_EQ(tz9_sdk_start_acq(h), e_tz9_sdk_ok);
    }
    // Gets a longer limit (30000) than the other waits, because 50 packets must arrive on each
    // connection.
    for (Tz9Handle* h : handles) EXPECT_TRUE(wait_until([&] { return seen_by(h).packets >= 50; }, 30000));
    // Each box fires its trigger at its own runner's current time.
    for (const RoadBox& b : boxes) hub.box(b.id).fire_trigger(2, 77, hub.runner(b.id).now_us());
    for (size_t i = 0; i < handles.size(); ++i) {
        Tz9Handle* h = handles[i];
        EXPECT_TRUE(wait_until([&] { return seen_by(h).triggers > 0; }));
        EXPECT_EQ(tz9_sdk_stop_acq(h), e_tz9_sdk_ok);
        // The statistics are read only after the stop callback, so the counts and reports are
        // final.
        EXPECT_TRUE(wait_until([&] { return seen_by(h).stops > 0; }));
        const Seen s = seen_by(h);
        EXPECT_EQ(s.starts, 1);
        EXPECT_EQ(s.eeg_channels, tz9_sdk_get_recoder_eeg_channel_count(h));
        EXPECT_EQ(tz9_sdk_get_recoder_eeg_sample_rate(h), boxes[i].head_type == 194 ? 1000.0 : 500.0);
        EXPECT_TRUE(is_json_object(tz9_sdk_get_record_sample_rate(h))) << tz9_sdk_get_record_sample_rate(h);
        EXPECT_TRUE(is_json_object(tz9_sdk_get_record_pkg_lost(h))) << tz9_sdk_get_record_pkg_lost(h);
    }
    for (Tz9Handle* h : handles) tz9_sdk_disconnect(h);
    for (const RoadBox& b : boxes) {
        // After disconnect, each box must stop acquiring, and the last command it received must be
        // the stop.
        EXPECT_TRUE(wait_until([&] { return !hub.box(b.id).acquiring(); }));
        const std::vector<std::string> commands = hub.box(b.id).commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), "AT+stop_acq");
    }
    // Stops the scan service that the first enumeration started.
    tz9_sdk_scan_service_stop();
}
