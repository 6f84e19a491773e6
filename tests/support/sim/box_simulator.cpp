#include "support/sim/box_simulator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tz9test {

int16_t BoxConfig::default_eeg(int channel, int64_t sample) {
    // A slow ramp per channel, distinct between channels, wrapping within ±12000.
    return static_cast<int16_t>(((sample * 37 + channel * 5000) % 24000) - 12000);
}

int16_t BoxConfig::default_acc(int axis, int64_t) {
    static const int16_t still[3] = {5, 0, 2040};
    return still[axis % 3];
}

RecorderTiming recorder_timing(int head_type) {
    switch (head_type) {
        case 44:
        case 101: return {500, 50, 2, 50, 5};
        case 102: return {500, 10, 4, 50, 1};
        case 103: return {500, 50, 4, 50, 5};
        case 104: return {1000, 20, 4, 50, 1};
        case 105: return {1, 1, 0, 1, 1};
        case 193: return {500, 5, 4, 100, 1};
        case 194: return {1000, 10, 4, 100, 1};
        default: return {};
    }
}

BoxSimulator::BoxSimulator(BoxConfig config)
    : config_(std::move(config)), random_(1), next_pkg_id_(config_.first_pkg_id) {}

void BoxSimulator::set_faults(const BoxFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    random_.seed(faults.seed);
}

bool BoxSimulator::chance(double p) {
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p;
}

int64_t BoxSimulator::device_ms(int64_t host_us) const {
    return sync_ms_ + static_cast<int64_t>(std::llround((host_us - sync_host_us_) * config_.clock_ratio / 1000.0));
}

std::string BoxSimulator::box_info_json_locked() const {
    if (!config_.box_info_text.empty()) return config_.box_info_text;
    char json[512];
    snprintf(json, sizeof json,
             "{\"boxId\":\"%s\",\"boxMac\":\"%s\",\"boxName\":\"%s\",\"boxType\":%d,\"boxVersion\":\"%s\","
             "\"headMac\":\"%s\",\"headType\":%d,\"headConnState\":%d}",
             config_.box_id.c_str(), config_.box_mac.c_str(), config_.box_name.c_str(), config_.box_type,
             config_.box_version.c_str(), config_.head_mac.c_str(), config_.head_type,
             config_.head_connected ? 1 : 0);
    return json;
}

std::string BoxSimulator::box_info_json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return box_info_json_locked();
}

Bytes BoxSimulator::feed(const uint8_t* data, size_t len, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    Bytes out;
    for (size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            handle_line(line_, now_us, out);
            line_.clear();
        } else if (line_.size() < 4096) {
            line_ += c;
        }
    }
    if (faults_.silent) out.clear();
    return out;
}

static void append_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

static bool starts_with(const std::string& s, const char* prefix, std::string* rest) {
    size_t n = strlen(prefix);
    if (s.compare(0, n, prefix) != 0) return false;
    if (rest) *rest = s.substr(n);
    return true;
}

void BoxSimulator::handle_line(const std::string& line, int64_t now_us, Bytes& out) {
    commands_.push_back(line);
    command_times_us_.push_back(now_us);
    if (faults_.silent) return;
    if (faults_.foreign) {
        append_text(out, line + "\r\n");
        return;
    }
    if (config_.echo_commands) append_text(out, line + "\r\n");
    std::string arg;
    if (line == "AT+box_info?") {
        append_text(out, "AT OK\r\nbox_info:" + box_info_json_locked() + "\r\n");
        return;
    }
    if (line == "AT+start_acq") {
        if (!acquiring_ && config_.head_connected) {
            acquiring_ = true;
            acq_start_us_ = now_us;
            packets_this_acq_ = 0;
        }
    } else if (line == "AT+stop_acq") {
        acquiring_ = false;
    } else if (starts_with(line, "AT+sync_time=", &arg)) {
        sync_ms_ = static_cast<int64_t>(strtoull(arg.c_str(), nullptr, 16));
        sync_host_us_ = now_us;
    } else if (starts_with(line, "AT+bind_head=", &arg)) {
        size_t comma = arg.find(',');
        if (comma != std::string::npos) {
            config_.head_type = static_cast<int>(strtol(arg.substr(0, comma).c_str(), nullptr, 16));
            config_.head_mac = arg.substr(comma + 1);
            config_.head_connected = true;
            Bytes frame = frame_of(k_cmd_link, encode_link_payload(1));
            pending_.insert(pending_.end(), frame.begin(), frame.end());
        }
    } else if (starts_with(line, "AT+ble_name=box-", &arg)) {
        config_.box_name = "box-" + arg;
    } else if (line == "AT+sys_restart") {
        acquiring_ = false;
    } else if (starts_with(line, "AT+trig_out=", nullptr) || line == "AT+usb_reinit") {
        // Recorded in commands_; nothing else changes on the box.
    } else {
        append_text(out, "ERROR\r\n");
        return;
    }
    append_text(out, "AT OK\r\nOK\r\n");
}

void BoxSimulator::emit_frame(const Bytes& frame, bool is_capture, int64_t pkg_id, Bytes& out) {
    if (chance(faults_.garbage)) {
        int n = std::uniform_int_distribution<int>(1, 40)(random_);
        for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(random_()));
    }
    if (!is_capture) {
        out.insert(out.end(), frame.begin(), frame.end());
        return;
    }
    if (chance(faults_.truncate)) {
        size_t keep = std::uniform_int_distribution<size_t>(1, frame.size() - 1)(random_);
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
        if (keep < frame.size() - 2) {
            ++stats_.packets_damaged;
            return;
        }
        // Only the trailer was cut: the packet itself is whole.
    } else {
        out.insert(out.end(), frame.begin(), frame.end());
    }
    ++stats_.packets_intact;
    stats_.intact_ids.insert(pkg_id);
}

