// A network box whose hub goes away, through the exported functions: while the I/O
// thread tries to reopen the port, application commands fail at once instead of
// waiting for the reopen, and a disconnect ends the pause between open attempts.
// ctest-resource-lock: scan_service
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "serial_ab/serial_net_port_seam.h"
#include "support/bounded_run.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_wait.h"

using tz9test::HubBox;
using tz9test::HubSimulator;
using tz9test::wait_until;

namespace {

std::atomic<int> box_up{0};
void on_box_up(Tz9Handle*) { ++box_up; }
void on_box_down(Tz9Handle*) {}

// Every pause between open attempts lasts an hour: only an ended pause lets the
// I/O thread go on, so nothing here depends on how fast the machine is.
std::atomic<int> pauses{0};
uint32_t hour_long_pause(uint32_t) {
    ++pauses;
    return 3600u * 1000u;
}

// Hubs of other test runs on this machine may be listed too: only this box counts.
bool listed(Tz9Mac mac) {
    for (const Tz9Device* d = tz9_sdk_enum_device(); d != nullptr && d->mac != 0; ++d) {
        if (d->mac == mac) return true;
    }
    return false;
}

}  // namespace

TEST(NetworkReopen, CommandsFailAtOnceAndDisconnectEndsTheRetryPause) {
    tz9test::use_private_scan_service();
    serial_net_set_retry_pause(hour_long_pause);
    auto hub = std::make_unique<HubSimulator>("hub-reopen", 0, "127.0.93.14");
    HubBox box;
    box.id = "reopen-a";
    box.box.box_mac = "A1B2C3D4E511";
    box.box.box_id = "2101A1B2C3D4E511";
    hub->add_box(box);
    hub->start_announcing(50);
    const Tz9Mac mac = 0xA1B2C3D4E511ULL;
    ASSERT_TRUE(wait_until([&] { return listed(mac); }, 30000));
    Tz9Handle* handle = tz9_sdk_connect(mac, nullptr);
    ASSERT_NE(handle, nullptr);
    tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
    ASSERT_TRUE(wait_until([] { return box_up.load() > 0; }));

    // The hub and its box go away: the link drops and the reopen waits between attempts.
    hub.reset();
    ASSERT_TRUE(wait_until([] { return pauses.load() > 0; }, 60000));
    tz9test::run_bounded([&] { EXPECT_EQ(tz9_sdk_stop_acq(handle), e_tz9_sdk_error); });
    tz9test::run_bounded([&] { tz9_sdk_disconnect(handle); });
    // The disconnect ended the open: no further attempt, so no further pause.
    EXPECT_EQ(pauses.load(), 1);
    serial_net_set_retry_pause(nullptr);
    tz9_sdk_scan_service_stop();
}
