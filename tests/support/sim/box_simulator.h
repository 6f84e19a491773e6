// The box side of the link: answers AT commands, streams capture frames while an
// acquisition runs, reports triggers and the recorder link. Bytes in, bytes out:
// the transport (pty, TCP socket) is the runner's business, so the same box serves
// serial tests, network tests and the demo.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/sim/box_frames.h"

namespace tz9test {

struct BoxConfig {
    std::string box_id = "2101A1B2C3D4E5F6";
    std::string box_mac = "A1B2C3D4E5F6";
    std::string box_name = "box-sim";
    int box_type = 1;
    std::string box_version = "1.1.7.2";  // above 1.1.7.1: 48-byte trigger entries
    std::string head_mac = "11:22:33:44:55:66";
    int head_type = 101;
    bool head_connected = true;
    bool echo_commands = false;    // some firmware echoes each command line
    uint8_t trailer[2] = {'\r', '\n'};  // the two bytes after each frame's CRC, not interpreted
    // When set, the text the box answers after "box_info:" in place of its own JSON
    // (a faulty firmware's reply, say).
    std::string box_info_text;
    double clock_ratio = 1.0;      // device clock speed against the host's (500.3/500 drifts)
    int64_t first_pkg_id = 1;
    // Sample generators; the defaults are deterministic so tests can check conversions.
    std::function<int16_t(int channel, int64_t sample)> eeg_wave = default_eeg;
    std::function<int16_t(int axis, int64_t sample)> acc_wave = default_acc;

    static int16_t default_eeg(int channel, int64_t sample);
    static int16_t default_acc(int axis, int64_t sample);  // a still wearer, head up
};

// Faults of a real link, applied per frame with the given probabilities.
struct BoxFaults {
    double drop = 0;         // capture frame not sent at all
    double corrupt_crc = 0;  // sent with a wrong CRC
    double no_crc = 0;       // sent with DE ED instead of a CRC (still valid)
    double truncate = 0;     // only a prefix of the frame is sent
    double garbage = 0;      // random bytes before the frame
    double bad_length = 0;   // the Length field lowered, or raised up to the frame limit
    bool silent = false;     // answers nothing, streams nothing; what falls due meanwhile comes after
    // Capture packets with ids in [withhold_first_id, withhold_last_id] are never sent
    // (a radio outage: the recorder keeps counting).
    int64_t withhold_first_id = 0;
    int64_t withhold_last_id = -1;
    bool foreign = false;    // another device holds the port: echoes each line, answers nothing
    uint32_t seed = 1;

    // Bad CRCs, cut frames, wrong Length fields and garbage between frames.
    static BoxFaults damaged_frames(uint32_t seed) {
        BoxFaults f;
        f.corrupt_crc = 0.02;
        f.truncate = 0.02;
        f.bad_length = 0.02;
        f.garbage = 0.05;
        f.seed = seed;
        return f;
    }
};

struct RecorderTiming {
    int eeg_rate = 0, eeg_samples = 0, eeg_channels = 0;
    int acc_rate = 0, acc_samples = 0;
};
// Packet shapes the recorders produce, by recorder type (0 channels/rate for unknown types).
RecorderTiming recorder_timing(int head_type);

class BoxSimulator {
public:
    explicit BoxSimulator(BoxConfig config = BoxConfig());

    // Bytes the host wrote; returns the box's answer bytes.
    Bytes feed(const uint8_t* data, size_t len, int64_t now_us);
    // Frames that fall due by now_us (capture packets, pending link and trigger frames).
    Bytes poll(int64_t now_us);

    void set_faults(const BoxFaults& faults);
    // Queues a link frame unless told not to (then only box_info tells the host).
    void set_head_connected(bool connected, bool send_frame = true);
    void fire_trigger(uint8_t type, uint8_t value, int64_t now_us);
    void set_version(const std::string& version);
    void set_box_info_text(const std::string& text);  // see BoxConfig::box_info_text

    struct Stats {
        int64_t packets_intact = 0;   // sent whole with a valid or absent CRC
        int64_t packets_damaged = 0;  // dropped, truncated or with a wrong CRC
        std::set<int64_t> intact_ids;
        int64_t triggers = 0;
    };
    Stats stats() const;
    // The runner's time (µs) of the newest capture packet put out, whole or damaged; 0
    // before the first. A clock that stands still while the box sends no packet.
    int64_t last_capture_us() const;
    std::vector<std::string> commands() const;  // every command line received, without "\r\n"
    int commands_starting(const std::string& head) const;  // how many of commands() begin with head
    std::vector<int64_t> command_times_us() const;  // when each of commands() arrived (the runner's time base)
    bool acquiring() const;
    std::string box_info_json() const;
    BoxConfig config() const;

private:
    // What a stretch of the output is: only an intact one must reach the host unchanged.
    enum class PieceKind { intact, garbage, damaged_frame };
    struct Piece {
        size_t start;
        PieceKind kind;
    };

    Bytes poll_locked(int64_t now_us);
    void put(Bytes& out, const uint8_t* begin, const uint8_t* end, PieceKind kind);
    void put_text(Bytes& out, const std::string& text);
    void keep_damage_detectable(Bytes& out);
    void handle_line(const std::string& line, int64_t now_us, Bytes& out);
    void emit_capture(int64_t due_us, Bytes& out);
    void emit_frame(const Bytes& frame, bool is_capture, int64_t pkg_id, Bytes& out);
    int64_t device_ms(int64_t host_us) const;
    bool chance(double p);
    std::string box_info_json_locked() const;
    Bytes frame_of(uint16_t cmd, const Bytes& payload, CrcMode crc = CrcMode::good) const;  // with the box's trailer

    mutable std::mutex mutex_;
    BoxConfig config_;
    BoxFaults faults_;
    std::mt19937 random_;
    std::string line_;  // partial command line
    std::vector<std::string> commands_;
    std::vector<int64_t> command_times_us_;
    Stats stats_;
    bool acquiring_ = false;
    int64_t acq_start_us_ = 0;
    int64_t packets_this_acq_ = 0;
    int64_t last_capture_us_ = 0;
    int64_t next_pkg_id_;
    int64_t sample_counter_ = 0;
    int64_t sync_ms_ = 0;       // wall-clock ms the host last synchronised us to
    int64_t sync_host_us_ = 0;
    uint32_t trigger_count_ = 0;
    std::vector<TriggerEntry> triggers_;
    Bytes pending_;
    std::vector<Piece> pieces_;  // of the output being built
    // The bytes so far from the start of each damaged frame whose claim a receiver
    // cannot judge yet (its Length reaches past what was sent).
    std::vector<Bytes> open_claims_;
};

}  // namespace tz9test