void BoxSimulator::emit_capture(int64_t due_us, Bytes& out) {
    RecorderTiming t = recorder_timing(config_.head_type);
    CapturePacket p;
    p.device_ms = device_ms(due_us);
    p.pkg_id = next_pkg_id_++;
    p.eeg_rate = static_cast<uint16_t>(t.eeg_rate);
    p.acc_rate = static_cast<uint16_t>(t.acc_rate);
    p.eeg_channels = t.eeg_channels;
    p.eeg_samples = t.eeg_samples;
    for (int s = 0; s < t.eeg_samples; ++s) {
        for (int c = 0; c < t.eeg_channels; ++c) p.eeg.push_back(config_.eeg_wave(c, sample_counter_ + s));
    }
    int acc_axes = t.acc_samples > 0 ? 3 : 0;
    p.acc_samples = t.acc_samples;
    for (int s = 0; s < t.acc_samples; ++s) {
        for (int a = 0; a < acc_axes; ++a) p.acc.push_back(config_.acc_wave(a, sample_counter_ + s));
    }
    sample_counter_ += t.eeg_samples;
    if (chance(faults_.drop) || (p.pkg_id >= faults_.withhold_first_id && p.pkg_id <= faults_.withhold_last_id)) {
        ++stats_.packets_damaged;
        return;
    }
    CrcMode crc = chance(faults_.corrupt_crc) ? CrcMode::bad : chance(faults_.no_crc) ? CrcMode::none : CrcMode::good;
    Bytes frame = frame_of(k_cmd_capture, encode_capture_payload(p), crc);
    if (chance(faults_.bad_length)) {
        // Length counts from byte 8; the parser's frame limit is 1024 bytes in all.
        const uint32_t length = static_cast<uint32_t>(frame.size() - 10);
        uint32_t wrong = length;
        while (wrong == length) wrong = std::uniform_int_distribution<uint32_t>(14, 1014)(random_);
        for (int i = 0; i < 4; ++i) frame[16 + i] = static_cast<uint8_t>(wrong >> (8 * i));
        crc = CrcMode::bad;
    }
    if (crc == CrcMode::bad) {
        out.insert(out.end(), frame.begin(), frame.end());
        ++stats_.packets_damaged;
        return;
    }
    emit_frame(frame, true, p.pkg_id, out);
}

Bytes BoxSimulator::poll(int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    Bytes out;
    if (faults_.silent || faults_.foreign) {
        pending_.clear();
        return out;
    }
    out.swap(pending_);
    RecorderTiming t = recorder_timing(config_.head_type);
    if (!acquiring_ || t.eeg_rate <= 0 || t.eeg_samples <= 0) return out;
    // Packet k of an acquisition is due one packet period after packet k-1, on the device clock.
    const double period_us = 1e6 * t.eeg_samples / t.eeg_rate / config_.clock_ratio;
    for (int burst = 0; burst < 2000; ++burst) {
        int64_t due = acq_start_us_ + static_cast<int64_t>(std::llround((packets_this_acq_ + 1) * period_us));
        if (due > now_us) break;
        ++packets_this_acq_;
        emit_capture(due, out);
    }
    return out;
}

void BoxSimulator::set_head_connected(bool connected, bool send_frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.head_connected = connected;
    if (!connected) acquiring_ = false;
    if (!send_frame) return;
    Bytes frame = frame_of(k_cmd_link, encode_link_payload(connected ? 1 : 0));
    pending_.insert(pending_.end(), frame.begin(), frame.end());
}

void BoxSimulator::fire_trigger(uint8_t type, uint8_t value, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    triggers_.push_back({device_ms(now_us), type, value});
    ++trigger_count_;
    ++stats_.triggers;
    // Each record carries the last five triggers, so a lost frame is made good by the next.
    size_t first = triggers_.size() > 5 ? triggers_.size() - 5 : 0;
    std::vector<TriggerEntry> window(triggers_.begin() + static_cast<std::ptrdiff_t>(first), triggers_.end());
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(config_.box_version.c_str(), "%x.%x.%x.%x", &a, &b, &c, &d);
    bool new_layout = ((a << 24) | (b << 16) | (c << 8) | d) > 0x01010701u;
    Bytes frame = frame_of(
        k_cmd_trigger, encode_trigger_payload(trigger_count_ - static_cast<uint32_t>(window.size()), window, new_layout));
    pending_.insert(pending_.end(), frame.begin(), frame.end());
}

void BoxSimulator::set_version(const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.box_version = version;
}

Bytes BoxSimulator::frame_of(uint16_t cmd, const Bytes& payload, CrcMode crc) const {
    Bytes frame = encode_frame(cmd, payload, crc);
    frame[frame.size() - 2] = config_.trailer[0];
    frame[frame.size() - 1] = config_.trailer[1];
    return frame;
}

void BoxSimulator::set_box_info_text(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.box_info_text = text;
}

BoxSimulator::Stats BoxSimulator::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

std::vector<int64_t> BoxSimulator::command_times_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return command_times_us_;
}

std::vector<std::string> BoxSimulator::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

bool BoxSimulator::acquiring() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return acquiring_;
}

BoxConfig BoxSimulator::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

}  // namespace tz9test
