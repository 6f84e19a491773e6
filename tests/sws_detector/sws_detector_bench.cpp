// Samples per second through the slow-wave detector on one core, in 50-sample packets
// as the connection feeds it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "cpp_log.h"
#include "kq_time.h"
#include "support/sws_signal.h"
#include "sws_detector/sws_detector.h"

namespace {

constexpr int k_packet = 50;

// Recording time, 100 ms per packet, so the refractory period runs out as it would.
std::atomic<int64_t> g_now_us{1'000'000'000};
KqTimeUs recording_clock() { return g_now_us.load(std::memory_order_relaxed); }

// About 100 s of EEG: slow waves of varied shape over a little noise, so the search
// walks through every step and stimulations fall due.
std::vector<uint16_t> eeg_signal() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> amp(200, 1200);
    std::uniform_int_distribution<int> len(100, 400);
    std::uniform_int_distribution<int> noise(-15, 15);
    std::vector<int> raw;
    while (raw.size() < 50'000) {
        tz9test::append_half_sine(raw, amp(rng), len(rng));
        tz9test::append_half_sine(raw, -amp(rng), len(rng));
        tz9test::append_level(raw, 0, len(rng));
    }
    raw.resize(50'000);
    for (int& x : raw) x += noise(rng);
    return tz9test::to_offset_binary(raw);
}

SwsDetector* still_detector(int* stimulations) {
    // Keep the "sw find" lines off the benchmark's output; they are still formatted.
    AsyncLogger::get_ins()->set_print_func([](const char*, size_t) {});
    kq_time_set_monotonic_source(recording_clock);
    SwsDetector* det = sws_detector_creat(nullptr, nullptr);
    sws_detector_setSimulateFun(det, [stimulations](bool, int) { ++*stimulations; });
    sws_detector_reset(det);
    det->acc_win.acc_static_point = 1'000'000;  // a wearer who has long been still
    return det;
}

void BM_SwsDetectorProcess(benchmark::State& state) {
    const std::vector<uint16_t> eeg = eeg_signal();
    int stimulations = 0;
    SwsDetector* det = still_detector(&stimulations);
    size_t off = 0;
    for (auto _ : state) {
        sws_detector_process(det, eeg.data() + off, k_packet, 0, 0);
        off += k_packet;
        if (off + k_packet > eeg.size()) off = 0;
        g_now_us.fetch_add(100'000, std::memory_order_relaxed);
    }
    state.SetItemsProcessed(state.iterations() * k_packet);
    state.counters["stimulations"] = stimulations;
    sws_detector_del(det);
    kq_time_set_monotonic_source(nullptr);
}
BENCHMARK(BM_SwsDetectorProcess);

// The connection's per-packet work: the EEG channel and five accelerometer samples.
void BM_SwsDetectorPacketWithAcc(benchmark::State& state) {
    const std::vector<uint16_t> eeg = eeg_signal();
    int stimulations = 0;
    SwsDetector* det = still_detector(&stimulations);
    const int16_t acc[5 * 3] = {3, -2, 2040, 4, -1, 2041, 2, -2, 2039, 3, -3, 2040, 3, -2, 2040};
    size_t off = 0;
    for (auto _ : state) {
        sws_detector_process(det, eeg.data() + off, k_packet, 0, 0);
        sws_detector_push_acc(det, acc, 3, 5);
        off += k_packet;
        if (off + k_packet > eeg.size()) off = 0;
        g_now_us.fetch_add(100'000, std::memory_order_relaxed);
    }
    state.SetItemsProcessed(state.iterations() * k_packet);
    sws_detector_del(det);
    kq_time_set_monotonic_source(nullptr);
}
BENCHMARK(BM_SwsDetectorPacketWithAcc);

}  // namespace

BENCHMARK_MAIN();
