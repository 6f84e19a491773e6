// Device registry, box probe and scan metadata exchange.
#include "tz9_registry.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "base_lib/c_regex.h"
#include "base_lib/c_str_view.h"
#include "base_lib/data_trans.h"
#include "base_lib/mac_addr.h"
#include "base_lib/range_fit.h"
#include "j8_protocol.h"
#include "kq_log.h"
#include "kq_os/kq_kept_at_exit.h"
#include "tz9_port_lease.h"

namespace {
// Kept through the process exit: an application thread may be connecting then.
struct Devices {
    DevicesType connected;
    DevicesType user_connected;
    std::map<Tz9Mac, DeviceInfo> info;
    std::mutex lock;
    std::map<Tz9Mac, std::string> mac2str;
    std::map<Tz9Mac, std::string> mac2id;
};
KqKeptAtExit<Devices> devices;
}  // namespace

DevicesType& connected_device_map = devices.get().connected;
DevicesType& user_connected_device_map = devices.get().user_connected;
std::map<Tz9Mac, DeviceInfo>& info_map = devices.get().info;
std::mutex& tz9_devices_lock = devices.get().lock;
std::map<Tz9Mac, std::string>& mac2str_map = devices.get().mac2str;
std::map<Tz9Mac, std::string>& mac2id_map = devices.get().mac2id;
// Drawn from only by the statistics record's self-check.
std::random_device rd;
std::mt19937 mt(rd());

namespace {

const char* const kScanFunc = "update_all_devices";
const char* const kUnknownMac = "Unknown TZ9 MAC; enumerate or import device metadata first";
const char* const kHardwareIdPattern = "VID_([\\da-fA-F]+)&PID_([\\da-fA-F]+)";
// How often a probe's pauses look at the scan's stop.
constexpr std::chrono::milliseconds k_probe_step{5};

struct UsbPair {
    uint64_t vid;
    uint64_t pid;
};
// The two receivers the library drives.
const UsbPair kBoxUsbIds[] = {{0x303A, 0x4001}, {0xCAFE, 0x4011}};

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// What the registry keeps of a box text it accepts.
struct BoxText {
    Tz9Mac mac = 0;
    std::string box_mac;  // "boxMac" as given
    std::string box_id;   // "boxId", a leading "04" written "21"
    int32_t device_type = 0;
};

JsonPtr parse_json(const std::string& text) {
    return JsonPtr(cJSON_ParseWithOpts(text.c_str(), nullptr, 1), &cJSON_Delete);
}

bool is_hex_text(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c != '\0' && std::strchr("0123456789abcdefABCDEF", c) != nullptr; });
}

// A text longer than an int32 can count is refused: cut to 32 bits, its length would
// name a short prefix of it.
bool read_hex(const std::string& text, uint64_t& value) {
    value = 0;
    int32_t len = 0;
    return !text.empty() && range_fit(text.size(), &len) && charsHex2int(&value, text.data(), len);
}

// A box ID as stored: a leading "04" is written "21".
std::string registry_id(const std::string& box_id) {
    if (box_id.compare(0, 2, "04") == 0) return "21" + box_id.substr(2);
    return box_id;
}

// The last n characters, or the whole text when it is shorter.
std::string tail(const std::string& text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

// A MAC text as the application gets it: as the box reported it when it fits the 16
// characters of a Tz9MacStr; else its hexadecimal digits ("11:22:33:44:55:66" gives
// "112233445566"), so a recorder MAC with separators is never cut to a wrong one.
std::string shown_mac_text(const std::string& text) {
    if (text.size() < sizeof(Tz9MacStr::str)) return text;
    std::string digits;
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits), c_char_is_hex);
    return digits;
}

Tz9MacStr text_record(const std::string& text) {
    Tz9MacStr out;
    tz9_put_text(out.str, text);
    return out;
}

Tz9MacStr mac_text_of(const std::map<Tz9Mac, std::string>& map, Tz9Mac mac, bool shown) {
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    auto it = map.find(mac);
    if (it == map.end()) return Tz9MacStr{};
    return text_record(shown ? shown_mac_text(it->second) : it->second);
}

bool is_box_usb_port(const PortInfoAb& port) {
    auto ids = Regex::search(kHardwareIdPattern, port.hardware_id);
    uint64_t vid = 0, pid = 0;
    if (ids->size() < 3 || !read_hex((*ids)[1], vid) || !read_hex((*ids)[2], pid)) return false;
    return std::any_of(std::begin(kBoxUsbIds), std::end(kBoxUsbIds),
                       [&](const UsbPair& p) { return p.vid == vid && p.pid == pid; });
}

