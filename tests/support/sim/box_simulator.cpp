/*
 * Simulates the box end of a serial link as byte-in, byte-out logic under one mutex. feed splits
 * host bytes into command lines, records each one, and answers it or changes state through
 * handle_line. poll first releases queued link and trigger frames, then every capture frame whose
 * due time has passed; emit_capture builds each one and, when it is not damaged, hands it to
 * emit_frame, which applies the configured faults. Each stretch of output is tagged as a piece,
 * and keep_damage_detectable runs on every reply before it leaves, inserting garbage bytes so that
 * no damaged frame can pass a receiver's check. All faults draw from one generator that set_faults
 * reseeds, so a seed replays the same run.
 */
#include "support/sim/box_simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tz9test {

// Worked example: channel 1 at sample 0 gives (0 + 5000) % 24000 - 12000 = -7000; each later
// sample adds 37 until the modulo brings the value back down by 24000.
int16_t BoxConfig::default_eeg(int channel, int64_t sample) {
    // A slow ramp per channel, distinct between channels, wrapping within ±12000.
    return static_cast<int16_t>(((sample * 37 + channel * 5000) % 24000) - 12000);
}

int16_t BoxConfig::default_acc(int axis, int64_t) {
    // The index is the axis modulo 3, so axis 3 reads the same as axis 0.
    static const int16_t still[3] = {5, 0, 2040};
    return still[axis % 3];
}

// Each set is in field order eeg_rate, eeg_samples, eeg_channels, acc_rate, acc_samples; types 44
// and 101 share one shape, and any other type gets all zeros, which poll_locked treats as nothing
// to stream.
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

// The generator starts at seed 1, the same as BoxFaults' default, so a run without set_faults is
// repeatable too; next_pkg_id_ reads config_ after the move, which relies on config_ being
// declared before it.
BoxSimulator::BoxSimulator(BoxConfig config)
    : config_(std::move(config)), random_(1), next_pkg_id_(config_.first_pkg_id) {}

void BoxSimulator::set_faults(const BoxFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    // Reseeding restarts the fault sequence, so the same faults and the same inputs produce the
    // same bytes.
    random_.seed(faults.seed);
}

bool BoxSimulator::chance(double p) {
    // A zero probability draws nothing, so faults that are off leave the random sequence unchanged
    // for the ones that are on.
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p;
}

int64_t BoxSimulator::device_ms(int64_t host_us) const {
    // Device time runs from the last sync_time at clock_ratio: synced to 1000 ms at host 2,000,000
    // µs with ratio 1.0, host 3,000,000 µs gives 1000 + 1000 = 2000 ms.
    return sync_ms_ + static_cast<int64_t>(std::llround((host_us - sync_host_us_) * config_.clock_ratio / 1000.0));
}

std::string BoxSimulator::box_info_json_locked() const {
    // A configured text replaces the whole JSON as it stands.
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
    // handle_line already holds the mutex, which is not recursive, so it calls
    // box_info_json_locked directly.
    return box_info_json_locked();
}

Bytes BoxSimulator::feed(const uint8_t* data, size_t len, int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    Bytes out;
    for (size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            // A CR before the LF is dropped, so lines ending in "\n" and in "\r\n" read the same.
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            handle_line(line_, now_us, out);
            line_.clear();
        } else if (line_.size() < 4096) {
            line_ += c;
        }
    }
    if (faults_.silent) out.clear();
    keep_damage_detectable(out);
    return out;
}

void BoxSimulator::put(Bytes& out, const uint8_t* begin, const uint8_t* end, PieceKind kind) {
    if (begin == end) return;
    // The piece records where its bytes start in out; skipping empty ranges keeps every piece at
    // least one byte long.
    pieces_.push_back({out.size(), kind});
    out.insert(out.end(), begin, end);
}

void BoxSimulator::put_text(Bytes& out, const std::string& text) {
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(text.data());
    put(out, begin, begin + text.size(), PieceKind::intact);
}

