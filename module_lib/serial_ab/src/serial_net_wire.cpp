/*
 * Recognizes two kinds of framed datagram, each a fixed ASCII head, a JSON body and a terminator,
 * and reads the sender's address from them, plus a hub name for hub frames. It also turns a JSON
 * device list into NetPort entries tied to the socket they arrived on, and splits a byte stream
 * into terminator-ended messages. HubListAssembler keeps its buffer and skipping flag between push
 * calls, so one instance must be fed the bytes of one stream in order.
 */
#include "serial_ab/serial_net_wire.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "c_json/c_json_get.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

const char k_hub_head[] = "BEXOTZ9USBHUB";
const char k_register_head[] = "BEXOTZ9SDKSOCK";
// The terminator is three bytes, CR, LF and a NUL, so k_end_len is 3 and a frame or message ends
// only where all three appear.
const char k_end[] = {'\r', '\n', '\0'};
const size_t k_end_len = sizeof k_end;
const size_t k_hub_name_max = 20;
const size_t k_device_id_max = 99;
const int k_interface_max = std::numeric_limits<int>::max() - 1;

// The JSON between head and terminator, when data has both (not overlapping).
bool framed_json(const uint8_t* data, size_t len, const char* head, size_t head_len, const char** json,
                 size_t* json_len) {
    // Needs room for both head and terminator so they cannot overlap: with a 13-byte head a frame
    // is at least 16 bytes.
    if (len < head_len + k_end_len) return false;
    if (std::memcmp(data, head, head_len) != 0) return false;
    if (std::memcmp(data + len - k_end_len, k_end, k_end_len) != 0) return false;
    *json = reinterpret_cast<const char*>(data) + head_len;
    *json_len = len - head_len - k_end_len;
    return true;
}

// "ip" and "port" (its low 16 bits) of a datagram's JSON; false without both.
bool read_address(const cJSON* root, NetDatagram* out) {
    const char* ip = cJson_get_str(root, "ip");
    // The cast keeps the low 16 bits, so 65536 becomes 0 and is rejected, while 65537 becomes 1
    // and is accepted.
    uint16_t port = static_cast<uint16_t>(cJson_get_int(root, "port", 0));
    if (ip == nullptr || port == 0) return false;
    out->ip = ip;
    out->port = port;
    return true;
}

std::string hex_lower(int v) {
    char text[16];
    // Lowercase hex of the value's unsigned bits with no padding or prefix, e.g. 1155 gives 483
    // and -1 gives ffffffff; 16 bytes hold 8 digits and the NUL.
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(v));
    return text;
}

// One element of "devices"; false for an element the registry cannot use.
bool read_device(const cJSON* item, MySocket::T_Socket link, NetPort* out) {
    int vid = cJson_get_int(item, "vid", 0);
    int pid = cJson_get_int(item, "pid", 0);
    const char* id = cJson_get_str(item, "id");
    int conn = cJson_get_int(item, "conn", -1);
    int interface = cJson_get_int(item, "interface", -1);
    const char* ip = cJson_get_str(item, "ip");
    int port = cJson_get_int(item, "port", 0);
    if (vid <= 0 || pid <= 0 || id == nullptr || std::strlen(id) > k_device_id_max || ip == nullptr ||
        !net_port_address_ok(ip) || port < 1 || port > 65535)
        return false;
    // An interface that leaves no room for its slot number counts as none.
    if (interface > k_interface_max) interface = -1;
    out->port_info.port = std::string("netPort_") + id;
    out->port_info.description = std::string("netPort_") + ip + ":" + std::to_string(port);
    // E.g. vid 1155, pid 22336 and id A1 give VID_483&PID_5740_A1.
    out->port_info.hardware_id = "VID_" + hex_lower(vid) + "&PID_" + hex_lower(pid) + "_" + id;
    // A missing interface (-1) gives slot 0 and interface 2 gives slot 3; the clamp above keeps
    // this addition from overflowing.
    out->port_info.slot_id = interface + 1;
    out->conn_status = conn;
    out->ip = ip;
    out->port = static_cast<uint16_t>(port);
    out->supper_fd = link;
    return true;
}

}  // namespace

E_NetDatagram net_datagram_parse(const uint8_t* data, size_t len, NetDatagram* out) {
    const char* json = nullptr;
    size_t json_len = 0;
    E_NetDatagram kind = e_net_dgram_other;
    // The hub head is tried first; sizeof minus one leaves each head's NUL out of the frame.
    if (framed_json(data, len, k_hub_head, sizeof k_hub_head - 1, &json, &json_len))
        kind = e_net_dgram_hub;
    else if (framed_json(data, len, k_register_head, sizeof k_register_head - 1, &json, &json_len))
        kind = e_net_dgram_register;
    else
        return e_net_dgram_other;
    JsonPtr root(cJSON_ParseWithLength(json, json_len), cJSON_Delete);
    NetDatagram parsed;
    // The result goes to a local first, so *out stays untouched whenever the datagram is reported
    // as other.
    if (!root || !read_address(root.get(), &parsed)) return e_net_dgram_other;
    if (kind == e_net_dgram_hub) {
        const char* hub_id = cJson_get_str(root.get(), "hub_id");
        parsed.hub_name = hub_id != nullptr && std::strlen(hub_id) <= k_hub_name_max ? hub_id : parsed.ip;
    }
    *out = parsed;
    return kind;
}

bool net_device_list_parse(const char* text, size_t len, MySocket::T_Socket link, std::vector<NetPort>* out) {
    JsonPtr root(cJSON_ParseWithLength(text, len), cJSON_Delete);
    const cJSON* devices = root ? cJson_get_arr(root.get(), "devices") : nullptr;
    // False only when the text is not JSON or has no devices array; a list whose elements are all
    // rejected still returns true, with an empty vector.
    if (devices == nullptr) return false;
    std::vector<NetPort> list;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, devices) {
        NetPort entry;
        if (read_device(item, link, &entry)) list.push_back(entry);
    }
    // The swap replaces whatever *out held; on false it is not touched.
    out->swap(list);
    return true;
}

// Returns how many over-long messages were dropped during this call; complete messages go to
// *messages without their terminator.
int HubListAssembler::push(const uint8_t* data, size_t len, std::vector<std::string>* messages) {
    const std::string end(k_end, k_end_len);
    int dropped = 0;
    buffer.append(reinterpret_cast<const char*>(data), len);
    for (;;) {
        size_t pos = buffer.find(end);
        if (skipping) {
            if (pos == std::string::npos) {
                // Keep what may be the start of the terminator.
                if (buffer.size() > k_end_len - 1) buffer.erase(0, buffer.size() - (k_end_len - 1));
                return dropped;
            }
            buffer.erase(0, pos + k_end_len);
            skipping = false;
            continue;
        }
        // A terminator at pos yields a pos-byte message only if pos plus 3 fits within
        // k_max_message.
        if (pos != std::string::npos && pos + k_end_len <= k_max_message) {
            messages->push_back(buffer.substr(0, pos));
            buffer.erase(0, pos + k_end_len);
            continue;
        }
        // No terminator yet and room left: wait for more bytes and keep the partial message.
        if (pos == std::string::npos && buffer.size() < k_max_message) return dropped;
        // The message cannot end within 4096 bytes: give it up.
        ++dropped;
        // The flag outlives the return, so later pushes discard bytes until the next terminator.
        skipping = true;
    }
}