// The one rule a box text meets to enter the registry, whether a probe found it
// or an import brings it: one JSON object (no NUL), "boxId" a non-empty string,
// "boxMac" 1 to 16 hexadecimal digits naming a non-zero MAC, "headMac" and
// "boxName" strings when present (a non-empty "headMac" a MAC text), and both
// present for the families 0x21, 0x04 and 0x08.
bool read_box_text(const std::string& text, BoxText& out) {
    if (text.find('\0') != std::string::npos) return false;
    JsonPtr root = parse_json(text);
    if (!root || !cJSON_IsObject(root.get())) return false;
    const cJSON* mac_item = cJSON_GetObjectItemCaseSensitive(root.get(), "boxMac");
    const cJSON* id_item = cJSON_GetObjectItemCaseSensitive(root.get(), "boxId");
    if (!cJSON_IsString(mac_item) || !cJSON_IsString(id_item)) return false;
    BoxText box;
    box.box_mac = mac_item->valuestring;
    box.box_id = id_item->valuestring;
    uint64_t mac = 0;
    if (box.box_id.empty() || box.box_mac.empty() || box.box_mac.size() > 16 || !is_hex_text(box.box_mac) ||
        !read_hex(box.box_mac, mac) || mac == 0)
        return false;
    const cJSON* head_mac = cJSON_GetObjectItemCaseSensitive(root.get(), "headMac");
    const cJSON* box_name = cJSON_GetObjectItemCaseSensitive(root.get(), "boxName");
    if (head_mac && !cJSON_IsString(head_mac)) return false;
    if (box_name && !cJSON_IsString(box_name)) return false;
    if (head_mac && head_mac->valuestring[0] != '\0' && !Mac_str_is_mac(head_mac->valuestring)) return false;
    box.mac = mac;
    box.box_id = registry_id(box.box_id);
    box.device_type = device_type_from_id(box.box_id);
    const int32_t family = box.device_type >> 8;
    if ((family == 0x21 || family == 0x04 || family == 0x08) && (!head_mac || !box_name)) return false;
    out = std::move(box);
    return true;
}

// The scan was stopped: the probe ends after the step it is in.
class ProbeStopped {};

// Sleeps ms unless the scan is stopped first (then throws ProbeStopped).
void probe_pause(int ms, const std::function<bool()>& stopped) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopped && stopped()) throw ProbeStopped();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, k_probe_step));
    }
}

void probe_check(const std::function<bool()>& stopped) {
    if (stopped && stopped()) throw ProbeStopped();
}

// The port's answer bytes to the probe's commands. Never throws: a failing port
// is logged and whatever arrived by then is returned. A stopped scan ends it between
// its steps with nothing: a box half asked is not a box found.
std::string probe_box(const std::string& port_name, const std::function<bool()>& stopped) {
    std::string reply;
    SerialAb port;
    try {
        port.setPort(port_name);
        serial::Timeout timeout = serial::Timeout::simpleTimeout(30);
        port.setTimeout(timeout);
        if (stopped) port.stop_opening_when(stopped);
        port.open();
        probe_check(stopped);
        port.write("AT+stop_acq\r\n");
        probe_pause(15, stopped);
        reply = port.read(1000);
        if (reply.size() > 100) {  // the box was streaming: let the tail arrive and drop it
            probe_pause(100, stopped);
            port.read(2000);
        }
        probe_check(stopped);
        port.write("AT+box_info?\r\n");
        probe_pause(25, stopped);
        reply = port.read(1024);
        if (reply.empty()) port.write("AT+usb_reinit\r\n");
    } catch (const ProbeStopped&) {
        reply.clear();
    } catch (const std::exception& e) {
        if (stopped && stopped()) reply.clear();  // the open gave up for the stop: no warning
        // Logged under the scan's name: that is where a reader looks for it.
        else {
            kq_log_out("(%lld) %s: try warning %s\n\n", (long long)get_cur_time_ms_stamp(), kScanFunc,
                       port_name.c_str());
            kq_log_out("(%lld) %s: %d %s\n\n", (long long)get_cur_time_ms_stamp(), kScanFunc, 165, e.what());
        }
    }
    try {
        port.close();
    } catch (const std::exception&) {
        // Closing a port that failed to open has nothing left to release.
    }
    return reply;
}