namespace {

enum class Verdict { pending, refused, accepted };

// How a receiver judges the bytes that follow a frame start: the start sequence, a
// known command and a Length within the frame limit, then the CRC (or DE ED) where
// the Length puts it.
Verdict judge_claim(const Bytes& b) {
    static const uint8_t k_start[10] = {'+', 'N', 'o', 't', 'i', 'f', 'y', ':', 0x5A, 0xA5};
    // While fewer than 10 bytes are in, only that prefix is compared, so a claim that matches so
    // far stays pending.
    if (std::memcmp(b.data(), k_start, std::min(b.size(), sizeof k_start)) != 0) return Verdict::refused;
    // Bytes 16..19 hold the little-endian Length and bytes 20..21 the command, so 22 bytes are
    // needed before either can be judged.
    if (b.size() < 22) return Verdict::pending;
    const uint32_t length = b[16] | b[17] << 8 | b[18] << 16 | static_cast<uint32_t>(b[19]) << 24;
    const uint16_t cmd = static_cast<uint16_t>(b[20] | b[21] << 8);
    if (cmd != k_cmd_capture && cmd != k_cmd_trigger && cmd != k_cmd_link) return Verdict::refused;
    if (length < 14 || length > 1024 - 10) return Verdict::refused;  // 1024 bytes in all at most
    // The frame body runs from byte 8 for Length bytes and ends with the two check bytes, high
    // byte first; the CRC covers the body up to them.
    if (b.size() < 8 + length) return Verdict::pending;
    const uint8_t hi = b[8 + length - 2];
    const uint8_t lo = b[8 + length - 1];
    if (hi == 0xDE && lo == 0xED) return Verdict::accepted;
    const uint16_t crc = modbus_crc16(b.data() + 8, length - 2);
    return (crc >> 8) == hi && (crc & 0xFF) == lo ? Verdict::accepted : Verdict::refused;
}

}  // namespace

// A damaged frame is meant to cost exactly itself. Yet about one in 33,000 would pass a
// receiver's check as whole: a wrong CRC that reads DE ED, or a Length that points at
// two bytes (often inside the next frames) that happen to match. Such a frame would be
// delivered and could swallow the frames behind it, and tests that count every packet
// would fail by chance. Where that would happen, one garbage byte goes in before the
// judged bytes (never inside an intact piece), which changes them, and the output is
// judged again.
void BoxSimulator::keep_damage_detectable(Bytes& out) {
    // With no damaged piece in this output and no claim carried over from an earlier one, no
    // receiver can be misled, so the pieces are just forgotten.
    const bool nothing_to_judge =
        open_claims_.empty() && std::none_of(pieces_.begin(), pieces_.end(),
                                             [](const Piece& p) { return p.kind == PieceKind::damaged_frame; });
    if (out.empty() || nothing_to_judge) {
        pieces_.clear();
        return;
    }
    // Each round rescans the output from its start, since an inserted byte shifts everything after
    // it; the cap of 1000 rounds bounds the work if random bytes keep producing a pass.
    for (int round = 0; round < 1000; ++round) {
        // Claims carried over from earlier output continue with this output's first bytes; a fresh
        // claim starts at the first byte of each damaged piece.
        std::vector<Bytes> claims = open_claims_;
        size_t next_piece = 0;
        size_t fix_at = out.size();
        for (size_t i = 0; i < out.size() && fix_at == out.size(); ++i) {
            for (; next_piece < pieces_.size() && pieces_[next_piece].start == i; ++next_piece) {
                if (pieces_[next_piece].kind == PieceKind::damaged_frame) claims.emplace_back();
            }
            // Every live claim takes the byte: a refused claim is removed, a pending one is kept,
            // and the first accepted one ends the scan.
            for (size_t c = 0; c < claims.size();) {
                claims[c].push_back(out[i]);
                const Verdict v = judge_claim(claims[c]);
                if (v == Verdict::accepted) {
                    // In a damaged piece the byte goes right before the last judged byte;
                    // before an intact piece it goes at its start, which lies after the
                    // claim's own (damaged) piece.
                    const Piece& at = pieces_[next_piece - 1];
                    // When byte i lies inside a damaged piece, the new byte lands just before i,
                    // so the bytes that claim read as its check bytes shift by one.
                    fix_at = at.kind == PieceKind::intact ? at.start : i;
                    break;
                }
                if (v == Verdict::refused) {
                    claims.erase(claims.begin() + static_cast<std::ptrdiff_t>(c));
                } else {
                    ++c;
                }
            }
        }
        // Nothing passed, so the claims still pending go over to the next output, which a receiver
        // reads as their continuation.
        if (fix_at == out.size()) {
            open_claims_ = std::move(claims);
            pieces_.clear();
            return;
        }
        // When fix_at is a piece start, a garbage piece is added for the inserted byte, so the
        // piece behind it still starts with its own bytes; inside a damaged piece the byte simply
        // joins that piece.
        const bool at_boundary =
            std::any_of(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return p.start == fix_at; });
        for (Piece& p : pieces_) {
            if (p.start >= fix_at) ++p.start;
        }
        if (at_boundary) {
            auto pos = std::find_if(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return p.start > fix_at; });
            pieces_.insert(pos, Piece{fix_at, PieceKind::garbage});
        }
        // The byte is random, so the same check is unlikely to pass again; the next round judges
        // the changed output.
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(fix_at), static_cast<uint8_t>(random_()));
    }
    pieces_.clear();
}

