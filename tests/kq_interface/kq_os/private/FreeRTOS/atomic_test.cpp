/*
 * Checks the FreeRTOS-style atomic helpers on std::atomic<uint32_t>: the argument order of
 * compare-and-swap, the results of read-modify-write, wraparound of increment and decrement, and
 * that concurrent threads lose no update.
 */
#include "private/FreeRTOS/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Atomic, CompareAndSwapTakesNewValueThenExpected) {
    std::atomic<uint32_t> v{1};
    // The arguments are the new value, then the expected one: v is 1 and matches the expected 1,
    // so it becomes 0 and the call returns true.
    EXPECT_TRUE(Atomic_CompareAndSwap_u32(&v, 0, 1));
    EXPECT_EQ(v.load(), 0u);
    // v is now 0, not the expected 1, so the swap fails and v stays 0.
    EXPECT_FALSE(Atomic_CompareAndSwap_u32(&v, 0, 1));
    EXPECT_EQ(v.load(), 0u);
    EXPECT_EQ(Atomic_Get_u32(&v), 0u);
}

TEST(Atomic, ReadModifyWriteReturnsTheValueBefore) {
    using Op = uint32_t (*)(std::atomic<uint32_t>*, uint32_t);
    struct Case { const char* name; Op op; uint32_t start, arg, after; };
    // NAND stores ~(start & arg): 0xFF & 0x0F = 0x0F, which inverts to 0xFFFFFFF0; with both zero
    // the result is all ones.
    const Case cases[] = {
        {"or", Atomic_OR_u32, 0xF0, 0x0F, 0xFF},
        {"and", Atomic_AND_u32, 0xFF, 0x0F, 0x0F},
        {"xor", Atomic_XOR_u32, 0xFF, 0x0F, 0xF0},
        {"nand", Atomic_NAND_u32, 0xFF, 0x0F, 0xFFFFFFF0},
        {"nand-zero", Atomic_NAND_u32, 0x0, 0x0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        std::atomic<uint32_t> v{c.start};
        EXPECT_EQ(c.op(&v, c.arg), c.start) << c.name;
        EXPECT_EQ(v.load(), c.after) << c.name;
    }
    std::atomic<uint32_t> v{0};
    // Decrement from 0 wraps to 0xFFFFFFFF and increment wraps back to 0; each call returns the
    // value from before.
    EXPECT_EQ(Atomic_Decrement_u32(&v), 0u);
    EXPECT_EQ(v.load(), 0xFFFFFFFFu);
    EXPECT_EQ(Atomic_Increment_u32(&v), 0xFFFFFFFFu);
    EXPECT_EQ(v.load(), 0u);
}

// Threads mixing the functions on one word: no change is lost.
TEST(Atomic, ConcurrentChangesAreNotLost) {
    std::atomic<uint32_t> bits{0};
    std::atomic<uint32_t> count{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                Atomic_OR_u32(&bits, 1u << t);
                Atomic_XOR_u32(&bits, 1u << (t + 16));  // an even number of flips: back to 0
                Atomic_Increment_u32(&count);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bits.load(), 0x0000FFFFu);
    EXPECT_EQ(count.load(), 16000u);
}

}  // namespace
