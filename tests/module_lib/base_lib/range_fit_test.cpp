#include "base_lib/range_fit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr int64_t k_i64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t k_i64_min = std::numeric_limits<int64_t>::min();

// Sizes at and beyond the int32 limit: the ones that fit keep their value, the others
// are refused with the target untouched, never wrapped (2^32 + 5 is not 5).
TEST(RangeFit, SizesBeyondAnInt32AreRefused) {
    struct Case {
        uint64_t size;
        bool fits;
    } cases[] = {
        {0, true},
        {0x7FFFFFFF, true},
        {0x80000000, false},
        {0xFFFFFFFF, false},
        {(uint64_t{1} << 32) + 5, false},
        {std::numeric_limits<uint64_t>::max(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        int32_t len = -7;
        EXPECT_EQ(range_fit(c.size, &len), c.fits);
        EXPECT_EQ(len, c.fits ? static_cast<int32_t>(c.size) : -7);
    }
    uint32_t count = 3;
    EXPECT_FALSE(range_fit(-1, &count));
    EXPECT_FALSE(range_fit(std::numeric_limits<int64_t>::min(), &count));
    EXPECT_EQ(count, 3u);
    int16_t small = 0;
    EXPECT_TRUE(range_fit(-32768, &small));
    EXPECT_FALSE(range_fit(-32769, &small));
    EXPECT_EQ(small, -32768);
}

TEST(RangeFit, HeldValuesStopAtTheLimitOnTheirSide) {
    EXPECT_EQ(range_held<int32_t>(uint64_t{1} << 32), INT32_MAX);
    EXPECT_EQ(range_held<int32_t>((uint64_t{1} << 32) + 5), INT32_MAX);
    EXPECT_EQ(range_held<int32_t>(int64_t{-5}), -5);
    EXPECT_EQ(range_held<int32_t>(k_i64_min), INT32_MIN);
    EXPECT_EQ(range_held<uint32_t>(-5), 0u);
    EXPECT_EQ(range_held<uint32_t>(size_t{0xFFFFFFFF}), 0xFFFFFFFFu);
    EXPECT_EQ(range_held<uint32_t>(uint64_t{1} << 32), 0xFFFFFFFFu);
    EXPECT_EQ(range_held<int64_t>(std::numeric_limits<uint64_t>::max()), k_i64_max);
}

// A count of large units times their size plus a start, as the exact value would be
// held to int64: an overflow of the product or of the sum never changes the sign.
TEST(RangeFit, ScaledSumsAreHeldToInt64) {
    struct Case {
        int64_t a, b, c, want;
    } cases[] = {
        {9223372036854775, 1000, 0, 9223372036854775000},
        {9223372036854775, 1000, 807, k_i64_max},
        {9223372036854775, 1000, 808, k_i64_max},
        {9223372036854775, 1000, 809, k_i64_max},
        {9223372036854776, 1000, 0, k_i64_max},
        {9223372036854776, 1000, 1000000000, k_i64_max},
        {k_i64_max, 1000, k_i64_min, k_i64_max},
        {-9223372036854775, 1000, -808, k_i64_min},
        {-9223372036854776, 1000, 0, k_i64_min},
        {-9223372036854776, 1000, 1000000000, k_i64_min + 999999808},
        {k_i64_min, -1, 0, k_i64_max},
        {int64_t{1} << 62, 2, -1, k_i64_max},
        {int64_t{1} << 62, 4, k_i64_min, k_i64_max},
        {-5, 1000, 1000000000, 999995000},
        {0, 1000, k_i64_min, k_i64_min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " * " << c.b << " + " << c.c);
        EXPECT_EQ(range_held_mul_add(c.a, c.b, c.c), c.want);
    }
}

}  // namespace
