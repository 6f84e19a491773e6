#include "support/j8_frames.h"

#include <cstring>

#include "base_lib/crc.h"
#include "j8_protocol.h"
#include "recorder_config/recorder_config.h"

namespace tz9test {

namespace {
template <typename T>
void put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}
}  // namespace

std::string j8_frame(uint16_t cmd, const std::string& payload, J8Crc crc) {
    std::string body;
    put<uint16_t>(body, 0xA55A);
    put<uint8_t>(body, 1);
    put<uint8_t>(body, 0x21);
    put<uint32_t>(body, 0x12345678);
    put<uint32_t>(body, static_cast<uint32_t>(14 + payload.size() + 2));
    put<uint16_t>(body, cmd);
    body += payload;
    uint16_t value = kq_get_crc16(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint16_t>(body.size()));
    if (crc == J8Crc::no_crc) value = 0xEDDE;
    if (crc == J8Crc::corrupt) value = static_cast<uint16_t>(value ^ 0x0101);
    put<uint16_t>(body, value);
    return "+Notify:" + body + "\r\n";
}

std::string j8_capture_payload(int recorder_type, int64_t time_ms, int64_t pkg_id, std::mt19937& rng) {
    const T_RecorderConfig cfg = kq_recorder_config_get(recorder_type);
    const int acc_axes = cfg.include_acc ? 3 : 0;
    T_KqMsgDataCapturePkg head{};
    head.time = time_ms;
    head.pkg_id = pkg_id;
    head.eeg_channel = static_cast<uint32_t>(cfg.channel_count);
    head.eeg_sampleRate = static_cast<uint16_t>(cfg.sample_rate);
    head.eeg_sampleLen = static_cast<uint16_t>(cfg.sample_count);
    head.acc_sampleRate = static_cast<uint16_t>(cfg.acc_sample_rate);
    head.acc_sampleLen = static_cast<uint16_t>(cfg.acc_sample_count);
    const int values = cfg.sample_count * cfg.channel_count + cfg.acc_sample_count * acc_axes;
    head.dateLen = static_cast<uint16_t>(values * 2);
    std::string s(reinterpret_cast<const char*>(&head), sizeof head);
    for (int i = 0; i < values; ++i) put<uint16_t>(s, static_cast<uint16_t>(rng()));
    return s;
}

std::string j8_trigger_payload(uint32_t first, uint32_t end, int entries, bool new_layout) {
    std::string s(8, '\x11');
    put<uint32_t>(s, first);
    put<uint32_t>(s, end);
    const size_t entry_size = new_layout ? sizeof(T_MsgInterTri) : sizeof(T_MsgInterTriOld);
    for (int i = 0; i < entries; ++i) {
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
    std::string s;
    put<int32_t>(s, linked);
    return s;
}

}  // namespace tz9test