// rest may be null when only the prefix test matters.
static bool starts_with(const std::string& s, const char* prefix, std::string* rest) {
    size_t n = strlen(prefix);
    if (s.compare(0, n, prefix) != 0) return false;
    if (rest) *rest = s.substr(n);
    return true;
}

void BoxSimulator::handle_line(const std::string& line, int64_t now_us, Bytes& out) {
    // Each line is recorded with its time before any fault applies, so tests see the commands even
    // of a silent or foreign box.
    commands_.push_back(line);
    command_times_us_.push_back(now_us);
    if (faults_.silent) return;
    if (faults_.foreign) {
        put_text(out, line + "\r\n");
        return;
    }
    if (config_.echo_commands) put_text(out, line + "\r\n");
    std::string arg;
    // box_info has its own reply, one "AT OK" and the JSON line, without the closing OK line.
    if (line == "AT+box_info?") {
        put_text(out, "AT OK\r\nbox_info:" + box_info_json_locked() + "\r\n");
        return;
    }
    if (line == "AT+start_acq") {
        // Starting while already acquiring changes nothing, and without a connected head nothing
        // starts, yet both still answer OK; a real start resets the packet count, so the schedule
        // counts from this command.
        if (!acquiring_ && config_.head_connected) {
            acquiring_ = true;
            acq_start_us_ = now_us;
            packets_this_acq_ = 0;
        }
    } else if (line == "AT+stop_acq") {
        acquiring_ = false;
    } else if (starts_with(line, "AT+sync_time=", &arg)) {
        // The argument is milliseconds in hex; text that strtoull cannot read gives 0.
        sync_ms_ = static_cast<int64_t>(strtoull(arg.c_str(), nullptr, 16));
        sync_host_us_ = now_us;
    } else if (starts_with(line, "AT+bind_head=", &arg)) {
        size_t comma = arg.find(',');
        if (comma != std::string::npos) {
            // The type is hex too: "AT+bind_head=65,AA:BB" sets head_type 101 and head_mac "AA:BB"
            // and queues a link frame for the next poll; without a comma nothing changes, but the
            // answer is still OK.
            config_.head_type = static_cast<int>(strtol(arg.substr(0, comma).c_str(), nullptr, 16));
            config_.head_mac = arg.substr(comma + 1);
            config_.head_connected = true;
            Bytes frame = frame_of(k_cmd_link, encode_link_payload(1));
            pending_.insert(pending_.end(), frame.begin(), frame.end());
        }
    } else if (starts_with(line, "AT+ble_name=box-", &arg)) {
        // Only names with the "box-" prefix match; any other ble_name falls through to ERROR.
        config_.box_name = "box-" + arg;
    } else if (line == "AT+sys_restart") {
        acquiring_ = false;
    } else if (starts_with(line, "AT+trig_out=", nullptr) || line == "AT+usb_reinit") {
        // Recorded in commands_; nothing else changes on the box.
    } else {
        // An unknown command gets only ERROR, without the OK lines.
        put_text(out, "ERROR\r\n");
        return;
    }
    put_text(out, "AT OK\r\nOK\r\n");
}