// Registers the box that answered on `port`, if the reply names one that the
// registry's rule accepts: what a probe stores must import unchanged in every
// process that receives it in a snapshot.
void register_probed_box(const std::string& reply, const PortInfoAb& port, DevicesType& result) {
    std::string box_info;
    if (!j8_find_box_info(reply, true, &box_info)) return;
    BoxText box;
    if (!read_box_text(box_info, box)) {
        kq_log_out("(%lld) %s: box information on %s refused: %s\n\n", (long long)get_cur_time_ms_stamp(),
                   kScanFunc, port.port.c_str(), box_info.c_str());
        return;
    }

    Tz9Device dev{};
    dev.slot = port.slot_id;
    dev.mac = box.mac;
    tz9_put_text(dev.hub_name.str, port.hub_name);
    dev.device_type = box.device_type;
    dev.conn_state = 0;
    dev.box_info_len = scan_info_capacity(box_info.size());
    dev.port_info_len = scan_info_capacity(port.to_json().size());
    DeviceInfo record{box_info, port.port, dev, port};

    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    tz9_name_mac(box.mac, box.box_mac, box.box_id);
    result[port.port] = dev;
    info_map[box.mac] = std::move(record);
}

// A port someone else holds: the record of the lowest MAC that names it, busy.
void add_busy_port(const std::string& port, DevicesType& result) {
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    for (const auto& entry : info_map) {
        if (entry.second.port == port) {
            Tz9Device dev = entry.second.dev;
            dev.conn_state = 1;
            result[port] = dev;
            return;
        }
    }
}

// A port this process's connections or the application hold; true when answered.
bool add_held_port(const std::string& port, DevicesType& result) {
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    for (const DevicesType* held : {&connected_device_map, &user_connected_device_map}) {
        auto it = held->find(port);
        if (it == held->end()) continue;
        auto record = info_map.find(it->second.mac);
        result[port] = record != info_map.end() ? record->second.dev : it->second;
        return true;
    }
    return false;
}

// One argument text of exactly `size` bytes; a final NUL is dropped, any other NUL refuses it.
bool take_text(const char* data, int size, std::string& out) {
    out.assign(data, static_cast<size_t>(size));
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out.find('\0') == std::string::npos;
}

int update_scan_list(Tz9Device dev, const char* box_info, int box_info_size, const char* port_info,
                     int port_info_size) {
    if (!box_info || !port_info || box_info_size <= 0 || port_info_size <= 0 || dev.mac == 0) return 3;
    std::string box_text, port_text;
    if (!take_text(box_info, box_info_size, box_text) || !take_text(port_info, port_info_size, port_text)) return 3;
    BoxText box;
    if (!read_box_text(box_text, box) || box.mac != dev.mac) return 3;
    dev.device_type = box.device_type;
    PortInfoAb port;
    if (!PortInfoAb::from_json(port_text, port) || port.port.empty()) return 3;
    // The application's hub name may fill the whole record, NUL included.
    const std::string hub(dev.hub_name.str, strnlen(dev.hub_name.str, sizeof dev.hub_name.str));
    tz9_put_text(dev.hub_name.str, hub);
    dev.box_info_len = scan_info_capacity(box_text.size());
    dev.port_info_len = scan_info_capacity(port.to_json().size());
    DeviceInfo record{std::move(box_text), port.port, dev, port};

    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    info_map[dev.mac] = std::move(record);
    tz9_name_mac(dev.mac, box.box_mac, box.box_id);
    return 0;
}

int get_scan_info(Tz9Mac mac, char* box_info, int box_info_size, char* port_info, int port_info_size) {
    if (!box_info || !port_info || box_info_size <= 0 || port_info_size <= 0 || mac == 0) return 3;
    DeviceInfo record;
    {
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        auto it = info_map.find(mac);
        if (it == info_map.end()) return 1;
        record = it->second;
    }
    const std::string port_text = record.port_info.to_json();
    if (record.info.size() >= static_cast<size_t>(box_info_size) ||
        port_text.size() >= static_cast<size_t>(port_info_size))
        return 3;
    std::memcpy(box_info, record.info.c_str(), record.info.size() + 1);
    std::memcpy(port_info, port_text.c_str(), port_text.size() + 1);
    return 0;
}

int update_connect_state(Tz9Mac mac, int32_t connected) {
    if (mac == 0 || (connected != 0 && connected != 1)) return 3;
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    if (connected == 1) {
        auto it = info_map.find(mac);
        if (it == info_map.end() || it->second.port.empty()) return 1;
        user_connected_device_map[it->second.port] = it->second.dev;
        return 0;
    }
    for (auto it = user_connected_device_map.begin(); it != user_connected_device_map.end();) {
        it = it->second.mac == mac ? user_connected_device_map.erase(it) : std::next(it);
    }
    return 0;
}

}  // namespace

size_t tz9_text_fit(const std::string& text, size_t room) {
    if (text.size() <= room) return text.size();
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    if ((byte(room) & 0xC0) != 0x80) return room;  // the cut falls between characters
    // Back over the kept continuation bytes to the character's first byte; bytes that
    // begin no character are not ours to mend and stay.
    for (size_t back = 1; back <= 3 && back <= room; ++back) {
        const size_t at = room - back;
        if ((byte(at) & 0xC0) != 0x80) return byte(at) >= 0xC0 ? at : room;
    }
    return room;
}

