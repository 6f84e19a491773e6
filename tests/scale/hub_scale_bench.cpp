// 64 boxes streaming recorder type 194 (1000 Hz, 100 packets/s each) behind simulated
// hubs (four of sixteen: a hub's device list must fit in one 4096-byte message), all
// connected from this process through the exported functions.
// Reports packets delivered and lost, the connections' CPU (their I/O threads, in
// percent of one core) and the latency from the box's write of a frame to the data
// callback over TCP. --quick streams for 5 s instead of 60 s.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_run_dir.h"
#include "support/tz9_scan_suffix.h"

namespace {

constexpr int k_hubs = 4;
constexpr int k_boxes_per_hub = 16;
constexpr int k_boxes = k_hubs * k_boxes_per_hub;
constexpr int k_slots = 16384;  // per box: write time by packet id, modulo
int g_seconds = 60;

using Clock = std::chrono::steady_clock;
int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct BoxMeter {
    std::atomic<Tz9Handle*> handle{nullptr};
    std::vector<std::atomic<int64_t>> written_ns = std::vector<std::atomic<int64_t>>(k_slots);
    std::atomic<int64_t> delivered{0}, lost{0};
    std::atomic<int64_t> first_cpu{-1}, last_cpu{0};
    std::mutex latency_mutex;
    std::vector<int64_t> latencies;  // only the I/O thread appends; read after it stopped
};
std::array<BoxMeter, k_boxes> g_meters;

BoxMeter* meter_of(Tz9Handle* h) {
    for (auto& m : g_meters) {
        if (m.handle.load() == h) return &m;
    }
    return nullptr;
}

void on_data(Tz9Handle* h, Tz9NotifyData* d) {
    const int64_t t = now_ns();
    BoxMeter* m = meter_of(h);
    if (!m) return;
    const int64_t w = m->written_ns[static_cast<size_t>(d->pkg_id % k_slots)].load();
    if (w > 0) m->latencies.push_back(t - w);
    const int64_t cpu = thread_cpu_ns();
    if (m->first_cpu.load() < 0) m->first_cpu = cpu;
    m->last_cpu = cpu;
    ++m->delivered;
}

bool on_lost(Tz9Handle* h, int64_t, int64_t pkg_lost, int64_t) {
    if (BoxMeter* m = meter_of(h)) m->lost += pkg_lost;
    return false;
}

// Notes the write time of every capture frame in a write of the box.
void note_frames(BoxMeter& m, const tz9test::Bytes& bytes) {
    const int64_t t = now_ns();
    for (size_t i = 0; i + 40 <= bytes.size(); ++i) {
        if (memcmp(&bytes[i], "+Notify:", 8) != 0 || bytes[i + 20] != (850 & 0xFF) || bytes[i + 21] != (850 >> 8)) continue;
        int64_t id = 0;
        for (int b = 7; b >= 0; --b) id = id << 8 | bytes[i + 22 + 9 + b];
        m.written_ns[static_cast<size_t>(id % k_slots)] = t;
    }
}

void quiet(const char*, size_t) {}

std::string box_mac(int i) {
    char mac[13];
    snprintf(mac, sizeof mac, "5CA1E0%06X", i + 1);
    return mac;
}

void BM_SixtyFourBoxesBehindFourHubs(benchmark::State& state) {
    tz9_sdk_set_print_func(quiet);
    tz9test::PrivateRun run;  // its leases and election in the run's folder, not the user's
    tz9test::use_private_scan_service();  // its hub discovery listens on this process's own port
    std::vector<std::unique_ptr<tz9test::HubSimulator>> hubs;
    for (int h = 0; h < k_hubs; ++h) {
        hubs.emplace_back(new tz9test::HubSimulator("hub-scale-" + std::to_string(h), 0,
                                                    "127.0.94." + std::to_string(h + 1)));
        for (int b = 0; b < k_boxes_per_hub; ++b) {
            const int i = h * k_boxes_per_hub + b;
            tz9test::HubBox box;
            box.id = "scale" + std::to_string(i);
            box.interface = b;
            box.box.box_mac = box_mac(i);
            box.box.box_id = "2101" + box.box.box_mac;
            box.box.head_type = 194;
            box.box.head_mac = "D00000000001";
            hubs.back()->add_box(box);
        }
        hubs.back()->start_announcing(200);
    }
    tz9_sdk_scan_service_start();
    const auto all_found = [](const Tz9Device* list) { return tz9test::listed_count(list) >= k_boxes; };
    if (!all_found(tz9test::enumerate_until(tz9_sdk_enum_device, all_found))) {
        state.SkipWithError("the hubs' boxes were not all found");
        tz9_sdk_scan_service_stop();
        return;
    }
    for (int i = 0; i < k_boxes; ++i) {
        hubs[static_cast<size_t>(i / k_boxes_per_hub)]->runner("scale" + std::to_string(i)).set_write_hook(
            [m = &g_meters[i]](const tz9test::Bytes& b) { note_frames(*m, b); });
        Tz9Handle* h = tz9_sdk_connect(strtoull(box_mac(i).c_str(), nullptr, 16), nullptr);
        g_meters[i].handle = h;
        if (!h) continue;
        tz9_sdk_register_data_notify(h, on_data);
        tz9_sdk_set_pkg_lost_notify(h, on_lost);
    }
    for (auto _ : state) {
        for (auto& m : g_meters) {
            if (m.handle.load()) tz9_sdk_start_acq(m.handle.load());
        }
        const int64_t start = now_ns();
        std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
        for (auto& m : g_meters) {
            if (m.handle.load()) tz9_sdk_stop_acq(m.handle.load());
        }
        const int64_t wall = now_ns() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.SetIterationTime(static_cast<double>(wall) / 1e9);
    }
    int64_t delivered = 0, lost = 0, cpu = 0;
    std::vector<int64_t> lat;
    int connected = 0;
    for (int i = 0; i < k_boxes; ++i) {
        BoxMeter& m = g_meters[i];
        Tz9Handle* h = m.handle.load();
        if (!h) continue;
        ++connected;
        tz9_sdk_disconnect(h);  // joins its I/O thread: the meter is ours again
        delivered += m.delivered;
        lost += m.lost;
        if (m.first_cpu >= 0) cpu += m.last_cpu - m.first_cpu;
        lat.insert(lat.end(), m.latencies.begin(), m.latencies.end());
    }
    tz9_sdk_scan_service_stop();
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[static_cast<size_t>(p * (lat.size() - 1))] / 1e6; };
    state.counters["boxes"] = connected;
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / (g_seconds * 1e9);
    state.counters["lat_p50_ms"] = pct(0.5);
    state.counters["lat_p99_ms"] = pct(0.99);
}

BENCHMARK(BM_SixtyFourBoxesBehindFourHubs)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick" || arg.rfind("--benchmark_min_time", 0) == 0) g_seconds = 5;
    }
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) != "--quick") rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
