/*
 * Tracks every block handed out by counting_alloc in one process-wide set guarded by a mutex.
 * Tests can then count live blocks and spot frees of pointers not in the set. Both free hooks
 * share one checked path, and fail_after arms counters that counting_alloc consumes before each
 * allocation.
 */
#include "support/counting_alloc.h"

#include <cstdlib>
#include <mutex>
#include <set>

namespace tz9test {
namespace {

struct State {
    std::mutex mutex;
    std::set<void*> live;
    long total = 0;
    long bad = 0;
    long skip = 0;
    long fail = 0;
};

State& state() {
    static State s;
    return s;
}

void free_checked(void* p) {
    if (!p) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.live.erase(p) == 0) {
        ++s.bad;
        return;  // never hand a foreign pointer to free()
    }
    std::free(p);
}

}  // namespace

void* counting_alloc(size_t size) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Example: fail_after(2, 1) lets two allocations succeed and makes the third return nullptr.
    // After that both counters are zero and allocations succeed again.
    if (s.fail > 0) {
        if (s.skip > 0) {
            --s.skip;
        } else {
            --s.fail;
            return nullptr;
        }
    }
    // A zero-size request becomes one byte, so it still yields a block to track.
    void* p = std::malloc(size ? size : 1);
    if (p) {
        s.live.insert(p);
        ++s.total;
    }
    return p;
}

void counting_free(void* p) { free_checked(p); }
void counting_free_other(void* p) { free_checked(p); }

void CountingAlloc::reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Blocks still live are freed here, so a leaking test does not carry them into the next one.
    for (void* p : s.live) std::free(p);
    s.live.clear();
    s.total = s.bad = s.skip = s.fail = 0;
}

long CountingAlloc::live_blocks() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<long>(s.live.size());
}

long CountingAlloc::total_allocs() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.total;
}

long CountingAlloc::bad_frees() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.bad;
}

void CountingAlloc::fail_after(long skip, long count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.skip = skip;
    s.fail = count;
}

}  // namespace tz9test
