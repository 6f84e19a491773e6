// The scan-service and enumeration exports. Nothing here lets an exception out.
#include <cstring>
#include <memory>

#include "Tz9SDK.h"
#include "kq_os/kq_kept_at_exit.h"
#include "tz9_scan_coordinator.h"

namespace {

// One array per enumeration function for the whole process; the next call of
// the same function replaces it. Kept through the process exit: the application may
// be enumerating, or reading a result, then.
struct Results {
    std::unique_ptr<Tz9Name[]> hubs;
    std::unique_ptr<Tz9Device[]> in_hub;
    std::unique_ptr<Tz9Device[]> devices;
};
KqKeptAtExit<Results> results;
std::unique_ptr<Tz9Name[]>& hub_array = results.get().hubs;
std::unique_ptr<Tz9Device[]>& in_hub_array = results.get().in_hub;
std::unique_ptr<Tz9Device[]>& device_array = results.get().devices;

// Entries of the result in port-name order, then one all-zero entry.
const Tz9Device* device_list(std::unique_ptr<Tz9Device[]>& array, const DevicesType& found) {
    array.reset();
    array.reset(new Tz9Device[found.size() + 1]);
    std::memset(array.get(), 0, sizeof(Tz9Device) * (found.size() + 1));
    size_t i = 0;
    for (const auto& entry : found) array[i++] = entry.second;
    return array.get();
}

// What an enumeration that failed inside returns: an empty list, never NULL.
const Tz9Name empty_hubs[1] = {};
const Tz9Device empty_devices[1] = {};

template <class T>
const T* failed(const T* empty, const std::exception& e) {
    tz9_scan_request_failed(e.what());
    return empty;
}

std::string name_text(const Tz9Name& name) { return std::string(name.str, strnlen(name.str, sizeof(name.str) - 1)); }

}  // namespace

extern "C" {

TZ9_API int tz9_sdk_scan_service_start(void) { return tz9_scan_service_start_recorded(); }

TZ9_API void tz9_sdk_scan_service_stop(void) { tz9_scan_service_stop_now(); }

TZ9_API int tz9_sdk_scan_service_status(void) { return tz9_scan_service_last_status(); }

TZ9_API const Tz9Name* tz9_sdk_enum_hub(void) {
    try {
        DevicesType found = tz9_scan_remote_devices("", true);
        hub_array.reset();
        hub_array.reset(new Tz9Name[found.size() + 1]);
        std::memset(hub_array.get(), 0, sizeof(Tz9Name) * (found.size() + 1));
        size_t count = 0;
        for (const auto& entry : found) {
            std::string hub = name_text(entry.second.hub_name);
            // An empty name would read as the end of the array.
            if (hub.empty()) continue;
            bool seen = false;
            for (size_t i = 0; i < count && !seen; ++i) seen = hub == hub_array[i].str;
            if (!seen) std::memcpy(hub_array[count++].str, hub.c_str(), hub.size() + 1);
        }
        return hub_array.get();
    } catch (const std::exception& e) {
        return failed(empty_hubs, e);
    }
}

TZ9_API const Tz9Device* tz9_sdk_enum_in_hub(Tz9Name hub_mac) {
    try {
        return device_list(in_hub_array, tz9_scan_remote_devices(name_text(hub_mac), false));
    } catch (const std::exception& e) {
        return failed(empty_devices, e);
    }
}

TZ9_API const Tz9Device* tz9_sdk_enum_device(void) {
    try {
        return device_list(device_array, tz9_scan_remote_devices("", false));
    } catch (const std::exception& e) {
        return failed(empty_devices, e);
    }
}

}  // extern "C"
