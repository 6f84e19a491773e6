/*
 * Keeps key-value pairs in a process-wide map guarded by one mutex. Set copies the bytes under the
 * key, get copies them out into a caller buffer, and erase drops the key. Init and the power-down
 * hook do no storage work.
 */
#include "kq_nvs_kv.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kq_log.h"

namespace {
// The desktop store is shared by every thread of the process, so it is locked.
std::mutex nvs_kv_lock;
std::map<std::string, std::vector<uint8_t>> nvs_kv_handle;
}  // namespace

E_KqFuncStatus kq_nvs_kv_init() { return e_func_status_ok; }

E_KqFuncStatus kq_nvs_kv_set(const char* key, const void* data, int32_t data_len) {
    if (key == nullptr || data_len < 0 || (data == nullptr && data_len > 0)) return e_func_status_invalid_argument;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> guard(nvs_kv_lock);
    // Storing zero bytes keeps the key with an empty value; a second set replaces the whole value.
    nvs_kv_handle[key].assign(bytes, bytes + data_len);
    return e_func_status_ok;
}

E_KqFuncStatus kq_nvs_kv_get(const char* key, void* data, int32_t* data_len) {
    if (key == nullptr || data_len == nullptr) return e_func_status_invalid_argument;
    std::lock_guard<std::mutex> guard(nvs_kv_lock);
    auto it = nvs_kv_handle.find(key);
    if (it == nvs_kv_handle.end()) return e_func_status_runtime_error;
    const int32_t stored = static_cast<int32_t>(it->second.size());
    // Example: a stored value of 10 bytes requested with *data_len 4 sets *data_len to 10 and
    // returns invalid_argument, so the caller can retry with a larger buffer.
    if (*data_len < stored || (data == nullptr && stored > 0)) {
        *data_len = stored;
        return e_func_status_invalid_argument;
    }
    if (stored > 0) memcpy(data, it->second.data(), static_cast<size_t>(stored));
    *data_len = stored;
    return e_func_status_ok;
}

E_KqFuncStatus kq_nvs_kv_erase(const char* key) {
    if (key == nullptr) return e_func_status_invalid_argument;
    std::lock_guard<std::mutex> guard(nvs_kv_lock);
    return nvs_kv_handle.erase(key) > 0 ? e_func_status_ok : e_func_status_runtime_error;
}

void kq_nvs_kv_on_pw_down() {
    KQ_LOG("entry");
    KQ_LOG("exit");
}
