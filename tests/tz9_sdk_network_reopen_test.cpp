// A network box whose hub goes away, through the exported functions: while the I/O
// thread tries to reopen the port, application commands fail at once instead of
// waiting for the reopen, and a disconnect, or the process exit, ends the pause between
// open attempts. A link the box ends is logged with what ended it.
// ctest-resource-lock: scan_service
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "serial_ab/serial_net_port_seam.h"
#include "support/bounded_run.h"
#include "support/log_capture.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_child_process.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_wine.h"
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

const Tz9Mac k_mac = 0xA1B2C3D4E511ULL;

// Connects to a box behind a hub that then goes away: on return the I/O thread is
// pausing between its attempts to reopen the port.
Tz9Handle* connect_and_lose_the_hub() {
    serial_net_set_retry_pause(hour_long_pause);
    auto hub = std::make_unique<HubSimulator>("hub-reopen", 0, "127.0.93.14");
    HubBox box;
    box.id = "reopen-a";
    box.box.box_mac = "A1B2C3D4E511";
    box.box.box_id = "2101A1B2C3D4E511";
    hub->add_box(box);
    hub->start_announcing(50);
    // Hubs of other test runs on this machine may be listed too: only this box counts.
    EXPECT_NE(tz9test::enumerate_until_found(k_mac, tz9_sdk_enum_device), nullptr);
    Tz9Handle* handle = tz9_sdk_connect(k_mac, nullptr);
    if (handle == nullptr) return nullptr;
    tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
    EXPECT_TRUE(wait_until([] { return box_up.load() > 0; }));
    hub.reset();
    EXPECT_TRUE(wait_until([] { return pauses.load() > 0; }, 60000));
    return handle;
}

}  // namespace

TEST(NetworkReopen, CommandsFailAtOnceAndDisconnectEndsTheRetryPause) {
    tz9test::use_private_scan_service();
    Tz9Handle* handle = connect_and_lose_the_hub();
    ASSERT_NE(handle, nullptr);
    tz9test::run_bounded([&] { EXPECT_EQ(tz9_sdk_stop_acq(handle), e_tz9_sdk_error); });
    tz9test::run_bounded([&] { tz9_sdk_disconnect(handle); });
    // The disconnect ended the open: no further attempt, so no further pause.
    EXPECT_EQ(pauses.load(), 1);
    serial_net_set_retry_pause(nullptr);
    tz9_sdk_scan_service_stop();
}

namespace {

std::atomic<int> lost_box_up{0};
void on_lost_box_up(Tz9Handle*) { ++lost_box_up; }

// The error texts of the log lines that start with head (up to the exception's
// ", file" part).
std::vector<std::string> texts_after(tz9test::LogCapture& log, const std::string& head) {
    std::vector<std::string> texts;
    for (const std::string& line : log.matching(head)) {
        const size_t from = line.find(head) + head.size();
        texts.push_back(line.substr(from, line.find(", file ", from) - from));
    }
    return texts;
}

// What this system calls a link the peer reset, when reading or when sending.
std::set<std::string> reset_texts() {
#if defined(_WIN32)
    return {"An existing connection was forcibly closed by the remote host.",
            "An established connection was aborted by the software in your host machine."};
#else
    return {std::strerror(ECONNRESET), std::strerror(EPIPE)};
#endif
}

}  // namespace

// The box ends its link while the I/O thread reads: once in order, once with a reset.
// The line of each loss names what ended the link, not a number left from an earlier
// call (a would-block of a read that timed out) nor the text of no error at all.
TEST(NetworkReopen, ALinkLostWhileReadingIsLoggedWithWhatEndedIt) {
    tz9test::use_private_scan_service();
    tz9test::LogCapture log;
    HubSimulator hub("hub-lost", 0, "127.0.93.15");
    HubBox box;
    box.id = "lost-a";
    box.box.box_mac = "A1B2C3D4E512";
    box.box.box_id = "2101A1B2C3D4E512";
    hub.add_box(box);
    hub.start_announcing(50);
    const Tz9Mac mac = 0xA1B2C3D4E512ULL;
    ASSERT_NE(tz9test::enumerate_until_found(mac, tz9_sdk_enum_device), nullptr);
    Tz9Handle* handle = tz9_sdk_connect(mac, nullptr);
    ASSERT_NE(handle, nullptr);
    tz9_sdk_register_box_conn_notify(handle, on_lost_box_up, on_box_down);
    ASSERT_TRUE(wait_until([] { return lost_box_up.load() > 0; }));

    const std::string closed = "the peer closed the connection";
    struct {
        const char* name;
        void (tz9test::SimLink::*end)();
        std::set<std::string> read_texts;
    } cases[] = {
        {"orderly close", &tz9test::SimLink::drop_peer, {closed}},
        {"reset", &tz9test::SimLink::reset_peer, reset_texts()},
    };
    // Wine reports a reset link as closed in order (a receive gives 0).
    if (tz9test::running_under_wine()) cases[1].read_texts.insert(closed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const int ups = lost_box_up.load();
        (hub.runner("lost-a").link().*c.end)();
        const std::string reading = "Error while reading from the serial port: ";
        ASSERT_TRUE(wait_until([&] { return log.contains(reading); }));
        for (const std::string& text : texts_after(log, reading)) EXPECT_EQ(c.read_texts.count(text), 1u) << text;
        // A send may meet the end first: it names the reset the link ended with.
        for (const std::string& text : texts_after(log, "Error while writing to the serial port: "))
            EXPECT_EQ(reset_texts().count(text), 1u) << text;
        // The I/O thread opens the port again: the next case ends a live link.
        ASSERT_TRUE(wait_until([&] { return lost_box_up.load() > ups; }));
    }
    tz9_sdk_disconnect(handle);
    tz9_sdk_scan_service_stop();
}

// The process ends while the connection, still open, pauses before its next attempt:
// the exit stops the I/O thread and waits for it, so it must end the pause too.
TEST(NetworkReopenChild, DISABLED_ExitDuringTheRetryPause) {
    tz9test::use_private_scan_service();
    ASSERT_NE(connect_and_lose_the_hub(), nullptr);
    std::exit(3);
}

TEST(NetworkReopen, ProcessExitEndsTheRetryPause) {
    tz9test::ChildProcess child("NetworkReopenChild.DISABLED_ExitDuringTheRetryPause", true);
    int code = -1;
    const bool in_time = child.ends_within(tz9test::k_generous_ms, &code);
    EXPECT_TRUE(in_time) << "the exit waited for the pause\n" << child.output();
    if (in_time) {
        EXPECT_EQ(code, 3) << child.output();
    }
    EXPECT_EQ(child.output().find("Sanitizer"), std::string::npos) << child.output();
}
