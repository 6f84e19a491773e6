/*
 * Tests a pool of equal-sized objects. alloc hands out the most recently freed idle object, and
 * free takes back only pointers currently in use from the same pool. resize changes the capacity
 * only under the conditions checked here, and deinit releases memory through a free hook. The
 * fixture counts live blocks from counting_alloc, so the tests can assert exact allocation totals
 * and detect leaks. container.size counts the objects in use, and container.max_size holds the
 * capacity.
 */
#include "base_lib/mem_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "support/counting_alloc.h"

namespace {

using tz9test::counting_alloc;
using tz9test::counting_free;
using tz9test::CountingAlloc;
using MemPoolTest = tz9test::CountingAllocTest;

TEST_F(MemPoolTest, LastFreedIsNextHandedOut) {
    MemPool pool;
    // The arguments are an object size of 24 bytes, a capacity of 3, and the allocation hook used
    // for the bookkeeping and the objects.
    ASSERT_EQ(mem_pool_init(&pool, 24, 3, counting_alloc), e_func_status_ok);
    EXPECT_EQ(pool.container.max_size, 3);
    void* a = mem_pool_alloc(&pool);
    void* b = mem_pool_alloc(&pool);
    void* c = mem_pool_alloc(&pool);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::set<void*>({a, b, c}).size(), 3u);
    // When every object is in use, alloc returns null instead of growing the pool.
    EXPECT_EQ(mem_pool_alloc(&pool), nullptr);
    EXPECT_EQ(pool.container.size, 3);
    mem_pool_free(&pool, a);
    mem_pool_free(&pool, c);
    EXPECT_EQ(pool.container.size, 1);
    // The idle objects form a stack: after freeing a and then c, c is handed out first.
    EXPECT_EQ(mem_pool_alloc(&pool), c);
    EXPECT_EQ(mem_pool_alloc(&pool), a);
    // All objects are returned before deinit, so deinit finds nothing still in use.
    for (void* p : {a, b, c}) mem_pool_free(&pool, p);
    EXPECT_EQ(mem_pool_deinit(&pool, counting_free), e_func_status_ok);
}

TEST_F(MemPoolTest, RefusesPointersNotInUseInThisPool) {
    MemPool pool, other;
    mem_pool_init(&pool, 16, 2, counting_alloc);
    mem_pool_init(&other, 16, 1, counting_alloc);
    void* a = mem_pool_alloc(&pool);
    void* foreign = mem_pool_alloc(&other);
    uint64_t local = 0;
    mem_pool_free(&pool, a);
    mem_pool_free(&pool, a);  // double free
    mem_pool_free(&pool, foreign);
    mem_pool_free(&pool, &local);
    // A pointer inside an object, not at its start, is also refused.
    mem_pool_free(&pool, static_cast<uint8_t*>(a) + 1);
    mem_pool_free(&pool, nullptr);
    // A size of 0 shows the single valid free counted once and none of the bad frees changed it.
    EXPECT_EQ(pool.container.size, 0);
    // Two allocations still give two different objects, then none.
    void* x = mem_pool_alloc(&pool);
    void* y = mem_pool_alloc(&pool);
    EXPECT_NE(x, y);
    EXPECT_EQ(mem_pool_alloc(&pool), nullptr);
    EXPECT_TRUE(mem_pool_is_in_use(&pool, x));
    EXPECT_FALSE(mem_pool_is_in_use(&pool, foreign));
    mem_pool_free(&pool, x);
    mem_pool_free(&pool, y);
    mem_pool_free(&other, foreign);
    mem_pool_deinit(&pool, counting_free);
    mem_pool_deinit(&other, counting_free);
}

TEST_F(MemPoolTest, BadArgumentsAreRefused) {
    MemPool pool;
    // A size of 0 or below, a negative count, or a null hook is refused with invalid_argument.
    EXPECT_EQ(mem_pool_init(&pool, 0, 2, counting_alloc), e_func_status_invalid_argument);
    EXPECT_EQ(mem_pool_init(&pool, -5, 2, counting_alloc), e_func_status_invalid_argument);
    EXPECT_EQ(mem_pool_init(&pool, 8, -1, counting_alloc), e_func_status_invalid_argument);
    EXPECT_EQ(mem_pool_init(&pool, 8, 2, nullptr), e_func_status_invalid_argument);
    // The refused inits leave no blocks behind.
    EXPECT_EQ(CountingAlloc::live_blocks(), 0);
    // A capacity of 0 is valid and gives a pool that never hands anything out.
    ASSERT_EQ(mem_pool_init(&pool, 8, 0, counting_alloc), e_func_status_ok);
    EXPECT_EQ(mem_pool_alloc(&pool), nullptr);
    mem_pool_deinit(&pool, counting_free);
}

