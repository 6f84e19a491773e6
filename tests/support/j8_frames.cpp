/*
 * Builds test frames and payloads as strings. j8_frame hands the framing to the simulated box's
 * encoder, while the capture and trigger payloads here are laid out directly from the library's
 * own structures and the recorder type's configuration.
 */
#include "support/j8_frames.h"

#include <cstring>

#include "j8_protocol.h"
#include "recorder_config/recorder_config.h"
#include "support/sim/box_frames.h"

namespace tz9test {

namespace {
template <typename T>
void put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}
}  // namespace

// The simulated box's encoder writes the frame, with a CRC of its own independent of
// the library's.
std::string j8_frame(uint16_t cmd, const std::string& payload, J8Crc crc) {
    // good maps to CrcMode::good, no_crc to the DE ED bytes, and corrupt to a CRC with one bit
    // flipped.
    const CrcMode mode = crc == J8Crc::no_crc ? CrcMode::none : crc == J8Crc::corrupt ? CrcMode::bad : CrcMode::good;
    Bytes frame = encode_frame(cmd, Bytes(payload.begin(), payload.end()), mode);
    return std::string(frame.begin(), frame.end());
}

std::string j8_capture_payload(int recorder_type, int64_t time_ms, int64_t pkg_id, std::mt19937& rng) {
    const T_RecorderConfig cfg = kq_recorder_config_get(recorder_type);
    // Axes are counted only when the configuration includes the accelerometer, so without it the
    // payload holds EEG samples alone.
    const int acc_axes = cfg.include_acc ? 3 : 0;
    T_KqMsgDataCapturePkg head{};
    head.time = time_ms;
    head.pkg_id = pkg_id;
    head.eeg_channel = static_cast<uint32_t>(cfg.channel_count);
    head.eeg_sampleRate = static_cast<uint16_t>(cfg.sample_rate);
    head.eeg_sampleLen = static_cast<uint16_t>(cfg.sample_count);
    head.acc_sampleRate = static_cast<uint16_t>(cfg.acc_sample_rate);
    head.acc_sampleLen = static_cast<uint16_t>(cfg.acc_sample_count);
    // For example, 250 samples on 8 channels plus 25 accelerometer samples on 3 axes gives 2075
    // values, and dateLen becomes 4150 bytes.
    const int values = cfg.sample_count * cfg.channel_count + cfg.acc_sample_count * acc_axes;
    head.dateLen = static_cast<uint16_t>(values * 2);
    // The head goes in as its raw in-memory bytes, in host byte order.
    std::string s(reinterpret_cast<const char*>(&head), sizeof head);
    // Each value is the low 16 bits of one rng draw, so a given seed repeats the same payload.
    for (int i = 0; i < values; ++i) put<uint16_t>(s, static_cast<uint16_t>(rng()));
    return s;
}

std::string j8_trigger_payload(uint32_t first, uint32_t end, int entries, bool new_layout) {
    // Every one of the 8 leading bytes is 0x11.
    std::string s(8, '\x11');
    put<uint32_t>(s, first);
    // first and end are written exactly as given and are not checked against `entries`.
    put<uint32_t>(s, end);
    const size_t entry_size = new_layout ? sizeof(T_MsgInterTri) : sizeof(T_MsgInterTriOld);
    for (int i = 0; i < entries; ++i) {
        // Each entry is zero-filled to its layout's size. The first 8 bytes hold 1000 + i in host
        // order, then the bytes i + 1 and 0x40 + i follow. For entry 2 that gives 1002, 3 and
        // 0x42.
        std::string e(entry_size, '\0');
        const int64_t ms = 1000 + i;
        memcpy(&e[0], &ms, sizeof ms);
        e[8] = static_cast<char>(i + 1);
        e[9] = static_cast<char>(0x40 + i);
        s += e;
    }
    return s;
}

std::string j8_conn_payload(int32_t linked) {
    Bytes payload = encode_link_payload(linked);
    return std::string(payload.begin(), payload.end());
}

}  // namespace tz9test