void BoxSimulator::emit_frame(const Bytes& frame, bool is_capture, int64_t pkg_id, Bytes& out) {
    // Garbage of 1 to 40 random bytes goes before the frame as its own piece, so it can also come
    // before link and trigger frames.
    if (chance(faults_.garbage)) {
        int n = std::uniform_int_distribution<int>(1, 40)(random_);
        Bytes garbage;
        for (int i = 0; i < n; ++i) garbage.push_back(static_cast<uint8_t>(random_()));
        put(out, garbage.data(), garbage.data() + garbage.size(), PieceKind::garbage);
    }
    // Link and trigger frames are never cut and are not counted in stats.
    if (!is_capture) {
        put(out, frame.data(), frame.data() + frame.size(), PieceKind::intact);
        return;
    }
    if (chance(faults_.truncate)) {
        size_t keep = std::uniform_int_distribution<size_t>(1, frame.size() - 1)(random_);
        // The last two bytes are the trailer, so keeping fewer than size - 2 cuts into the frame
        // itself: a 100-byte frame cut to 97 bytes is damaged, while 98 or 99 bytes count as
        // intact.
        if (keep < frame.size() - 2) {
            put(out, frame.data(), frame.data() + keep, PieceKind::damaged_frame);
            ++stats_.packets_damaged;
            return;
        }
        // Only the trailer was cut: the packet itself is whole.
        put(out, frame.data(), frame.data() + keep, PieceKind::intact);
    } else {
        put(out, frame.data(), frame.data() + frame.size(), PieceKind::intact);
    }
    ++stats_.packets_intact;
    stats_.intact_ids.insert(pkg_id);
}

