/*
 * Exercises a key-value store of byte strings through set, get and erase, each returning an
 * e_func_status code. get takes the buffer size in *len and, when the value fits, copies it and
 * leaves the stored length there. Each test erases the keys it sets, so no test sees another's
 * values. kq_nvs_kv_init is called only in the first test.
 */
#include "kq_nvs_kv.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/log_capture.h"

namespace {

TEST(KqNvsKv, SetReplacesAndGetReturnsTheValue) {
    EXPECT_EQ(kq_nvs_kv_init(), e_func_status_ok);
    const uint8_t first[2] = {1, 2};
    const uint8_t second[3] = {7, 8, 9};
    ASSERT_EQ(kq_nvs_kv_set("replace", first, 2), e_func_status_ok);
    ASSERT_EQ(kq_nvs_kv_set("replace", second, 3), e_func_status_ok);
    uint8_t out[8] = {0};
    int32_t len = sizeof out;
    ASSERT_EQ(kq_nvs_kv_get("replace", out, &len), e_func_status_ok);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(memcmp(out, second, 3), 0);
    EXPECT_EQ(kq_nvs_kv_erase("replace"), e_func_status_ok);
}

TEST(KqNvsKv, ReadIntoASmallerBufferIsRefusedWithoutOverrun) {
    const uint8_t value[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(kq_nvs_kv_set("small", value, 6), e_func_status_ok);
    uint8_t out[8];
    memset(out, 0xEE, sizeof out);
    // A 6-byte value with room for 4 is refused and nothing is written to out. A retry with len 6
    // copies exactly 6 bytes, so out[6] keeps its 0xEE.
    int32_t len = 4;
    EXPECT_EQ(kq_nvs_kv_get("small", out, &len), e_func_status_invalid_argument);
    EXPECT_EQ(len, 6);  // tells the caller what room it needs
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
    len = 6;
    EXPECT_EQ(kq_nvs_kv_get("small", out, &len), e_func_status_ok);
    EXPECT_EQ(memcmp(out, value, 6), 0);
    EXPECT_EQ(out[6], 0xEE);
    kq_nvs_kv_erase("small");
}

TEST(KqNvsKv, MissingKeyLeavesBufferAndLengthUntouched) {
    uint8_t out[4] = {9, 9, 9, 9};
    int32_t len = 4;
    // A missing key is a runtime_error, not an invalid_argument, for both get and erase.
    EXPECT_EQ(kq_nvs_kv_get("absent", out, &len), e_func_status_runtime_error);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(kq_nvs_kv_erase("absent"), e_func_status_runtime_error);
}

TEST(KqNvsKv, EraseThenSetStoresTheNewValue) {
    const uint8_t a = 1, b = 2;
    kq_nvs_kv_set("cycle", &a, 1);
    EXPECT_EQ(kq_nvs_kv_erase("cycle"), e_func_status_ok);
    kq_nvs_kv_set("cycle", &b, 1);
    uint8_t out = 0;
    int32_t len = 1;
    EXPECT_EQ(kq_nvs_kv_get("cycle", &out, &len), e_func_status_ok);
    EXPECT_EQ(out, 2);
    kq_nvs_kv_erase("cycle");
}

TEST(KqNvsKv, BadArgumentsAreRefused) {
    int32_t len = 1;
    uint8_t byte = 0;
    // A null key, null data with a nonzero length, a negative length and a null len pointer are
    // all refused.
    EXPECT_EQ(kq_nvs_kv_set(nullptr, &byte, 1), e_func_status_invalid_argument);
    EXPECT_EQ(kq_nvs_kv_set("k", nullptr, 1), e_func_status_invalid_argument);
    EXPECT_EQ(kq_nvs_kv_set("k", &byte, -1), e_func_status_invalid_argument);
    EXPECT_EQ(kq_nvs_kv_get(nullptr, &byte, &len), e_func_status_invalid_argument);
    EXPECT_EQ(kq_nvs_kv_get("k", &byte, nullptr), e_func_status_invalid_argument);
    EXPECT_EQ(kq_nvs_kv_erase(nullptr), e_func_status_invalid_argument);
    // An empty value is a value.
    EXPECT_EQ(kq_nvs_kv_set("empty", nullptr, 0), e_func_status_ok);
    len = 0;
    // A zero-length value can be read with a null buffer and len 0.
    EXPECT_EQ(kq_nvs_kv_get("empty", nullptr, &len), e_func_status_ok);
    EXPECT_EQ(len, 0);
    kq_nvs_kv_erase("empty");
}

TEST(KqNvsKv, PowerDownHookLogsEntryAndExit) {
    tz9test::LogCapture capture;
    kq_nvs_kv_on_pw_down();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the text from ")" on is matched; the prefix before it is not checked.
    EXPECT_NE(lines[0].find(") kq_nvs_kv_on_pw_down: entry\n"), std::string::npos);
    EXPECT_NE(lines[1].find(") kq_nvs_kv_on_pw_down: exit\n"), std::string::npos);
}

}  // namespace
