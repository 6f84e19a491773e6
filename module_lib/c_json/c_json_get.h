// One member of a JSON object by its exact name, with a fallback for anything else.
#pragma once

#include <cjson/cJSON.h>

// The member's valueint when it is a number, else default_v (also for a null object).
int cJson_get_int(const cJSON* o, const char* key, int default_v);
// The member's text (owned by the tree) when it is a string, else null.
const char* cJson_get_str(const cJSON* o, const char* key);
// The member itself (owned by the tree) when it is an array, else null.
cJSON* cJson_get_arr(const cJSON* o, const char* key);
