/*
 * Parses and prints JSON with cJSON and moves length-prefixed messages over a channel: message
 * writes or reads a 4-byte little-endian length and then the text, each part through
 * channel_transfer with the same stop event and per-transfer limit.
 */
#include "tz9_scan_wire.h"

#include <cstdint>
#include <stdexcept>

namespace tz9_scan_wire {

Json parse(const std::string& text) {
    const char* end = nullptr;
    Json tree(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
    if (!tree || end == nullptr) return {};
    const char* stop = text.data() + text.size();
    while (end < stop && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) ++end;
    // Any other trailing byte, such as a second value in "1 2", makes the whole text refused.
    if (end != stop) return {};
    return tree;
}

std::string print(const cJSON* tree) {
    char* text = cJSON_PrintUnformatted(tree);
    if (text == nullptr) throw std::runtime_error("JSON allocation failed");
    std::string out(text);
    cJSON_free(text);
    return out;
}

Json made(cJSON* tree) {
    if (tree == nullptr) throw std::runtime_error("JSON allocation failed");
    return Json(tree);
}

bool message(tz9_scan_os::Channel* channel, std::string& text, bool write, tz9_scan_os::Stop* stop) {
    if (write && text.size() > max_message) return false;
    char head[4];
    uint32_t len = static_cast<uint32_t>(text.size());
    // Least significant byte first: a length of 300 sends 0x2C, 0x01, 0, 0.
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    if (!tz9_scan_os::channel_transfer(channel, head, sizeof(head), write, stop, transfer_limit_ms)) return false;
    if (!write) {
        len = 0;
        // Rebuilds the length from the highest byte down, reversing the write's order.
        for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(head[i]);
    }
    // Refused before anything is allocated for it.
    if (len == 0 || len > max_message) return false;
    if (!write) text.assign(len, '\0');
    return tz9_scan_os::channel_transfer(channel, &text[0], len, write, stop, transfer_limit_ms);
}

}  // namespace tz9_scan_wire
