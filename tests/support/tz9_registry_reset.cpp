/*
 * Test helpers over the library's global device registry. reset_registry empties all its maps
 * under the registry's own lock. registered relies on the lookup throwing invalid_argument for an
 * unknown MAC. import_box feeds a box through the same update call that imported scan results
 * take.
 */
#include "tz9_registry_reset.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "tz9_registry.h"

namespace tz9test {

void reset_registry() {
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    info_map.clear();
    mac2str_map.clear();
    mac2id_map.clear();
    connected_device_map.clear();
    user_connected_device_map.clear();
}

bool registered(Tz9Mac mac) {
    try {
        tz9_registered_port(mac);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

int import_box(const std::string& mac_text, const std::string& port, Tz9Device* imported) {
    const std::string box = "{\"boxId\":\"2101" + mac_text + "\",\"boxMac\":\"" + mac_text +
                            "\",\"boxName\":\"box-x\",\"headMac\":\"11:22:33:44:55:66\"}";
    PortInfoAb info;
    info.port = port;
    info.hub_name = "pc_usb_default";
    const std::string port_text = info.to_json();
    Tz9Device dev{};
    // The MAC text is read as hex, so "aabbccddeeff" gives 0xaabbccddeeff.
    dev.mac = std::strtoull(mac_text.c_str(), nullptr, 16);
    const int result = user_update_scan_list(dev, box.c_str(), static_cast<int>(box.size()), port_text.c_str(),
                                             static_cast<int>(port_text.size()));
    // Filled from the registry only on success, so *imported holds the stored record and not the
    // partly filled dev.
    if (imported && result == 0) *imported = tz9_registered_port(dev.mac).dev;
    return result;
}

}  // namespace tz9test
