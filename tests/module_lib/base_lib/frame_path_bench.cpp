// The box byte path on one core: a captured-style stream of capture packets (recorder
// types 104 and 194) read in port-sized chunks into the ring in place, cut by the
// frame parser (which checks the CRC) and decoded to 32-bit samples; beside it a plain memcpy
// of the same buffer, for scale.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_lib/crc.h"
#include "base_lib/ring_bytes.h"
#include "j8_protocol.h"
#include "recorder_config/recorder_config.h"
#include "support/j8_frames.h"

namespace {

constexpr size_t k_read_size = 4096;  // one port read
constexpr int k_packets = 4096;

const std::string& stream() {
    static const std::string s = [] {
        std::mt19937 rng(1);
        std::string out;
        for (int i = 0; i < k_packets; ++i) {
            const int type = (i % 2) ? e_recorder_type_tz9_1000hz : e_recorder_type_tz9_1000hz_pkg100hz;
            out += tz9test::j8_frame(e_kq_msg_acq_pkg, tz9test::j8_capture_payload(type, i, i, rng));
        }
        return out;
    }();
    return s;
}

// Widens a capture packet's samples as the data callback receives them.
int64_t decode(const uint8_t* frame, int32_t* eeg, int32_t* acc) {
    T_KqMsgDataCapturePkg head;
    memcpy(&head, j8_msg_payload(frame), sizeof head);
    const uint8_t* data = j8_msg_payload(frame) + sizeof head;
    const int channels = 4;
    const int eeg_values = head.eeg_sampleLen * channels;
    for (int i = 0; i < eeg_values; ++i) {
        uint16_t v;
        memcpy(&v, data + 2 * i, 2);
        eeg[i] = static_cast<int32_t>(v) - 0x8000;
    }
    const int acc_values = head.acc_sampleLen * 3;
    for (int i = 0; i < acc_values; ++i) {
        int16_t v;
        memcpy(&v, data + 2 * (eeg_values + i), 2);
        acc[i] = v;
    }
    return head.pkg_id;
}

void BM_FramePath(benchmark::State& state) {
    const std::string& s = stream();
    RingBytes* ring = ring_bytes_creat(10240, malloc, nullptr);
    T_MParserNew attr = j8_parser_attr(ring_bytes_read_cb, ring);
    MsgParser* parser = msg_parser_creat(&attr, malloc);
    std::vector<int32_t> eeg(1024), acc(1024);
    int64_t frames = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < s.size(); pos += k_read_size) {
            const size_t n = std::min(k_read_size, s.size() - pos);
            line_bytes_rejust(ring, 0, 0);
            uint8_t* at = nullptr;
            line_bytes_get_addr(ring, &at);
            memcpy(at, s.data() + pos, n);  // the port read
            line_bytes_rejust(ring, 0, static_cast<uint32_t>(n));
            while (const uint8_t* f = j8_msg_next(parser, ring)) {
                if (j8_msg_cmd(f) != e_kq_msg_acq_pkg) continue;
                benchmark::DoNotOptimize(decode(f, eeg.data(), acc.data()));
                ++frames;
            }
        }
    }
    if (frames != static_cast<int64_t>(state.iterations()) * k_packets) state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    msg_parser_del(parser, free);
    ring_bytes_del(ring, free);
}
BENCHMARK(BM_FramePath);

void BM_Memcpy(benchmark::State& state) {
    const std::string& s = stream();
    std::vector<char> dst(s.size());
    for (auto _ : state) {
        memcpy(dst.data(), s.data(), s.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_Memcpy);

// The CRC alone over the same bytes, to see where the frame path spends its time.
void BM_Crc(benchmark::State& state) {
    const std::string& s = stream();
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (auto _ : state) {
        uint32_t acc = 0;
        for (size_t pos = 0; pos + 1024 <= s.size(); pos += 1024) acc += kq_get_crc16(p + pos, 1024);
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size() / 1024 * 1024));
}
BENCHMARK(BM_Crc);

}  // namespace

BENCHMARK_MAIN();