TEST_F(MemPoolTest, ResizeRules) {
    MemPool pool;
    mem_pool_init(&pool, 32, 4, counting_alloc);
    std::vector<void*> held = {mem_pool_alloc(&pool), mem_pool_alloc(&pool)};
    EXPECT_EQ(mem_pool_resize(&pool, 10), 4);  // no free hook yet
    mem_pool_set_free_func(&pool, counting_free);
    EXPECT_EQ(mem_pool_resize(&pool, 1), 4);  // below the level
    EXPECT_EQ(mem_pool_resize(&pool, 10), 10);
    EXPECT_EQ(pool.container.max_size, 10);
    EXPECT_EQ(CountingAlloc::live_blocks(), 10 + 3);  // objects, the idle stack's record and storage, the table
    // Shrinking to 2 is allowed because exactly 2 objects are in use, and it leaves no idle
    // object.
    EXPECT_EQ(mem_pool_resize(&pool, 2), 2);
    EXPECT_EQ(mem_pool_alloc(&pool), nullptr);
    EXPECT_EQ(pool.container.max_size, 2);
    // Events on: the capacity is what waiters see as full, so it stays.
    kq_container_event_enable(&pool.container);
    EXPECT_EQ(mem_pool_resize(&pool, 8), 2);
    kq_container_event_disable(&pool.container);
    for (void* p : held) mem_pool_free(&pool, p);
    // With nothing in use, the pool may shrink to 0.
    EXPECT_EQ(mem_pool_resize(&pool, 0), 0);
    // A null hook is accepted here because mem_pool_set_free_func already installed one. The next
    // test shows deinit refuses null when no hook is set.
    mem_pool_deinit(&pool, nullptr);
}

