// The box's side of the wire format, written out byte by byte.
//
// Kept independent of the library's own frame structures on purpose: a peer built
// from the same definitions would hide a mistake in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tz9test {

using Bytes = std::vector<uint8_t>;

enum class CrcMode { good, bad, none /* DE ED in place of the CRC */ };

constexpr uint16_t k_cmd_capture = 850;
constexpr uint16_t k_cmd_trigger = 1032;
constexpr uint16_t k_cmd_link = 1033;

uint16_t modbus_crc16(const uint8_t* data, size_t len);

// "+Notify:" + header + payload + CRC + two trailer bytes.
Bytes encode_frame(uint16_t cmd, const Bytes& payload, CrcMode crc = CrcMode::good);

struct CapturePacket {
    int64_t device_ms = 0;
    int64_t pkg_id = 0;
    uint16_t eeg_rate = 500;
    uint16_t acc_rate = 50;
    int eeg_channels = 2;
    // Sample-major: eeg_samples = samples per channel; eeg.size() == samples * channels.
    int eeg_samples = 0;
    std::vector<int16_t> eeg;  // signed samples; written offset binary
    int acc_samples = 0;
    std::vector<int16_t> acc;  // x, y, z per sample
};
Bytes encode_capture_payload(const CapturePacket& p);

struct TriggerEntry {
    int64_t device_ms = 0;
    uint8_t type = 0;
    uint8_t value = 0;
};
// A trigger record holding entries start_index .. start_index + entries.size() - 1.
// new_layout: 48-byte entries (firmware above 1.1.7.1), else 16-byte entries.
Bytes encode_trigger_payload(uint32_t start_index, const std::vector<TriggerEntry>& entries, bool new_layout);

Bytes encode_link_payload(int32_t linked);

void put_le(Bytes& out, uint64_t value, int bytes);

}  // namespace tz9test
