/*
 * Tests a shared scratch buffer. Users register needs with shared_mem_alloc, take the buffer with
 * shared_mem_lock and a token, and give it back with shared_mem_unlock using the same token. The
 * buffer is (re)allocated only at a take, sized to the largest registered need plus 8 (100 gives
 * 108, 32 gives 40), and is kept when the need is unchanged. While it is held, shared_mem_ring_get
 * and its aligned variants hand out chunks in order from the start, and they start over at the
 * base when a chunk does not fit in the rest. The fixture's counting allocator lets tests count
 * allocations and make them fail.
 */
#include "base_lib/shared_mem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/bounded_run.h"
#include "support/counting_alloc.h"

namespace {

using tz9test::counting_alloc;
using tz9test::counting_free;
using tz9test::CountingAlloc;
using SharedMemTest = tz9test::CountingAllocTest;

// Two distinct tokens; the tests only rely on them being different.
constexpr SharedMemAuth k_a = 0xA;
constexpr SharedMemAuth k_b = 0xB;

TEST_F(SharedMemTest, BufferIsSizedToTheLargestNeedAtTheNextTake) {
    SharedMem* mem = shared_mem_init(counting_alloc, counting_free, nullptr);
    ASSERT_NE(mem, nullptr);
    EXPECT_TRUE(shared_mem_alloc(mem, 100));
    EXPECT_TRUE(shared_mem_alloc(mem, 50));
    // Registering needs allocates nothing, so the size stays 0 until the first take.
    EXPECT_EQ(shared_mem_get_shared_size(mem), 0u);  // nothing allocated before a take
    ASSERT_TRUE(shared_mem_lock(mem, k_a));
    // The largest need, 100, plus 8 gives 108; the smaller need of 50 is not added.
    EXPECT_EQ(shared_mem_get_shared_size(mem), 108u);

    // A larger need while taken waits for the next take.
    EXPECT_TRUE(shared_mem_alloc(mem, 200));
    EXPECT_EQ(shared_mem_get_shared_size(mem), 108u);
    uint8_t* first = shared_mem_ring_get(mem, 8);
    memset(first, 0x5A, 8);
    ASSERT_TRUE(shared_mem_unlock(mem, k_a));
    ASSERT_TRUE(shared_mem_lock(mem, k_a));
    EXPECT_EQ(shared_mem_get_shared_size(mem), 208u);
    // The count taken here proves that a take by another token with an unchanged need causes no
    // new allocation.
    const long allocs = CountingAlloc::total_allocs();
    ASSERT_TRUE(shared_mem_unlock(mem, k_a));
    ASSERT_TRUE(shared_mem_lock(mem, k_b));  // unchanged need: the buffer is kept
    EXPECT_EQ(CountingAlloc::total_allocs(), allocs);
    ASSERT_TRUE(shared_mem_unlock(mem, k_b));
    shared_mem_del(mem);
}

TEST_F(SharedMemTest, TakingWithNoNeedRegisteredHandsOutNothing) {
    SharedMem* mem = shared_mem_init(counting_alloc, counting_free, nullptr);
    // With no need registered, the take still succeeds, but the size is 0 and both chunk getters
    // return nullptr.
    ASSERT_TRUE(shared_mem_lock(mem, k_a));
    EXPECT_EQ(shared_mem_get_shared_size(mem), 0u);
    EXPECT_EQ(shared_mem_ring_get(mem, 1), nullptr);
    EXPECT_EQ(shared_mem_ring_get_align4(mem, 1), nullptr);
    EXPECT_TRUE(shared_mem_unlock(mem, k_a));
    shared_mem_del(mem);
}

TEST_F(SharedMemTest, OnlyTheHolderGivesItBack) {
    SharedMem* mem = shared_mem_init(counting_alloc, counting_free, &g_lib_lock);
    shared_mem_alloc(mem, 16);
    // Giving back fails unless the buffer is taken, and taking fails while it is held, even for
    // the holder's own token.
    EXPECT_FALSE(shared_mem_unlock(mem, k_a));  // not taken
    EXPECT_TRUE(shared_mem_lock(mem, k_a));
    EXPECT_FALSE(shared_mem_lock(mem, k_b));
    EXPECT_FALSE(shared_mem_lock(mem, k_a));  // not even the same token twice
    EXPECT_FALSE(shared_mem_unlock(mem, k_b));
    EXPECT_TRUE(shared_mem_authenticated(mem, k_a));
    EXPECT_FALSE(shared_mem_authenticated(mem, k_b));
    EXPECT_TRUE(shared_mem_unlock(mem, k_a));
    EXPECT_FALSE(shared_mem_authenticated(mem, k_a));
    shared_mem_del(mem);
}

TEST_F(SharedMemTest, ChunksComeInPassesFromTheStart) {
    SharedMem* mem = shared_mem_init(counting_alloc, counting_free, nullptr);
    shared_mem_alloc(mem, 100);
    ASSERT_TRUE(shared_mem_lock(mem, k_a));
    uint8_t* base = mem->buffer;
    // The buffer is 108 bytes: chunks at 0 and 40 fit, but a third would end at 120, so it starts
    // over at base and the position becomes 40.
    EXPECT_EQ(shared_mem_ring_get(mem, 40), base);
    EXPECT_EQ(shared_mem_ring_get(mem, 40), base + 40);
    EXPECT_EQ(shared_mem_ring_get(mem, 40), base);  // a new pass
    EXPECT_EQ(mem->get_size, 40u);
    // A chunk larger than the whole buffer is refused and leaves the position unchanged.
    EXPECT_EQ(shared_mem_ring_get(mem, 200), nullptr);
    EXPECT_EQ(mem->get_size, 40u);
    // Giving back resets the position.
    shared_mem_ring_get(mem, 10);
    ASSERT_TRUE(shared_mem_unlock(mem, k_a));
    ASSERT_TRUE(shared_mem_lock(mem, k_a));
    // After a give-back and a new take, chunks start at base again.
    EXPECT_EQ(shared_mem_ring_get(mem, 1), base);
    shared_mem_unlock(mem, k_a);
    shared_mem_del(mem);
}

TEST_F(SharedMemTest, AlignedChunks) {
    SharedMem* mem = shared_mem_init(counting_alloc, counting_free, nullptr);
    shared_mem_alloc(mem, 100);  // 108 bytes
    ASSERT_TRUE(shared_mem_lock(mem, k_a));
    uint8_t* base = mem->buffer;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(base) % 8, 0u);
    shared_mem_ring_get(mem, 2);
    // The position is 2, which rounds up to 4, so the chunk ends at 14; the 8-aligned request then
    // rounds 14 up to 16 and ends at 24.
    EXPECT_EQ(shared_mem_ring_get_align4(mem, 10), base + 4);
    EXPECT_EQ(mem->get_size, 14u);
    EXPECT_EQ(shared_mem_ring_get_alignn(mem, 8, 8), base + 16);
    EXPECT_EQ(mem->get_size, 24u);
    // Fits in the rest only before aligning: starts over at the first aligned address.
    shared_mem_ring_get(mem, 101 - 24);  // position 101, rest 7
    // From position 101, rounding up to 104 plus 6 would end at 110, past 108, so the chunk wraps
    // to base and the position becomes 6.
    EXPECT_EQ(shared_mem_ring_get_alignn(mem, 6, 8), base);
    EXPECT_EQ(mem->get_size, 6u);
    // 109 bytes exceed the buffer and an alignment of 0 is refused; both return nullptr.
    EXPECT_EQ(shared_mem_ring_get_alignn(mem, 109, 4), nullptr);
    EXPECT_EQ(mem->get_size, 6u);
    EXPECT_EQ(shared_mem_ring_get_alignn(mem, 4, 0), nullptr);
    shared_mem_unlock(mem, k_a);
    shared_mem_del(mem);
}

