/*
 * Checks the cJson_get_* helpers on a parsed object. A value comes back only when the key matches
 * exactly, case included, and its JSON type fits. Otherwise int gives the caller's fallback, and
 * str and arr give null.
 */
#include "c_json/c_json_get.h"

#include <gtest/gtest.h>

namespace {

TEST(CJsonGet, ExactNamesAndTypes) {
    cJSON* o = cJSON_Parse(R"({"headType":104,"headMac":"aabbccddeeff","list":[1,2],"text":"7","Num":3})");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(cJson_get_int(o, "headType", -1), 104);
    EXPECT_EQ(cJson_get_int(o, "text", -1), -1);      // a string is not a number
    EXPECT_EQ(cJson_get_int(o, "num", -1), -1);       // case matters
    EXPECT_EQ(cJson_get_int(o, "missing", 5), 5);
    EXPECT_STREQ(cJson_get_str(o, "headMac"), "aabbccddeeff");
    EXPECT_EQ(cJson_get_str(o, "headType"), nullptr);
    EXPECT_EQ(cJson_get_str(o, "HeadMac"), nullptr);
    cJSON* list = cJson_get_arr(o, "list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(list), 2);
    EXPECT_EQ(cJson_get_arr(o, "text"), nullptr);
    cJSON_Delete(o);
}

// A null object is handled like a missing key: the fallback or null comes back.
TEST(CJsonGet, NullObjectGivesFallbacks) {
    EXPECT_EQ(cJson_get_int(nullptr, "a", 9), 9);
    EXPECT_EQ(cJson_get_str(nullptr, "a"), nullptr);
    EXPECT_EQ(cJson_get_arr(nullptr, "a"), nullptr);
}

}  // namespace
