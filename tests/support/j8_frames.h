// Box frames as the frame-path tests and benchmark want them, as text; the framing
// itself is the simulated box's (support/sim/box_frames.h).
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace tz9test {

enum class J8Crc {
    good,     // CRC-16/MODBUS, most significant byte first
    no_crc,   // the bytes DE ED
    corrupt,  // a CRC that does not match
};

std::string j8_frame(uint16_t cmd, const std::string& payload, J8Crc crc = J8Crc::good);
// A capture payload (37-byte head + samples) sized for the recorder type's packet.
std::string j8_capture_payload(int recorder_type, int64_t time_ms, int64_t pkg_id, std::mt19937& rng);
// A 1032 payload: 8 opaque bytes, the indices, `entries` trigger entries of the layout.
std::string j8_trigger_payload(uint32_t first, uint32_t end, int entries, bool new_layout);
std::string j8_conn_payload(int32_t linked);

}  // namespace tz9test
