// Allocation hooks for base-library tests: they count live blocks, catch frees of
// blocks they did not hand out, and can be told to fail chosen allocations.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

namespace tz9test {

void* counting_alloc(size_t size);
void counting_free(void* p);
// Behaves like counting_free but is a different function, for hook-mismatch tests.
void counting_free_other(void* p);

class CountingAlloc {
public:
    // Forgets all history; every allocation succeeds again.
    static void reset();
    static long live_blocks();
    static long total_allocs();
    // Frees of pointers that were not live (double or foreign frees).
    static long bad_frees();
    // The next `skip` allocations succeed, then `count` allocations fail.
    static void fail_after(long skip, long count = 1);
};

// Fixture: starts from a clean slate and, at the end, insists that every block was
// given back exactly once.
class CountingAllocTest : public ::testing::Test {
protected:
    void SetUp() override { CountingAlloc::reset(); }
    void TearDown() override {
        EXPECT_EQ(CountingAlloc::live_blocks(), 0);
        EXPECT_EQ(CountingAlloc::bad_frees(), 0);
        CountingAlloc::reset();
    }
};

}  // namespace tz9test
