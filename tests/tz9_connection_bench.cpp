// One connection streaming from a simulated box over a pty: latency from the box
// writing a frame's last byte to the data callback (p50/p99), and the I/O thread's
// CPU while streaming type 194 (1000 Hz, 10 samples per packet, 100 packets/s).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "support/sim/box_simulator.h"
#include "support/sim/sim_link.h"
#include "support/tz9_run_dir.h"
#include "support/tz9_sim_box.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_max_ids = 100000;
std::vector<std::atomic<int64_t>> written_ns(k_max_ids);  // by packet id: when its write returned
std::vector<int64_t> latencies_ns;
std::atomic<int64_t> first_cpu_ns{-1}, last_cpu_ns{0}, first_wall_ns{0}, last_wall_ns{0};
std::atomic<int> delivered{0};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void on_data(Tz9Handle*, Tz9NotifyData* d) {
    const int64_t t = now_ns();
    if (d->pkg_id > 0 && d->pkg_id < k_max_ids) {
        const int64_t w = written_ns[static_cast<size_t>(d->pkg_id)].load();
        if (w > 0) latencies_ns.push_back(t - w);
    }
    // The callback runs on the I/O thread: its CPU clock is the connection's cost.
    const int64_t cpu = thread_cpu_ns();
    if (first_cpu_ns.load() < 0) {
        first_cpu_ns = cpu;
        first_wall_ns = t;
    }
    last_cpu_ns = cpu;
    last_wall_ns = t;
    ++delivered;
}

// Capture frames in a write of the box (no faults: each is whole).
int64_t capture_frames(const tz9test::Bytes& bytes) {
    static const char marker[] = "+Notify:";
    int64_t n = 0;
    for (size_t i = 0; i + 22 <= bytes.size(); ++i) {
        if (memcmp(&bytes[i], marker, 8) == 0 && bytes[i + 20] == (850 & 0xFF) && bytes[i + 21] == (850 >> 8)) ++n;
    }
    return n;
}

// The box's side, driven here rather than by the runner so that each write's end is
// known without asking the box for its statistics (a copy that grows with the run).
void run_box(tz9test::BoxSimulator& box, tz9test::SimLink& link, const std::atomic<bool>& stop) {
    const int64_t start = now_ns();
    int64_t last_id = 0;
    uint8_t buf[4096];
    while (!stop) {
        const int64_t box_us = (now_ns() - start) / 1000;
        int n = link.read(buf, sizeof buf, 0);
        tz9test::Bytes out;
        if (n > 0) out = box.feed(buf, static_cast<size_t>(n), box_us);
        tz9test::Bytes frames = box.poll(box_us);
        const int64_t packets = capture_frames(frames);
        out.insert(out.end(), frames.begin(), frames.end());
        if (!out.empty()) {
            link.write(out.data(), out.size());
            const int64_t t = now_ns();
            for (int64_t k = 0; k < packets && last_id + 1 < k_max_ids; ++k) written_ns[static_cast<size_t>(++last_id)] = t;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void quiet(const char*, size_t) {}

void BM_Type194Streaming(benchmark::State& state) {
    tz9test::PrivateRun run;  // its port lease in the run's folder, not the user's
    tz9_sdk_set_print_func(quiet);
    tz9test::BoxConfig config;
    config.head_type = 194;
    tz9test::BoxSimulator box(config);
    auto link = tz9test::make_pty_link();
    if (!link) {
        state.SkipWithError("needs a pty");
        return;
    }
    if (tz9test::import_sim_box(box, link->name()) != 0) {
        state.SkipWithError("import failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread box_thread([&] { run_box(box, *link, stop); });
    Tz9Handle* h = tz9_sdk_connect(tz9test::sim_box_mac(box), nullptr);
    for (int i = 0; i < 500 && h && !tz9_sdk_get_record_conn_state(h); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!h || !tz9_sdk_get_record_conn_state(h)) {
        stop = true;
        box_thread.join();
        if (h) tz9_sdk_disconnect(h);
        state.SkipWithError("no recorder link");
        return;
    }
    tz9_sdk_register_data_notify(h, on_data);
    for (auto _ : state) {
        tz9_sdk_start_acq(h);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        tz9_sdk_stop_acq(h);
    }
    tz9_sdk_register_data_notify(h, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tz9_sdk_disconnect(h);
    stop = true;
    box_thread.join();
    std::sort(latencies_ns.begin(), latencies_ns.end());
    if (!latencies_ns.empty()) {
        state.counters["p50_us"] = latencies_ns[latencies_ns.size() / 2] / 1000.0;
        state.counters["p90_us"] = latencies_ns[latencies_ns.size() * 9 / 10] / 1000.0;
        state.counters["p99_us"] = latencies_ns[latencies_ns.size() * 99 / 100] / 1000.0;
        state.counters["max_us"] = latencies_ns.back() / 1000.0;
    }
    const double wall = static_cast<double>(last_wall_ns - first_wall_ns);
    if (wall > 0) state.counters["io_thread_cpu_pct"] = 100.0 * static_cast<double>(last_cpu_ns - first_cpu_ns) / wall;
    state.counters["packets"] = delivered.load();
    tz9_sdk_set_print_func(nullptr);
}
BENCHMARK(BM_Type194Streaming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
