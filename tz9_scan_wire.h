// Framing of the scan service: one message is a 4-byte little-endian length and
// that many bytes of compact JSON text; and the JSON helpers both ends use.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <memory>
#include <string>

#include "tz9_scan_os.h"

namespace tz9_scan_wire {

const size_t max_message = 4194304;     // longest text of one message (4 MiB)
const int transfer_limit_ms = 10000;   // longest wait of one transfer
const int request_limit_ms = 15000;    // a client gives up this long after it began

struct JsonDelete {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

// The whole text as one JSON value followed only by white space; empty otherwise.
Json parse(const std::string& text);
// Compact JSON text; throws std::runtime_error("JSON allocation failed").
std::string print(const cJSON* tree);
// Owned tree or std::runtime_error("JSON allocation failed") when it could not be made.
Json made(cJSON* tree);

// Sends text, or receives one message into text. A length outside 1..max_message
// fails before anything more moves (a write of a longer text sends nothing).
bool message(tz9_scan_os::Channel* channel, std::string& text, bool write, tz9_scan_os::Stop* stop);

}  // namespace tz9_scan_wire