TEST_F(SharedMemTest, FailedAllocationLeavesTheBufferFree) {
    EXPECT_EQ(CountingAlloc::live_blocks(), 0);
    CountingAlloc::fail_after(0);
    // After fail_after(0), init returns nullptr.
    EXPECT_EQ(shared_mem_init(counting_alloc, counting_free, nullptr), nullptr);

    SharedMem* mem = shared_mem_init(counting_alloc, counting_free, &g_lib_lock);
    shared_mem_alloc(mem, 32);
    CountingAlloc::fail_after(0);
    // A take whose allocation fails is not granted: no holder is set and the size stays 0.
    EXPECT_FALSE(shared_mem_lock(mem, k_a));
    EXPECT_FALSE(shared_mem_authenticated(mem, k_a));
    EXPECT_EQ(shared_mem_get_shared_size(mem), 0u);
    ASSERT_TRUE(shared_mem_lock(mem, k_b));  // a later take succeeds
    // The next take allocates 32 + 8 = 40.
    EXPECT_EQ(shared_mem_get_shared_size(mem), 40u);
    shared_mem_unlock(mem, k_b);

    // A failed re-size keeps the old buffer, untaken.
    shared_mem_alloc(mem, 64);
    CountingAlloc::fail_after(0);
    // The need of 64 fails to allocate, so the 40-byte buffer stays and lock_flag remains false.
    EXPECT_FALSE(shared_mem_lock(mem, k_a));
    EXPECT_EQ(shared_mem_get_shared_size(mem), 40u);
    EXPECT_FALSE(mem->lock_flag);
    shared_mem_del(mem);
}

// Threads take the buffer in turn under real lock hooks; a holder's chunk is never
// disturbed by another thread while held.
TEST_F(SharedMemTest, ThreadsTakeTurns) {
    // Four threads each register a different need (32 to 56) and retry the take, yielding, until
    // they finish 200 rounds. holders catches two holders at once, and the chunk check catches a
    // write from another thread.
    SharedMem* mem = shared_mem_init(counting_alloc, counting_free, &g_lib_lock);
    shared_mem_alloc(mem, 64);
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    tz9test::run_bounded([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const SharedMemAuth token = 100 + static_cast<SharedMemAuth>(t);
                shared_mem_alloc(mem, 32 + static_cast<uint32_t>(t) * 8);
                for (int round = 0; round < 200;) {
                    if (!shared_mem_lock(mem, token)) {
                        std::this_thread::yield();
                        continue;
                    }
                    if (holders.fetch_add(1) != 0) overlap = true;
                    // Each take starts chunks at the base, and 32 bytes always fit because a need
                    // of 64 was registered before the threads start.
                    uint8_t* chunk = shared_mem_ring_get(mem, 32);
                    memset(chunk, t, 32);
                    std::this_thread::yield();
                    for (int i = 0; i < 32; ++i) {
                        if (chunk[i] != t) overlap = true;
                    }
                    holders.fetch_sub(1);
                    EXPECT_TRUE(shared_mem_unlock(mem, token));
                    ++round;
                }
            });
        }
        for (auto& th : threads) th.join();
    });
    EXPECT_FALSE(overlap);
    shared_mem_del(mem);
}

}  // namespace
