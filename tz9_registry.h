// Device registry of this process: what it knows of the boxes it found itself
// or that another process found for it, the scan of the port list that probes
// boxes and fills it, and the helpers for a recorder's display name and ID.
//
// Every access to the five maps below is made under tz9_devices_lock, and the
// lock is held only while maps are read, copied or written: never across port
// I/O, a sleep, a callback or a scan-service exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "Tz9SDK.h"
#include "serial_ab/serial_ab.h"

// The registry record of one box.
struct DeviceInfo {
    std::string info;      // the JSON object of the box's "box_info:" reply, as received
    std::string port;      // the port on which the box was found
    Tz9Device dev{};       // the box as the scan reports it
    PortInfoAb port_info;  // the description of that port
};

// Port name -> box on it, in ascending byte order of the name.
using DevicesType = std::map<std::string, Tz9Device>;

// One entry per box MAC; replaced, never removed.
extern std::map<Tz9Mac, DeviceInfo>& info_map;
// MAC text of a box as the box reported it; the connection adds its recorder's.
extern std::map<Tz9Mac, std::string>& mac2str_map;
// ID text of a box ("boxId", a leading "04" written "21"); the connection adds its recorder's.
extern std::map<Tz9Mac, std::string>& mac2id_map;
// Ports held by connections of this process (added and erased by the connection).
extern DevicesType& connected_device_map;
// Ports of boxes that the application reports in use outside this process.
extern DevicesType& user_connected_device_map;
// Guards the five maps above.
extern std::mutex& tz9_devices_lock;
// Seeded once at load; drawn from only by the statistics record's self-check.
extern std::random_device rd;
extern std::mt19937 mt;

// How many bytes of `text` a fixed record keeps with `room` bytes before its NUL: all
// of them when they fit; else at most `room`, never ending inside a UTF-8 character,
// so a character that does not fit whole is left out.
size_t tz9_text_fit(const std::string& text, size_t room);

// Fills a fixed text record: what fits of `text` (tz9_text_fit), the rest all zero.
template <size_t N>
void tz9_put_text(char (&record)[N], const std::string& text) {
    std::memset(record, 0, N);
    std::memcpy(record, text.data(), tz9_text_fit(text, N - 1));
}

// Copy of the registry record of mac; throws std::invalid_argument for a zero
// or unknown MAC or a record without port.
DeviceInfo tz9_registered_port(Tz9Mac mac);

// The first four characters of an ID read as hexadecimal; 0 when that fails.
int32_t device_type_from_id(const std::string& id);

// Buffer size for a scan metadata text of `length` characters (room for the NUL
// and some spare); throws std::length_error past the 32-bit signed range.
int32_t scan_info_capacity(size_t length);

// The connected_device_map (the lock is taken and released before returning).
DevicesType& get_cur_devices();

// A recorder's display name: "Hevotra-" (type 44) or "Wq<type hex>-", then the
// last 4 characters of the MAC text (all of a shorter one). Empty MAC text: empty name.
void get_head_name(int head_type, Tz9Name* head_name, const std::string& mac_text);

// A recorder's ID: "KQH" + characters 2 and 3 of the MAC text + "00" + its last
// 8 characters (of a shorter text, what it has); empty for an empty MAC text. A text
// with separators counts by its 12 digits.
std::string get_head_id(const std::string& mac_text);

// The one way a MAC gets its text (mac2str_map) and ID (mac2id_map); the caller holds
// tz9_devices_lock. A MAC of 0 names no device and never gets either, whatever road
// it came by (a reply, an import, a stored box information).
void tz9_name_mac(Tz9Mac mac, const std::string& text, const std::string& id);

// Scans every port (is_all) or the ports of one hub, probes the boxes on the
// free ones and fills the registry. Runs on the scan service's thread only. Once
// `stopped` holds, no port and no probe step starts any more: what was found by then
// is returned.
DevicesType update_all_devices(const std::string& hub_name, bool is_all,
                               const std::function<bool()>& stopped = nullptr);
