/*
 * Writes the box's wire format byte by byte. Every multi-byte field goes through put_le,
 * encode_frame wraps any payload in the header and CRC, and the payload encoders lay out capture,
 * trigger and link bodies.
 */
#include "support/sim/box_frames.h"

namespace tz9test {

// Writes the lowest byte first, so put_le(out, 0xA55A, 2) appends 5A then A5. Bits above 8 × bytes
// are dropped.
void put_le(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint16_t modbus_crc16(const uint8_t* data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        // Uses the reflected polynomial 0xA001 with a starting value of 0xFFFF and no final XOR.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

Bytes encode_frame(uint16_t cmd, const Bytes& payload, CrcMode crc) {
    static const char k_marker[] = "+Notify:";
    Bytes frame(k_marker, k_marker + 8);
    // The CRC and the length field cover the frame from the start word onward. The marker and the
    // trailer are left out.
    const size_t start = frame.size();
    put_le(frame, 0xA55A, 2);                     // start
    frame.push_back(1);                           // packet type, not interpreted
    frame.push_back(2);                           // device type, not interpreted
    put_le(frame, 0x01020304, 4);                 // device id, not interpreted
    // The header is 2 + 1 + 1 + 4 + 4 + 2 = 14 bytes, so a 4-byte payload gives a length of 14 + 4
    // + 2 = 20.
    put_le(frame, 14 + payload.size() + 2, 4);    // length: start .. CRC
    put_le(frame, cmd, 2);
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (crc == CrcMode::none) {
        frame.push_back(0xDE);
        frame.push_back(0xED);
    } else {
        uint16_t value = modbus_crc16(frame.data() + start, frame.size() - start);
        // Flipping bit 8 changes the high CRC byte, so the frame never matches its data.
        if (crc == CrcMode::bad) value ^= 0x0100;
        frame.push_back(static_cast<uint8_t>(value >> 8));  // most significant byte first
        frame.push_back(static_cast<uint8_t>(value));
    }
    frame.push_back('\r');  // trailer, not interpreted
    frame.push_back('\n');
    return frame;
}

Bytes encode_capture_payload(const CapturePacket& p) {
    Bytes out;
    // The head comes to 8+1+8+4+2+2+1+2+2+1+2+2+2 = 37 bytes before the samples.
    put_le(out, static_cast<uint64_t>(p.device_ms), 8);
    out.push_back(0);  // result
    put_le(out, static_cast<uint64_t>(p.pkg_id), 8);
    put_le(out, static_cast<uint32_t>(p.eeg_channels), 4);
    put_le(out, p.eeg_rate, 2);
    put_le(out, static_cast<uint16_t>(p.eeg_samples), 2);
    out.push_back(16);  // resolution
    put_le(out, p.acc_rate, 2);
    put_le(out, static_cast<uint16_t>(p.acc_samples), 2);
    out.push_back(16);
    put_le(out, 0, 2);  // eeg offset
    put_le(out, 0, 2);  // acc offset
    // The data length counts bytes, two for each EEG or accelerometer value.
    put_le(out, (p.eeg.size() + p.acc.size()) * 2, 2);
    // XOR with 0x8000 turns signed values into offset binary: -32768 becomes 0x0000 and 0 becomes
    // 0x8000.
    for (int16_t v : p.eeg) put_le(out, static_cast<uint16_t>(v) ^ 0x8000u, 2);  // offset binary
    for (int16_t v : p.acc) put_le(out, static_cast<uint16_t>(v), 2);
    return out;
}

Bytes encode_trigger_payload(uint32_t start_index, const std::vector<TriggerEntry>& entries, bool new_layout) {
    Bytes out(8, 0);  // not interpreted
    put_le(out, start_index, 4);
    // The end index is start + entries.size(), even when that is more than the five entries
    // written below.
    put_le(out, start_index + static_cast<uint32_t>(entries.size()), 4);
    const int reserve = new_layout ? 38 : 6;
    // Exactly five entry slots are always written. Missing slots are zero, and entries past five
    // are left out. Each slot is 8 + 1 + 1 + reserve bytes, so 48 or 16.
    for (size_t i = 0; i < 5; ++i) {
        TriggerEntry e = i < entries.size() ? entries[i] : TriggerEntry{};
        put_le(out, static_cast<uint64_t>(e.device_ms), 8);
        out.push_back(e.type);
        out.push_back(e.value);
        out.insert(out.end(), reserve, 0);
    }
    return out;
}

Bytes encode_link_payload(int32_t linked) {
    Bytes out;
    put_le(out, static_cast<uint32_t>(linked), 4);
    return out;
}

}  // namespace tz9test
