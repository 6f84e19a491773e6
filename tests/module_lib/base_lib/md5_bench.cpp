// Digest throughput: whole blocks go straight from the input, so large updates should
// run at the transform's speed, and small updates pay only the buffering.
#include <benchmark/benchmark.h>

#include <vector>

#include "base_lib/md5.h"

static void Md5Update(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
    MD5_CTX ctx;
    mMD5Init(&ctx);
    for (auto _ : state) {
        mMD5Update(&ctx, data.data(), static_cast<unsigned int>(data.size()));
        benchmark::DoNotOptimize(ctx.state[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Md5Update)->Arg(7)->Arg(64)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
