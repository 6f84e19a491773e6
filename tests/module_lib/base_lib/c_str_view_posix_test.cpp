// Views of texts longer than an int32 can count, measured through a text mapped from
// one small block (see support/tz9_huge_text.h): no gigabytes are allocated.
#include "base_lib/c_str_view.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/tz9_huge_text.h"

namespace {

constexpr uint64_t k_int32_max = 0x7FFFFFFF;

TEST(CStrViewHugeText, LengthsAnInt32CannotCountGiveTheInvalidView) {
    if (tz9test::k_huge_text_scan_too_costly) GTEST_SKIP() << tz9test::k_huge_text_skip_reason;
    for (const uint64_t length : {k_int32_max + 1, (uint64_t{1} << 32) + 5}) {
        SCOPED_TRACE(length);
        const tz9test::HugeText text(length);
        const CStrView v = c_str_view(text.c_str());
        EXPECT_EQ(v.c_str, nullptr);
        EXPECT_EQ(v.len, 0);
        EXPECT_FALSE(v.is_end0);
        EXPECT_EQ(AUTOSTR(text.c_str()).c_str, nullptr);
    }
}

TEST(CStrViewHugeText, TheLongestCountableTextKeepsItsLength) {
    if (tz9test::k_huge_text_scan_too_costly) GTEST_SKIP() << tz9test::k_huge_text_skip_reason;
    const tz9test::HugeText text(k_int32_max);
    const CStrView v = c_str_view(text.c_str());
    EXPECT_EQ(v.c_str, text.c_str());
    EXPECT_EQ(v.len, INT32_MAX);
    EXPECT_TRUE(v.is_end0);
}

}  // namespace
