/*
 * Converts port descriptions between the serial library's port records and a JSON form, and lists
 * openable ports by hub. from_json is strict: an absent or null field keeps its default, a field
 * of the wrong type refuses the whole text, and a description starting with "netPort_" must also
 * be accepted by the network registry. list_ports puts network ports first and local ports after
 * them; each local port carries the hub name kLocalHub and slot 0.
 */
#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "serial_ab/serial_ab.h"

namespace {

// The hub name given to every local port, and the selector that lists local ports only.
const char* const kLocalHub = "pc_usb_default";

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// absent or null: empty; a string: taken; anything else refuses the text.
bool take_string(const cJSON* object, const char* key, std::string& field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (item == nullptr || cJSON_IsNull(item)) return true;
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    field = item->valuestring;
    return true;
}

// Same rule as take_string: absent or null keeps the default. A number must be whole, finite and
// within int range: 3.0 gives 3, while 3.5 or 3e10 refuses the text.
bool take_slot(const cJSON* object, int& slot) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, "slot_id");
    if (item == nullptr || cJSON_IsNull(item)) return true;
    if (!cJSON_IsNumber(item)) return false;
    double v = item->valuedouble;
    if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0 || v != std::floor(v))
        return false;
    slot = static_cast<int>(v);
    return true;
}

}  // namespace

PortInfoAb::PortInfoAb(const serial::PortInfo& info)
    : port(info.port), description(info.description), hardware_id(info.hardware_id),
      hub_name(kLocalHub), slot_id(0) {}

std::string PortInfoAb::to_json() const {
    JsonPtr object(cJSON_CreateObject(), cJSON_Delete);
    // A failed allocation throws instead of returning partial JSON.
    if (!object || !cJSON_AddStringToObject(object.get(), "port", port.c_str()) ||
        !cJSON_AddStringToObject(object.get(), "description", description.c_str()) ||
        !cJSON_AddStringToObject(object.get(), "hardware_id", hardware_id.c_str()) ||
        !cJSON_AddStringToObject(object.get(), "hub_name", hub_name.c_str()) ||
        !cJSON_AddNumberToObject(object.get(), "slot_id", static_cast<double>(slot_id)))
        throw std::bad_alloc();
    char* text = cJSON_PrintUnformatted(object.get());
    if (text == nullptr) throw std::bad_alloc();
    std::string out(text);
    cJSON_free(text);
    return out;
}

bool PortInfoAb::from_json(const std::string& text, PortInfoAb& out) {
    // A NUL inside the text would end the C-string parse early and leave the rest unchecked, so
    // such text is refused.
    if (text.find('\0') != std::string::npos) return false;
    const char* end = nullptr;
    // The length counts the terminator and the last argument requires it, so anything after the
    // object refuses the text.
    JsonPtr root(cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, &end, 1), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) return false;
    PortInfoAb info;
    if (!take_string(root.get(), "port", info.port) ||
        !take_string(root.get(), "description", info.description) ||
        !take_string(root.get(), "hardware_id", info.hardware_id) ||
        !take_string(root.get(), "hub_name", info.hub_name) || !take_slot(root.get(), info.slot_id))
        return false;
    if (info.description.compare(0, 8, "netPort_") == 0 && !register_net_port(info)) return false;
    // out changes only after every check has passed; a refusal leaves it as it was.
    out = std::move(info);
    return true;
}

ListSerialPort* ListSerialPort::get_instance() {
    static ListSerialPort instance;
    return &instance;
}

namespace {

std::vector<PortInfoAb> local_ports() {
    std::vector<PortInfoAb> ports;
    for (const serial::PortInfo& info : serial::list_ports()) ports.emplace_back(info);
    return ports;
}

}  // namespace

std::vector<PortInfoAb> ListSerialPort::list_ports() {
    std::vector<PortInfoAb> ports = net_ports();
    std::vector<PortInfoAb> local = local_ports();
    ports.insert(ports.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
    return ports;
}

// Empty lists every port, kLocalHub the local ones, "_net_all" every network port, and any other
// name that hub's network ports.
std::vector<PortInfoAb> ListSerialPort::list_ports(const std::string& hub) {
    if (hub.empty()) return list_ports();
    if (hub == kLocalHub) return local_ports();
    if (hub == "_net_all") return net_ports();
    return net_ports(hub);
}
