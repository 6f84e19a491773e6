// Steady-state queue traffic through the pooled list next to std::list, and pool
// take/give-back next to the heap: after the pool is filled, the list allocates nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <list>

#include "base_lib/c_list.h"
#include "base_lib/mem_pool.h"

namespace {

// The list is filled to `depth` first. Each iteration then takes the front and appends it again,
// so the size stays at depth and the freed node is reused. At depth 64 the 64-node pool is exactly
// full.
void BM_CListQueue(benchmark::State& state) {
    CList* list = c_list_creat(64, sizeof(uint64_t), malloc);
    c_list_set_free_func(list, free);
    const auto depth = static_cast<uint64_t>(state.range(0));
    for (uint64_t i = 0; i < depth; ++i) c_list_push_back(list, &i);
    uint64_t v = 0;
    for (auto _ : state) {
        c_list_get_front(list, &v);
        c_list_push_back(list, &v);
    }
    benchmark::DoNotOptimize(v);
    c_list_delete(list, free);
}
BENCHMARK(BM_CListQueue)->Arg(8)->Arg(64);

void BM_StdListQueue(benchmark::State& state) {
    std::list<uint64_t> list;
    const auto depth = static_cast<uint64_t>(state.range(0));
    for (uint64_t i = 0; i < depth; ++i) list.push_back(i);
    uint64_t v = 0;
    for (auto _ : state) {
        v = list.front();
        list.pop_front();
        list.push_back(v);
    }
    benchmark::DoNotOptimize(v);
}
BENCHMARK(BM_StdListQueue)->Arg(8)->Arg(64);

// A pool of range(0) blocks, 64 bytes each. Each iteration takes one block and gives it straight
// back.
void BM_MemPoolTakeGive(benchmark::State& state) {
    MemPool pool;
    mem_pool_init(&pool, 64, static_cast<int>(state.range(0)), malloc);
    for (auto _ : state) {
        void* p = mem_pool_alloc(&pool);
        benchmark::DoNotOptimize(p);
        mem_pool_free(&pool, p);
    }
    mem_pool_deinit(&pool, free);
}
BENCHMARK(BM_MemPoolTakeGive)->Arg(16)->Arg(4096);

// Baseline for BM_MemPoolTakeGive, using the same 64-byte size on the heap.
void BM_HeapTakeGive(benchmark::State& state) {
    for (auto _ : state) {
        void* p = malloc(64);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_HeapTakeGive);

}  // namespace

BENCHMARK_MAIN();
