/*
 * Fetches one member of a JSON object by its exact, case-sensitive name and returns it only when
 * it has the wanted type, otherwise the caller's fallback or null.
 */
#include "c_json/c_json_get.h"

namespace {
// A null object or key yields null, which the cJSON type checks reject, so each getter falls back.
cJSON* member(const cJSON* o, const char* key) {
    if (o == nullptr || key == nullptr) return nullptr;
    return cJSON_GetObjectItemCaseSensitive(o, key);
}
}  // namespace

int cJson_get_int(const cJSON* o, const char* key, int default_v) {
    const cJSON* item = member(o, key);
    return cJSON_IsNumber(item) ? item->valueint : default_v;
}

const char* cJson_get_str(const cJSON* o, const char* key) {
    const cJSON* item = member(o, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

cJSON* cJson_get_arr(const cJSON* o, const char* key) {
    cJSON* item = member(o, key);
    return cJSON_IsArray(item) ? item : nullptr;
}