void BoxSimulator::emit_capture(int64_t due_us, Bytes& out) {
    RecorderTiming t = recorder_timing(config_.head_type);
    CapturePacket p;
    p.device_ms = device_ms(due_us);
    // The id and the sample counter advance even when the packet is then dropped or withheld, as a
    // recorder that keeps counting would.
    p.pkg_id = next_pkg_id_++;
    p.eeg_rate = static_cast<uint16_t>(t.eeg_rate);
    p.acc_rate = static_cast<uint16_t>(t.acc_rate);
    p.eeg_channels = t.eeg_channels;
    p.eeg_samples = t.eeg_samples;
    for (int s = 0; s < t.eeg_samples; ++s) {
        // EEG values are stored sample by sample: every channel of sample s, then sample s + 1.
        for (int c = 0; c < t.eeg_channels; ++c) p.eeg.push_back(config_.eeg_wave(c, sample_counter_ + s));
    }
    // Accelerometer samples take their indexes from the same counter as EEG, and there are three
    // axes only when the shape has any accelerometer samples.
    int acc_axes = t.acc_samples > 0 ? 3 : 0;
    p.acc_samples = t.acc_samples;
    for (int s = 0; s < t.acc_samples; ++s) {
        for (int a = 0; a < acc_axes; ++a) p.acc.push_back(config_.acc_wave(a, sample_counter_ + s));
    }
    // Only EEG samples advance the counter.
    sample_counter_ += t.eeg_samples;
    // Dropped and withheld packets count as damaged; the default range is empty, since first 0
    // lies above last -1.
    if (chance(faults_.drop) || (p.pkg_id >= faults_.withhold_first_id && p.pkg_id <= faults_.withhold_last_id)) {
        ++stats_.packets_damaged;
        return;
    }
    // last_capture_us_ moves only for packets that reach the output, whole or damaged.
    last_capture_us_ = due_us;
    // corrupt_crc is drawn first, and no_crc is tried only when it missed.
    CrcMode crc = chance(faults_.corrupt_crc) ? CrcMode::bad : chance(faults_.no_crc) ? CrcMode::none : CrcMode::good;
    Bytes frame = frame_of(k_cmd_capture, encode_capture_payload(p), crc);
    if (chance(faults_.bad_length)) {
        // Length counts from byte 8; the parser's frame limit is 1024 bytes in all.
        const uint32_t length = static_cast<uint32_t>(frame.size() - 10);
        uint32_t wrong = length;
        while (wrong == length) wrong = std::uniform_int_distribution<uint32_t>(14, 1014)(random_);
        for (int i = 0; i < 4; ++i) frame[16 + i] = static_cast<uint8_t>(wrong >> (8 * i));
        // Marking the CRC bad sends the frame below as a damaged piece.
        crc = CrcMode::bad;
    }
    if (crc == CrcMode::bad) {
        put(out, frame.data(), frame.data() + frame.size(), PieceKind::damaged_frame);
        ++stats_.packets_damaged;
        return;
    }
    // Frames that are still whole face garbage and truncation in emit_frame.
    emit_frame(frame, true, p.pkg_id, out);
}

Bytes BoxSimulator::poll(int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check runs under the same lock as the build, so no feed can slip in between.
    Bytes out = poll_locked(now_us);
    keep_damage_detectable(out);
    return out;
}

Bytes BoxSimulator::poll_locked(int64_t now_us) {
    Bytes out;
    // Queued link and trigger frames are lost while silent or foreign, but no capture packet is
    // counted off, so those that fell due come out at the first poll afterwards.
    if (faults_.silent || faults_.foreign) {
        pending_.clear();
        return out;
    }
    // Queued frames go out before captures.
    put(out, pending_.data(), pending_.data() + pending_.size(), PieceKind::intact);
    pending_.clear();
    RecorderTiming t = recorder_timing(config_.head_type);
    if (!acquiring_ || t.eeg_rate <= 0 || t.eeg_samples <= 0) return out;
    // Packet k of an acquisition is due one packet period after packet k-1, on the device clock.
    const double period_us = 1e6 * t.eeg_samples / t.eeg_rate / config_.clock_ratio;
    // At most 2000 packets go out per poll, and the rest stay due for the next one.
    for (int burst = 0; burst < 2000; ++burst) {
        // Each due time counts from the acquisition start, not from the previous packet, so
        // rounding errors never add up.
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
    // A lost head ends the acquisition, and reconnecting does not restart it.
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
    // Example: the seventh trigger sends triggers 3 to 7 with first index 2, the count of triggers
    // before the window.
    std::vector<TriggerEntry> window(triggers_.begin() + static_cast<std::ptrdiff_t>(first), triggers_.end());
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Fields the version string lacks stay 0, and each field fills one byte.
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
    // The trailer lies after the CRC, so any configured bytes leave the frame valid.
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

int64_t BoxSimulator::last_capture_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_capture_us_;
}

std::vector<int64_t> BoxSimulator::command_times_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return command_times_us_;
}

std::vector<std::string> BoxSimulator::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

int BoxSimulator::commands_starting(const std::string& head) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& command : commands_)
        if (command.rfind(head, 0) == 0) ++n;
    return n;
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
