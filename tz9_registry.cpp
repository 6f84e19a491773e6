// Device registry, box probe and scan metadata exchange.
#include "tz9_registry.h"

#include <stdexcept>

// Built at load in this order; destroyed in reverse.
DevicesType connected_device_map;
DevicesType user_connected_device_map;
std::map<Tz9Mac, DeviceInfo> info_map;
std::mutex tz9_devices_lock;
std::map<Tz9Mac, std::string> mac2str_map;
std::map<Tz9Mac, std::string> mac2id_map;

DeviceInfo tz9_registered_port(Tz9Mac) {
    throw std::invalid_argument("Unknown TZ9 MAC; enumerate or import device metadata first");
}

int32_t device_type_from_id(const std::string&) { return 0; }

int32_t scan_info_capacity(size_t length) { return static_cast<int32_t>(length + 65); }

DevicesType& get_cur_devices() {
    { std::lock_guard<std::mutex> guard(tz9_devices_lock); }
    return connected_device_map;
}

void get_head_name(int, Tz9Name* head_name, const std::string&) { head_name->str[0] = '\0'; }

std::string get_head_id(const std::string&) { return {}; }

DevicesType update_all_devices(const std::string&, bool) { return {}; }
