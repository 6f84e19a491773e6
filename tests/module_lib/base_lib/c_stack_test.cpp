/*
 * Tests CStack, a bounded byte stack made with an allocation hook. Push and pop move blocks of a
 * size the caller chooses and return that byte count, or -1 with nothing changed. Resize needs a
 * free hook set on the stack, never shrinks below the current content, and keeps everything when
 * the allocation fails. Delete uses the hook passed to it, otherwise the stack's own. The counting
 * hooks track live blocks and fail chosen allocations, and the random test compares the raw
 * storage against a vector.
 */
#include "base_lib/c_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/counting_alloc.h"

namespace {

using tz9test::counting_alloc;
using tz9test::counting_free;
using tz9test::CountingAlloc;

using CStackTest = tz9test::CountingAllocTest;

// Repeats the low byte of v across all eight bytes, e.g. block(2) = 0x0202020202020202, so each
// pushed block is easy to tell apart.
uint64_t block(uint64_t v) { return v * 0x0101010101010101ull; }

TEST_F(CStackTest, PushPopIsLastInFirstOutAndBounded) {
    CStack* s = c_stack_creat(16, counting_alloc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c_stack_max_size(s), 16u);
    uint64_t a = block(1), b = block(2), c = block(3);
    EXPECT_EQ(c_stack_push(s, &a, 8), 8);
    EXPECT_EQ(c_stack_push(s, &b, 8), 8);
    // A third 8-byte push would need 24 of 16 bytes, so the whole push is refused and the size
    // stays 16.
    EXPECT_EQ(c_stack_push(s, &c, 8), -1);
    EXPECT_EQ(c_stack_size(s), 16u);
    uint64_t out = 0;
    EXPECT_EQ(c_stack_pop(s, &out, 8), 8);
    // Last in, first out: the pop returns b, the second block pushed.
    EXPECT_EQ(out, b);
    EXPECT_EQ(c_stack_size(s), 8u);
    c_stack_delete(s, counting_free);
}

TEST_F(CStackTest, PopBeyondContentChangesNothing) {
    CStack* s = c_stack_creat(16, counting_alloc);
    const uint8_t four[4] = {1, 2, 3, 4};
    ASSERT_EQ(c_stack_push(s, four, 4), 4);
    uint8_t out[8] = {};
    // Asking for 8 bytes when only 4 are held fails without a partial pop.
    EXPECT_EQ(c_stack_pop(s, out, 8), -1);
    EXPECT_EQ(c_stack_size(s), 4u);
    EXPECT_EQ(c_stack_pop(s, out, 4), 4);
    EXPECT_EQ(0, memcmp(out, four, 4));  // blocks come out in push order
    c_stack_delete(s, counting_free);
}

TEST_F(CStackTest, ResizeNeedsFreeHookAndNeverCutsContent) {
    CStack* s = c_stack_creat(32, counting_alloc);
    // Without a free hook the old storage could not be released, so the resize is refused and
    // returns the current capacity, 32.
    EXPECT_EQ(c_stack_resize(s, 64), 32u);  // no free hook yet
    c_stack_set_free_func(s, counting_free);
    uint64_t v[3] = {block(7), block(8), block(9)};
    for (auto& x : v) ASSERT_EQ(c_stack_push(s, &x, 8), 8);
    // Shrinking to 8 would cut 24 bytes of content, so the capacity becomes 24, the content size.
    EXPECT_EQ(c_stack_resize(s, 8), 24u);
    EXPECT_EQ(c_stack_max_size(s), 24u);
    // Counting allocations shows that a resize to the current size allocates nothing.
    const long allocs = CountingAlloc::total_allocs();
    EXPECT_EQ(c_stack_resize(s, 24), 24u);  // same size: nothing allocated
    EXPECT_EQ(CountingAlloc::total_allocs(), allocs);
    for (int i = 2; i >= 0; --i) {
        uint64_t out = 0;
        ASSERT_EQ(c_stack_pop(s, &out, 8), 8);
        EXPECT_EQ(out, v[i]);
    }
    c_stack_delete(s, nullptr);  // the stack's own hook
}

TEST_F(CStackTest, ResizeToZeroReleasesStorageAndCanGrowAgain) {
    CStack* s = c_stack_creat(16, counting_alloc);
    c_stack_set_free_func(s, counting_free);
    // With the stack empty, a resize to 0 releases the storage and leaves the pointer null. Any
    // push then fails until the stack grows again.
    EXPECT_EQ(c_stack_resize(s, 0), 0u);
    EXPECT_EQ(s->stack, nullptr);
    EXPECT_EQ(CountingAlloc::live_blocks(), 1);  // the record alone
    uint8_t x = 5;
    EXPECT_EQ(c_stack_push(s, &x, 1), -1);
    EXPECT_EQ(c_stack_resize(s, 4), 4u);
    EXPECT_EQ(c_stack_push(s, &x, 1), 1);
    c_stack_delete(s, counting_free);
}

TEST_F(CStackTest, FailedAllocationsAreHandled) {
    CountingAlloc::fail_after(0);  // the record
    // fail_after(0) fails the record allocation itself, so creat gives null and nothing stays
    // allocated.
    EXPECT_EQ(c_stack_creat(16, counting_alloc), nullptr);
    EXPECT_EQ(CountingAlloc::live_blocks(), 0);

    CountingAlloc::fail_after(1);  // the storage
    // Here the record succeeds and the storage fails. creat still returns a stack, with capacity
    // 0, that refuses pushes.
    CStack* s = c_stack_creat(16, counting_alloc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c_stack_max_size(s), 0u);
    uint8_t x = 1;
    EXPECT_EQ(c_stack_push(s, &x, 1), -1);
    c_stack_set_free_func(s, counting_free);
    // Once a free hook is set, resize can allocate the storage that creat could not.
    EXPECT_EQ(c_stack_resize(s, 8), 8u);
    EXPECT_EQ(c_stack_push(s, &x, 1), 1);

    CountingAlloc::fail_after(0);  // a failed resize keeps everything
    // The failed grow returns the old capacity, 8, and the pushed byte is still there to pop.
    EXPECT_EQ(c_stack_resize(s, 64), 8u);
    uint8_t out = 0;
    EXPECT_EQ(c_stack_pop(s, &out, 1), 1);
    EXPECT_EQ(out, 1);
    c_stack_delete(s, counting_free);
}

TEST_F(CStackTest, DeleteWithoutAnyHookCallsNothing) {
    CStack* s = c_stack_creat(8, counting_alloc);
    c_stack_delete(s, nullptr);  // logs and leaves the memory alone
    // Both the record and its storage stay allocated, so the same stack can still be deleted with
    // a hook.
    EXPECT_EQ(CountingAlloc::live_blocks(), 2);
    c_stack_delete(s, counting_free);  // a hook given at delete is used
}

TEST_F(CStackTest, MatchesVectorModelUnderRandomOperations) {
    std::mt19937 rng(99);
    CStack* s = c_stack_creat(64, counting_alloc);
    c_stack_set_free_func(s, counting_free);
    std::vector<uint8_t> model;
    size_t capacity = 64;
    for (int step = 0; step < 5000; ++step) {
        // n ranges from 0 to 23. The buffer keeps at least one byte so data() is a valid pointer
        // even for zero-length pushes and pops.
        const size_t n = rng() % 24;
        std::vector<uint8_t> buf(n ? n : 1);
        switch (rng() % 3) {
            case 0: {
                for (auto& b : buf) b = static_cast<uint8_t>(rng());
                const int32_t r = c_stack_push(s, buf.data(), n);
                if (model.size() + n <= capacity) {
                    ASSERT_EQ(r, static_cast<int32_t>(n));
                    model.insert(model.end(), buf.begin(), buf.begin() + static_cast<long>(n));
                } else {
                    ASSERT_EQ(r, -1);
                }
                break;
            }
            case 1: {
                const int32_t r = c_stack_pop(s, buf.data(), n);
                if (n <= model.size()) {
                    ASSERT_EQ(r, static_cast<int32_t>(n));
                    ASSERT_TRUE(std::equal(model.end() - static_cast<long>(n), model.end(), buf.begin()));
                    model.resize(model.size() - n);
                } else {
                    ASSERT_EQ(r, -1);
                }
                break;
            }
            default: {
                const size_t want = rng() % 128;
                const size_t got = c_stack_resize(s, want);
                // The expected capacity follows the resize rule: content is never cut, and 0 is
                // reached only when the stack is empty. For example, 10 bytes held with want 4
                // gives 10.
                capacity = (want == 0 && model.empty()) ? 0 : std::max(want, model.size());
                ASSERT_EQ(got, capacity);
            }
        }
        ASSERT_EQ(c_stack_size(s), model.size());
        ASSERT_EQ(c_stack_max_size(s), capacity);
        if (!model.empty()) {
            // The stored bytes sit contiguously from the bottom of the storage, in push order,
            // exactly like the model vector.
            ASSERT_EQ(0, memcmp(s->stack, model.data(), model.size()));
        }
    }
    c_stack_delete(s, counting_free);
}

TEST(CStackDeathTest, MismatchedFreeHookAbortsInEveryBuild) {
    // The threadsafe style re-executes the test binary to run the statement in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Deleting with a free hook other than the one set on the stack must hit this assertion and
    // abort, whatever the build type.
    EXPECT_DEATH(
        {
            CStack* s = c_stack_creat(8, counting_alloc);
            c_stack_set_free_func(s, counting_free);
            c_stack_delete(s, tz9test::counting_free_other);
        },
        "Assertion failed: func_free == stack->alloc.free_func, file module_lib/base_lib/src/c_stack, line 101");
}

}  // namespace
