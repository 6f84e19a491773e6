// A tool run by hand, not a test: how long each kind of library thread takes from
// being told to stop to its end, and a whole process exit with no slow application
// code. Every case is disabled; run them with
//   test_tz9_stop_latency --gtest_also_run_disabled_tests --gtest_filter='StopLatency.*'
// (under Wine through wine), with a parallel build or busy loops beside it for a
// loaded machine. Each case prints its longest and its median figure; none checks a
// time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "kq_timer.h"
#include "my_socket/my_socket.h"
#include "serial/list_ports_seam.h"
#include "serial_ab/serial_net.h"
#include "serial_ab/serial_net_listen.h"
#include "support/sim/box_sim_runner.h"
#include "support/sim/sim_link.h"
#include "support/tz9_com_pty_link.h"
#include "support/tz9_child_process.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"
#include "tz9_port_lease.h"
#include "tz9_scan_coordinator.h"
#include "tz9_scan_owner_flag.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int k_rounds = 20;

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Runs `prepare` (untimed), then times `stop`, k_rounds times; prints the figures.
void measure(const char* what, const std::function<void()>& prepare, const std::function<void()>& stop) {
    std::vector<double> took;
    for (int round = 0; round < k_rounds; ++round) {
        prepare();
        if (::testing::Test::HasFatalFailure()) return;
        const Clock::time_point began = Clock::now();
        stop();
        took.push_back(ms_since(began));
    }
    std::sort(took.begin(), took.end());
    std::printf("stop to end, %-44s longest %8.1f ms  median %8.1f ms  (%d rounds)\n", what, took.back(),
                took[took.size() / 2], k_rounds);
    std::fflush(stdout);
}

// Whether this process's discovery thread has bound its port.
bool discovery_listening() {
    MySocket::MyUdp probe;
    return probe.bind("", serial_net_discovery_port()) != MySocket::e_error_normal;
}

void ignore_timer(void*) {}

}  // namespace

TEST(StopLatency, DISABLED_Discovery) {
    tz9_scan_service_owner_thread_set(true);
    measure(
        "discovery thread (in its poll)",
        [] {
            start_tz9_discovery();
            ASSERT_TRUE(tz9test::wait_until(discovery_listening));
        },
        [] { stop_tz9_discovery(); });
    tz9_scan_service_owner_thread_set(false);
}

TEST(StopLatency, DISABLED_ElectionServing) {
    tz9test::use_private_scan_service();
    measure(
        "election thread (serving, discovery running)",
        [] {
            ASSERT_EQ(tz9_scan_service_start_recorded(), 0);
            ASSERT_TRUE(tz9test::wait_until([] { return tz9_scan_coordinator_serving(); }));
            tz9test::RawClient client;
            client.exchange(R"({"version":1,"op":"GET_PORT","port":"netPort_x","hub":"netPort_x","all":false,"known":[]})");
        },
        [] { tz9_scan_service_stop_now(); });
}

TEST(StopLatency, DISABLED_ElectionScanning) {
    tz9test::use_private_scan_service();
    // Ports of receivers whose boxes answer nothing: a scan probes each in turn.
    std::vector<std::unique_ptr<tz9test::SimLink>> silent;
    for (int n = 0; n < 20; ++n) {
        silent.push_back(tz9test::make_box_port_link());
        ASSERT_NE(silent.back(), nullptr);
        serial::PortInfo info;
        info.port = silent.back()->name();
        info.description = "silent box " + std::to_string(n);
        info.hardware_id = "USB\\VID_303A&PID_4001\\SILENT" + std::to_string(n);
        serial::list_ports_add_extra(info);
    }
    std::unique_ptr<tz9test::RawClient> client;
    measure(
        "election thread (scanning silent ports)",
        [&] {
            ASSERT_EQ(tz9_scan_service_start_recorded(), 0);
            uint8_t byte = 0;
            for (auto& link : silent)  // what the last round's probes wrote
                while (link->read(&byte, 1, 0) > 0) {
                }
            client.reset(new tz9test::RawClient);
            ASSERT_TRUE(client->send(R"({"version":1,"op":"GET_DEVICES","hub":"","all":true,"known":[]})"));
            // Some port has been asked: the scan runs.
            ASSERT_TRUE(tz9test::wait_until([&] {
                for (auto& link : silent)
                    if (link->read(&byte, 1, 1) > 0) return true;
                return false;
            }));
        },
        [] { tz9_scan_service_stop_now(); });
    client.reset();
    serial::list_ports_clear_extra();
}