DeviceInfo tz9_registered_port(Tz9Mac mac) {
    if (mac != 0) {
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        auto it = info_map.find(mac);
        if (it != info_map.end() && !it->second.port.empty()) return it->second;
    }
    throw std::invalid_argument(kUnknownMac);
}

int32_t device_type_from_id(const std::string& id) {
    if (id.size() < 4 || !is_hex_text(id.substr(0, 4))) return 0;
    uint64_t value = 0;
    return charsHex2int(&value, id.data(), 4) ? static_cast<int32_t>(value) : 0;
}

int32_t scan_info_capacity(size_t length) {
    const size_t extra = 65;
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - extra)
        throw std::length_error("Scan info exceeds supported buffer size");
    return static_cast<int32_t>(length + extra);
}

DevicesType& get_cur_devices() {
    { std::lock_guard<std::mutex> guard(tz9_devices_lock); }
    return connected_device_map;
}

void get_head_name(int head_type, Tz9Name* head_name, const std::string& mac_text) {
    if (mac_text.empty()) {
        head_name->str[0] = '\0';
        return;
    }
    const std::string last4 = tail(mac_text, 4);
    if (head_type == 44) {
        std::snprintf(head_name->str, sizeof head_name->str, "Hevotra-%s", last4.c_str());
    } else {
        std::snprintf(head_name->str, sizeof head_name->str, "Wq%x-%s", static_cast<unsigned>(head_type),
                      last4.c_str());
    }
}

std::string get_head_id(const std::string& text) {
    if (text.empty()) return {};
    // The ID is cut by position from the 12 digits; separators would shift every part.
    const std::string mac_text = shown_mac_text(text);
    const std::string middle = mac_text.size() > 2 ? mac_text.substr(2, 2) : std::string();
    return "KQH" + middle + "00" + tail(mac_text, 8);
}

void tz9_name_mac(Tz9Mac mac, const std::string& text, const std::string& id) {
    if (mac == 0) return;
    mac2str_map[mac] = text;
    mac2id_map[mac] = id;
}

DevicesType update_all_devices(const std::string& hub_name, bool is_all, const std::function<bool()>& stopped) {
    DevicesType result;
    const std::vector<PortInfoAb> ports = is_all ? ListSerialPort::list_ports() : ListSerialPort::list_ports(hub_name);
    for (const PortInfoAb& port : ports) {
        if (stopped && stopped()) break;
        Tz9PortLease lease(port.port, true);
        if (!lease.acquired()) {
            add_busy_port(port.port, result);
            continue;
        }
        if (add_held_port(port.port, result)) continue;
        if (!is_box_usb_port(port)) continue;
        register_probed_box(probe_box(port.port, stopped), port, result);
    }
    return result;
}

extern "C" {

TZ9_API Tz9MacStr tz9_mac_to_str(Tz9Mac mac_int) { return mac_text_of(mac2str_map, mac_int, true); }

TZ9_API Tz9MacStr tz9_mac_to_ID(Tz9Mac mac_int) { return mac_text_of(mac2id_map, mac_int, false); }

TZ9_API Tz9Mac tz9_str_to_mac(Tz9MacStr mac_str) {
    mac_str.str[16] = '\0';
    const std::string wanted(mac_str.str);
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    for (const auto& entry : mac2str_map) {
        // The text as stored, or as tz9_mac_to_str gives it, so its result finds the MAC.
        if (entry.second == wanted || shown_mac_text(entry.second) == wanted) return entry.first;
    }
    return 0;
}

TZ9_API int user_get_scan_info(Tz9Device tz9_device, char* box_info, int box_info_size, char* port_info,
                               int port_info_size) {
    try {
        return get_scan_info(tz9_device.mac, box_info, box_info_size, port_info, port_info_size);
    } catch (const std::exception& e) {
        KQ_LOG("user_get_scan_info: %s", e.what());
        return 1;
    }
}

TZ9_API int user_update_scan_list(Tz9Device tz9_device, const char* box_info, int box_info_size,
                                  const char* port_info, int port_info_size) {
    try {
        return update_scan_list(tz9_device, box_info, box_info_size, port_info, port_info_size);
    } catch (const std::exception& e) {
        KQ_LOG("user_update_scan_list: %s", e.what());
        return 1;
    }
}

TZ9_API int user_update_connect_state(Tz9Mac mac, int32_t connected) {
    try {
        return update_connect_state(mac, connected);
    } catch (const std::exception& e) {
        KQ_LOG("user_update_connect_state: %s", e.what());
        return 1;
    }
}

}  // extern "C"
