// In-memory key-value store standing in for the board's flash store; nothing is saved.
#pragma once

#include <cstdint>

#include "public.h"

E_KqFuncStatus kq_nvs_kv_init();
// Stores a copy of data_len bytes under key, replacing any earlier value.
E_KqFuncStatus kq_nvs_kv_set(const char* key, const void* data, int32_t data_len);
// *data_len is the room in data on entry and the stored length on return. A value that
// does not fit is refused (invalid argument) and nothing is copied; a missing key is a
// runtime error and leaves both untouched.
E_KqFuncStatus kq_nvs_kv_get(const char* key, void* data, int32_t* data_len);
E_KqFuncStatus kq_nvs_kv_erase(const char* key);
void kq_nvs_kv_on_pw_down();