TEST_F(MemPoolTest, DeinitWithObjectsInUseFreesTheIdleOnesAndReports) {
    MemPool pool;
    mem_pool_init(&pool, 16, 5, counting_alloc);
    void* a = mem_pool_alloc(&pool);
    void* b = mem_pool_alloc(&pool);
    testing::internal::CaptureStdout();
    // Objects still in use do not make deinit fail. It prints how many remain and frees everything
    // else.
    EXPECT_EQ(mem_pool_deinit(&pool, counting_free), e_func_status_ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mem_pool_has last data 2\n");
    EXPECT_EQ(CountingAlloc::live_blocks(), 2);  // only the two still in use
    // The two objects still in use are freed directly with counting_free, which leaves no live
    // blocks behind.
    counting_free(a);
    counting_free(b);
}

TEST_F(MemPoolTest, DeinitWithoutAnyFreeHookIsRefused) {
    MemPool pool;
    mem_pool_init(&pool, 16, 1, counting_alloc);
    // The refusal leaves the pool intact, so the second call can still release it.
    EXPECT_EQ(mem_pool_deinit(&pool, nullptr), e_func_status_invalid_argument);
    EXPECT_EQ(mem_pool_deinit(&pool, counting_free), e_func_status_ok);
}

// Random takes, gives, double gives and resizes against a model of the idle stack.
TEST_F(MemPoolTest, MatchesModelUnderRandomOperations) {
    std::mt19937 rng(31);
    MemPool pool;
    mem_pool_init(&pool, 40, 8, counting_alloc);
    mem_pool_set_free_func(&pool, counting_free);
    std::vector<void*> idle;  // top at the back, as the pool should hand them out
    std::vector<void*> used;
    int32_t capacity = 8;
    // Allocating all 8 and freeing them in reverse leaves used[0] on top. This matches idle.back()
    // in the model.
    for (int i = 0; i < 8; ++i) {
        void* p = mem_pool_alloc(&pool);
        used.push_back(p);
    }
    for (auto it = used.rbegin(); it != used.rend(); ++it) {
        mem_pool_free(&pool, *it);
        idle.push_back(*it);
    }
    used.clear();
    for (int step = 0; step < 5000; ++step) {
        // Cases 0 and 1 allocate, case 2 frees a random in-use object, case 3 tries to free an
        // idle one, and case 4 resizes. Allocation therefore makes up two fifths of the steps.
        switch (rng() % 5) {
            case 0:
            case 1: {
                void* p = mem_pool_alloc(&pool);
                if (idle.empty()) {
                    ASSERT_EQ(p, nullptr);
                } else {
                    ASSERT_EQ(p, idle.back());
                    idle.pop_back();
                    memset(p, 0xAB, 40);  // the whole object is ours (ASan)
                    used.push_back(p);
                }
                break;
            }
            case 2:
                if (!used.empty()) {
                    const size_t k = rng() % used.size();
                    void* p = used[k];
                    used.erase(used.begin() + static_cast<long>(k));
                    mem_pool_free(&pool, p);
                    idle.push_back(p);
                    if (rng() % 3 == 0) mem_pool_free(&pool, p);  // refused
                }
                break;
            case 3:
                if (!idle.empty()) mem_pool_free(&pool, idle.front());  // an idle one: refused
                break;
            default: {
                // One resize in eight draws a target up to 299. The rest draw up to 23, so small
                // sizes come up repeatedly.
                const int32_t want = static_cast<int32_t>(rng() % 8 == 0 ? rng() % 300 : rng() % 24);
                const int32_t got = mem_pool_resize(&pool, want);
                // The model says a resize succeeds when the target is at least the number in use
                // and differs from the capacity. Otherwise the old capacity comes back.
                if (want >= static_cast<int32_t>(used.size()) && want != capacity) {
                    ASSERT_EQ(got, want);
                    if (want < capacity) {
                        // Shrinking removes idle objects from the top of the stack. For example,
                        // with capacity 8, 3 in use and 5 idle, a target of 4 leaves 1 idle
                        // object.
                        idle.resize(idle.size() - static_cast<size_t>(capacity - want));
                    } else {
                        // New objects go on top; their order among themselves is free.
                        std::vector<void*> fresh;
                        // The new objects sit on top of the stack, in an order the model cannot
                        // know. Allocating all of them and freeing them in reverse puts them back
                        // in the same order, and that order is then copied into idle.
                        for (int32_t i = capacity; i < want; ++i) fresh.push_back(mem_pool_alloc(&pool));
                        for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) mem_pool_free(&pool, *it);
                        idle.insert(idle.end(), fresh.rbegin(), fresh.rend());
                    }
                    capacity = want;
                } else {
                    ASSERT_EQ(got, capacity);
                }
            }
        }
        // These are the invariants after every step: the in-use count, the capacity, and idle plus
        // used always adding up to the capacity.
        ASSERT_EQ(pool.container.size, static_cast<int32_t>(used.size()));
        ASSERT_EQ(pool.container.max_size, capacity);
        ASSERT_EQ(idle.size() + used.size(), static_cast<size_t>(capacity));
    }
    for (void* p : used) mem_pool_free(&pool, p);
    mem_pool_deinit(&pool, counting_free);
}

TEST(MemPoolDeathTest, FailedAllocationWhileFillingAborts) {
    // The threadsafe style runs the death statement in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed object allocation while init fills the pool ends in an assertion from mem_pool.cpp
    // instead of an error return.
    EXPECT_DEATH(
        {
            MemPool pool;
            CountingAlloc::fail_after(3);  // the stack record, its storage, the array, then an object
            mem_pool_init(&pool, 16, 4, counting_alloc);
        },
        "Assertion failed: p, file module_lib/base_lib/src/mem_pool.cpp, line ");
}

TEST(MemPoolDeathTest, FailedAllocationWhileGrowingAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Growing follows the same rule: a failed object allocation during resize aborts the process.
    EXPECT_DEATH(
        {
            MemPool pool;
            mem_pool_init(&pool, 16, 1, counting_alloc);
            mem_pool_set_free_func(&pool, counting_free);
            CountingAlloc::fail_after(2);  // new stack storage, new array, then an object
            mem_pool_resize(&pool, 3);
        },
        "Assertion failed: p, file module_lib/base_lib/src/mem_pool.cpp");
}

}  // namespace
