// Every export that takes a handle, called with a handle that is not open: NULL, one
// already disconnected, and an address the library never handed out. Each refuses with
// its type's "invalid" value and touches nothing (AddressSanitizer would see a read of
// freed or foreign memory), and no callback is called. The signal constants that do not
// depend on the recorder read no handle: they give their value (a caller may print a
// unit text without a connection).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"

namespace {

using tz9test::BoxConfig;
using tz9test::SimBoxOnPort;

// Each callback only counts its calls, so expect_all_refused can prove that no refused export
// called any of them; on_lost returns true only to fit the signature the export takes.
std::atomic<int> callbacks{0};
void on_link(Tz9Handle*) { ++callbacks; }
void on_data(Tz9Handle*, Tz9NotifyData*) { ++callbacks; }
void on_trigger(Tz9Handle*, int64_t, int32_t, uint32_t) { ++callbacks; }
void on_timeout(Tz9Handle*, int64_t) { ++callbacks; }
bool on_lost(Tz9Handle*, int64_t, int64_t, int64_t) { return ++callbacks > 0; }

// Compares byte by byte, padding included; for n == 0 it gives true.
bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

// name labels the failure through SCOPED_TRACE; check calls the export and carries its own
// expectations, since the refused value differs from row to row.
struct Refusal {
    const char* name;
    std::function<void(Tz9Handle*)> check;
};

// One row per handle-taking export with the value it gives for a handle that is not open.
std::vector<Refusal> refusals() {
    // Built once and copied into the lambdas by value, so each row owns its argument and nothing
    // dangles after refusals() returns.
    Tz9Name name{};
    strcpy(name.str, "name");
    Tz9MacStr mac{};
    strcpy(mac.str, "aabbccddeeff");
    // Rows whose export returns nothing (disconnect, set_data_timeout, the registrations) can only
    // show that the call returns and calls no callback. The digital limits 32767 and -32768 are
    // those of a signed 16-bit value, matching the resolution of 16 the rows above expect.
    return {
        {"tz9_sdk_disconnect", [](Tz9Handle* h) { tz9_sdk_disconnect(h); }},
        {"tz9_sdk_restart", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_restart(h), e_tz9_sdk_invalid_arg); }},
        {"tz9_sdk_bind", [mac](Tz9Handle* h) { EXPECT_FALSE(tz9_sdk_bind(h, 0x66, &mac)); }},
        {"tz9_sdk_set_box_name",
         [name](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_set_box_name(h, &name), e_tz9_sdk_invalid_arg); }},
        {"tz9_sdk_get_box_name",
         [](Tz9Handle* h) {
             // The whole record must be zero, not just its first byte, so a caller may copy it out
             // without finding leftover text past the terminator.
             const Tz9Name n = tz9_sdk_get_box_name(h);
             EXPECT_TRUE(all_zero(&n, sizeof n));
         }},
        {"tz9_sdk_gpio_trigger_out",
         [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_gpio_trigger_out(h, 1, 1), e_tz9_sdk_invalid_arg); }},
        {"tz9_sdk_get_position",
         [](Tz9Handle* h) {
             // Field by field rather than all_zero over the record, so bytes between fields are
             // not required to be zero.
             const Tz9Device d = tz9_sdk_get_position(h);
             EXPECT_TRUE(all_zero(&d.slot, sizeof d.slot));
             EXPECT_EQ(d.mac, 0u);
             EXPECT_TRUE(all_zero(&d.hub_name, sizeof d.hub_name));
             EXPECT_EQ(d.device_type, 0);
             EXPECT_EQ(d.conn_state, 0);
             EXPECT_EQ(d.box_info_len, 0);
             EXPECT_EQ(d.port_info_len, 0);
         }},
        {"tz9_sdk_get_box_mac", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_box_mac(h), 0u); }},
        {"tz9_sdk_get_recoder_mac", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_mac(h), 0u); }},
        {"tz9_sdk_get_recoder_name",
         [](Tz9Handle* h) {
             const Tz9Name n = tz9_sdk_get_recoder_name(h);
             EXPECT_TRUE(all_zero(&n, sizeof n));
         }},
        {"tz9_sdk_get_record_conn_state", [](Tz9Handle* h) { EXPECT_FALSE(tz9_sdk_get_record_conn_state(h)); }},
        {"tz9_sdk_start_acq", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_start_acq(h), e_tz9_sdk_invalid_arg); }},
        {"tz9_sdk_stop_acq", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_stop_acq(h), e_tz9_sdk_invalid_arg); }},
        {"tz9_sdk_set_data_timeout", [](Tz9Handle* h) { tz9_sdk_set_data_timeout(h, 100, on_timeout); }},
        {"tz9_sdk_get_acq_start_time", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_acq_start_time(h), 0); }},
        {"tz9_sdk_register_trigger_notify", [](Tz9Handle* h) { tz9_sdk_register_trigger_notify(h, on_trigger); }},
        {"tz9_sdk_register_data_notify", [](Tz9Handle* h) { tz9_sdk_register_data_notify(h, on_data); }},
        {"tz9_sdk_register_box_conn_notify",
         [](Tz9Handle* h) { tz9_sdk_register_box_conn_notify(h, on_link, on_link); }},
        {"tz9_sdk_register_record_state_notify",
         [](Tz9Handle* h) { tz9_sdk_register_record_state_notify(h, on_link, on_link); }},
        {"tz9_sdk_register_conn_notify", [](Tz9Handle* h) { tz9_sdk_register_conn_notify(h, on_link, on_link); }},
        {"tz9_sdk_set_pkg_lost_notify", [](Tz9Handle* h) { tz9_sdk_set_pkg_lost_notify(h, on_lost); }},
        {"tz9_sdk_lost_fill_0", [](Tz9Handle* h) { EXPECT_FALSE(tz9_sdk_lost_fill_0(h, 0, 3, 100)); }},
        {"tz9_sdk_get_record_sample_rate", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_record_sample_rate(h), nullptr); }},
        {"tz9_sdk_get_record_pkg_lost", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_record_pkg_lost(h), nullptr); }},
        {"tz9_sdk_get_recoder_eeg_sample_rate",
         [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_eeg_sample_rate(h), 0.0); }},
        {"tz9_sdk_get_recoder_acc_sample_rate",
         [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_acc_sample_rate(h), 0.0); }},
        {"tz9_sdk_get_recoder_eeg_pkg_len", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_eeg_pkg_len(h), 0); }},
        {"tz9_sdk_get_recoder_acc_pkg_len", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_acc_pkg_len(h), 0); }},
        {"tz9_sdk_get_recoder_eeg_channel_count",
         [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_eeg_channel_count(h), 0); }},
        {"tz9_sdk_get_recoder_acc_channel_count",
         [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_acc_channel_count(h), 0); }},
        {"tz9_sdk_get_recoder_eeg_resolution",
         [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_eeg_resolution(h), 16); }},
        {"tz9_sdk_get_recoder_acc_resolution",
         [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_recoder_acc_resolution(h), 16); }},
        {"tz9_sdk_get_eeg_phy_max", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_eeg_phy_max(h), 0.0); }},
        {"tz9_sdk_get_eeg_phy_min", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_eeg_phy_min(h), 0.0); }},
        {"tz9_sdk_get_eeg_digtal_max", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_eeg_digtal_max(h), 32767); }},
        {"tz9_sdk_get_eeg_digtal_min", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_eeg_digtal_min(h), -32768); }},
        {"tz9_sdk_get_eeg_phy_unit", [](Tz9Handle* h) { EXPECT_STREQ(tz9_sdk_get_eeg_phy_unit(h), "uV"); }},
        {"tz9_sdk_get_acc_phy_max", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_acc_phy_max(h), 4000.0); }},
        {"tz9_sdk_get_acc_phy_min", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_acc_phy_min(h), -4000.0); }},
        {"tz9_sdk_get_acc_digtal_max", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_acc_digtal_max(h), 0); }},
        {"tz9_sdk_get_acc_digtal_min", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_acc_digtal_min(h), 0); }},
        {"tz9_sdk_get_acc_phy_unit", [](Tz9Handle* h) { EXPECT_STREQ(tz9_sdk_get_acc_phy_unit(h), "mG"); }},
        {"tz9_sdk_get_heart_rate", [](Tz9Handle* h) { EXPECT_EQ(tz9_sdk_get_heart_rate(h), 0.0f); }},
    };
}

