// Throughput of the EDF library on a BDF+ file of 64 signals at 1000 Hz (one hour of
// data, one-second records), next to a plain copy of a file of the same size made in
// the same run. Quick mode (--quick, or a --benchmark_min_time below one second as the
// bench script passes) uses one minute of data.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "edflib/edflib.h"

namespace {

constexpr int kSignals = 64;
constexpr int kRate = 1000;
int g_seconds = 3600;
std::string g_dir;
std::string g_source; // the file that the read and copy benchmarks use

std::string temp_file(const char* name) { return (std::filesystem::path(g_dir) / name).string(); }

long long file_bytes() { return static_cast<long long>(std::filesystem::file_size(g_source)); }

int open_for_writing(const std::string& path) {
    int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_BDFPLUS, kSignals);
    for (int s = 0; s < kSignals; s++) {
        edf_set_samplefrequency(h, s, kRate);
        edf_set_physical_maximum(h, s, 187500.0);
        edf_set_physical_minimum(h, s, -187500.0);
        edf_set_digital_maximum(h, s, 8388607);
        edf_set_digital_minimum(h, s, -8388608);
        edf_set_label(h, s, ("EEG " + std::to_string(s)).c_str());
        edf_set_physical_dimension(h, s, "uV");
    }
    return h;
}

// Writes the whole recording with the block writer of physical samples.
bool write_recording(const std::string& path) {
    int h = open_for_writing(path);
    if (h < 0) return false;
    std::vector<double> record(static_cast<size_t>(kSignals) * kRate);
    for (size_t i = 0; i < record.size(); i++) record[i] = static_cast<double>((i * 7919) % 200000) - 100000.0;
    for (int sec = 0; sec < g_seconds; sec++) {
        record[static_cast<size_t>(sec) % record.size()] += 1.0;
        if (edf_blockwrite_physical_samples(h, record.data()) != 0) return false;
        if (sec % 600 == 0) edfwrite_annotation_utf8(h, sec * 10000LL, -1, "marker");
    }
    return edfclose_file(h) == 0;
}

void BM_BdfWritePhysical(benchmark::State& state) {
    const std::string path = temp_file("write.bdf");
    for (auto _ : state) {
        if (!write_recording(path)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * file_bytes());
    std::filesystem::remove(path);
}

// Reads the whole recording, one second of every signal at a time, with `read`.
template <typename Sample, typename Read>
void read_recording(benchmark::State& state, Read read) {
    std::vector<Sample> buf(kRate);
    auto hdr = std::make_unique<edf_hdr_struct>();
    for (auto _ : state) {
        int h = edfopen_file_readonly(g_source.c_str(), hdr.get(), EDFLIB_READ_ALL_ANNOTATIONS);
        if (h < 0) {
            state.SkipWithError("open failed");
            break;
        }
        for (int sec = 0; sec < g_seconds; sec++) {
            for (int s = 0; s < kSignals; s++) {
                if (read(h, s, kRate, buf.data()) != kRate) state.SkipWithError("short read");
            }
        }
        benchmark::DoNotOptimize(buf.data());
        edfclose_file(h);
    }
    state.SetBytesProcessed(state.iterations() * file_bytes());
}

void BM_BdfReadPhysical(benchmark::State& state) { read_recording<double>(state, edfread_physical_samples); }

void BM_BdfReadDigital(benchmark::State& state) { read_recording<int>(state, edfread_digital_samples); }

// The yardstick: a plain user-space copy of a file of the same size, 1 MiB at a time.
void BM_PlainFileCopy(benchmark::State& state) {
    const std::string path = temp_file("copy.bin");
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        FILE* in = fopen(g_source.c_str(), "rb");
        FILE* out = fopen(path.c_str(), "wb");
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) fwrite(buf.data(), 1, n, out);
        fclose(in);
        fclose(out);
    }
    state.SetBytesProcessed(state.iterations() * file_bytes());
    std::filesystem::remove(path);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool quick = false;
    const char* min_time = "--benchmark_min_time=";
    for (int i = 0; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
            continue;
        }
        if (std::strncmp(argv[i], min_time, std::strlen(min_time)) == 0 && std::atof(argv[i] + std::strlen(min_time)) < 1.0)
            quick = true;
        args.push_back(argv[i]);
    }
    if (quick) g_seconds = 60;
    g_dir = (std::filesystem::temp_directory_path() / ("tz9_edf_bench_" + std::to_string(std::rand()))).string();
    std::filesystem::create_directories(g_dir);
    g_source = temp_file("source.bdf");
    if (!write_recording(g_source)) {
        std::fprintf(stderr, "cannot write %s\n", g_source.c_str());
        return 1;
    }
    for (auto* b : {benchmark::RegisterBenchmark("BM_PlainFileCopy", BM_PlainFileCopy),
                    benchmark::RegisterBenchmark("BM_BdfWritePhysical", BM_BdfWritePhysical),
                    benchmark::RegisterBenchmark("BM_BdfReadPhysical", BM_BdfReadPhysical),
                    benchmark::RegisterBenchmark("BM_BdfReadDigital", BM_BdfReadDigital)}) {
        b->Unit(benchmark::kMillisecond)->UseRealTime();
        // A full hour is about 690 MB per pass: two passes are enough to see the rate.
        if (!quick) b->Iterations(2);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