// A simulated box on a serial port (a pty, or under Wine a pty shown as a COM port),
// entered in the registry as a scan would have found it.
struct BoxOnPort {
    BoxOnPort() : runner(box, tz9test::make_com_pty_link()) {}
    bool imported() { return tz9test::import_sim_box(box, runner.link().name()) == 0; }
    Tz9Mac mac() const { return tz9test::sim_box_mac(box); }

    tz9test::BoxSimulator box;
    tz9test::BoxSimRunner runner;
};

TEST(StopLatency, DISABLED_ConnectionIoThread) {
    BoxOnPort sim;
    ASSERT_TRUE(sim.imported());
    Tz9Handle* handle = nullptr;
    measure(
        "connection I/O thread (disconnect, box linked)",
        [&] {
            handle = tz9_sdk_connect(sim.mac(), nullptr);
            ASSERT_NE(handle, nullptr);
        },
        [&] { tz9_sdk_disconnect(handle); });
}

TEST(StopLatency, DISABLED_LeaseHolder) {
    std::unique_ptr<Tz9PortLease> lease;
    measure(
        "port-lease holder thread",
        [&] {
            lease.reset(new Tz9PortLease("tz9-stop-latency-port"));
            ASSERT_TRUE(lease->acquired());
        },
        [&] { lease.reset(); });
}

TEST(StopLatency, DISABLED_TimerPool) {
    KqTimerPool* pool = nullptr;
    KqTimer* timer = kq_timer_new_handle();
    measure(
        "timer pool thread (1 s tick, a timer due)",
        [&] {
            T_KqTimerTaskCfg cfg{1000, 1};
            pool = kq_timer_pool_creat(&malloc, &free, &cfg);
            ASSERT_NE(pool, nullptr);
            T_KqTimerType type{e_kq_timer_interval_pre, 0, 5000};
            ASSERT_TRUE(kq_timer_commit(timer, pool, &ignore_timer, nullptr, type));
            // The first run is over: the thread rests its tick.
            ASSERT_TRUE(tz9test::wait_until([&] { return kq_timer_last_run(timer) != 0; }));
        },
        [&] { kq_timer_pool_delete(pool); });
    free(timer);
}

// The child: owns the scan service with hub discovery running and a connection open,
// then exits.
TEST(StopLatencyChild, DISABLED_ExitWithServiceAndConnection) {
    BoxOnPort sim;
    ASSERT_TRUE(sim.imported());
    Tz9Handle* handle = tz9_sdk_connect(sim.mac(), nullptr);
    ASSERT_NE(handle, nullptr);
    tz9test::use_private_scan_service();
    ASSERT_EQ(tz9_scan_service_start_recorded(), 0);
    ASSERT_TRUE(tz9test::wait_until([] { return tz9_scan_coordinator_serving(); }));
    {
        tz9test::RawClient client;
        client.exchange(R"({"version":1,"op":"GET_PORT","port":"netPort_x","hub":"netPort_x","all":false,"known":[]})");
    }
    ASSERT_TRUE(tz9test::wait_until(discovery_listening));
    tz9test::child_say("exiting");
    std::exit(0);
}

TEST(StopLatency, DISABLED_ProcessExit) {
    std::vector<double> took;
    for (int round = 0; round < k_rounds; ++round) {
        auto child = tz9test::start_child_saying("StopLatencyChild.DISABLED_ExitWithServiceAndConnection", "exiting");
        ASSERT_NE(child, nullptr);
        const Clock::time_point began = Clock::now();
        int code = -1;
        ASSERT_TRUE(child->ended_within(tz9test::k_generous_ms, &code));
        took.push_back(ms_since(began));
        EXPECT_EQ(code, 0);
    }
    std::sort(took.begin(), took.end());
    std::printf("exit to process end (service owner, discovery, connection)  longest %8.1f ms  median %8.1f ms  (%d rounds)\n",
                took.back(), took[took.size() / 2], k_rounds);
}