// The counter is reset before the first row, so zero at the end covers every row; it only counts
// calls made before that check.
void expect_all_refused(Tz9Handle* h) {
    callbacks = 0;
    for (const Refusal& r : refusals()) {
        SCOPED_TRACE(r.name);
        r.check(h);
    }
    EXPECT_EQ(callbacks, 0);
}

#define NEED_PTY() \
    if (!SimBoxOnPort().available()) GTEST_SKIP() << "the simulated box needs a pty link, which this build lacks"

TEST(Handles, NullIsRefusedByEveryExport) { expect_all_refused(nullptr); }

TEST(Handles, AnAddressNeverHandedOutIsRefused) {
    // Memory that only looks like a connection.
    std::vector<unsigned char> fake(4096, 0xA5);
    // The fake outlives every call, so the library may read it without touching freed memory; the
    // test asks only that its contents are never taken for a connection.
    expect_all_refused(reinterpret_cast<Tz9Handle*>(fake.data()));
}

TEST(Handles, DisconnectedHandleIsRefusedAndASecondDisconnectDoesNothing) {
    NEED_PTY();
    SimBoxOnPort box;
    ASSERT_EQ(box.import(), 0);
    Tz9Handle* h = tz9_sdk_connect(box.mac(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tz9_sdk_get_box_mac(h), box.mac());
    // Both stop commands must have arrived before the count is taken; otherwise a late one would
    // look like a command sent by a refused export.
    tz9_sdk_disconnect(h);
    // The disconnect's own "AT+stop_acq", after the one of the link's start, may still
    // be on its way through the pty (or its relay under Wine).
    ASSERT_TRUE(tz9test::wait_until([&] {
        const std::vector<std::string> all = box.box.commands();
        return std::count(all.begin(), all.end(), "AT+stop_acq") >= 2;
    }));
    // Any command a refused export sent to the box would make this count grow by the time of the
    // check below.
    const size_t commands = box.box.commands().size();
    expect_all_refused(h);  // its first row disconnects again
    EXPECT_EQ(box.box.commands().size(), commands);
    // The box is free for a new connection, which the old handle does not reach.
    Tz9Handle* again = tz9_sdk_connect(box.mac(), nullptr);
    ASSERT_NE(again, nullptr);
    // The new connection may get the same address back; then h is open again and its rows would
    // disconnect it and send commands, so the check runs only on a different address.
    if (again != h) expect_all_refused(h);
    tz9_sdk_disconnect(again);
}

// Both a null handle and 512 bytes of a nonzero pattern must give -22 from send and receive; the
// two exports that return nothing must just return.
TEST(Handles, DirectHandlesNotOpenAreRefused) {
    uint8_t buf[4] = {1, 2, 3, 4};
    std::vector<unsigned char> fake(512, 0xA5);
    for (DeviceDirectHandle* h : {static_cast<DeviceDirectHandle*>(nullptr),
                                  reinterpret_cast<DeviceDirectHandle*>(fake.data())}) {
        EXPECT_EQ(tz9_sdk_direct_recv(h, buf, 4), -22);
        EXPECT_EQ(tz9_sdk_direct_send(h, buf, 4), -22);
        tz9_sdk_direct_set_recv_time_out(h, 10);
        tz9_sdk_disconnect_direct(h);
    }
}

TEST(Handles, ClosedDirectHandleIsRefusedAndClosesOnce) {
    NEED_PTY();
    SimBoxOnPort box;
    ASSERT_EQ(box.import(), 0);
    DeviceDirectHandle* h = tz9_sdk_connect_direct(box.mac());
    ASSERT_NE(h, nullptr);
    tz9_sdk_direct_set_recv_time_out(h, 10);
    const std::string cmd = "AT+box_info?\r\n";
    // A send that returns the full length shows the handle was live before it is closed.
    EXPECT_EQ(tz9_sdk_direct_send(h, reinterpret_cast<const uint8_t*>(cmd.data()), static_cast<int32_t>(cmd.size())),
              static_cast<int32_t>(cmd.size()));
    tz9_sdk_disconnect_direct(h);
    // The second close meets a handle that is no longer open and must do nothing.
    tz9_sdk_disconnect_direct(h);
    uint8_t buf[16];
    EXPECT_EQ(tz9_sdk_direct_recv(h, buf, sizeof buf), -22);
    EXPECT_EQ(tz9_sdk_direct_send(h, buf, sizeof buf), -22);
    tz9_sdk_direct_set_recv_time_out(h, 10);
    // The port and its lease were given back.
    DeviceDirectHandle* again = tz9_sdk_connect_direct(box.mac());
    EXPECT_NE(again, nullptr);
    tz9_sdk_disconnect_direct(again);
}

}  // namespace
