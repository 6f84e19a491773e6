#include "j8_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base_lib/c_regex.h"
#include "base_lib/c_str_view.h"
#include "base_lib/crc.h"
#include "kq_log.h"

const uint8_t J8_START_BYTES[J8_START_LEN] = {'+', 'N', 'o', 't', 'i', 'f', 'y', ':', 0x5A, 0xA5};

const char* const J8_REPLY_PATTERN = "AT OK\r\n([^\r]+?)\r\n";
const char* const J8_REPLY_FILTER_PATTERN =
    "[^\\w\\s\"\\+_\\\\\\(\\)\\{\\}:,\xEF\xBC\x8C<>\xE3\x80\x8A\xE3\x80\x8B?\xEF\xBC\x9F/\xE3\x80\x81\xC2\xB7~"
    "\xEF\xBC\x81@#\xEF\xBF\xA5%&\xE3\x80\x81.\\-\\*\\^]+?";
const char* const J8_BOX_INFO_PATTERN = "box_info:(\\{[^\\r]+?\\})";
const char* const J8_BOX_INFO_PROBE_PATTERN = "box_info:(\\{[^\\r]+?\\})\r\n";

const char* const J8_CMD_START_ACQ = "AT+start_acq\r\n";
const char* const J8_CMD_STOP_ACQ = "AT+stop_acq\r\n";
const char* const J8_CMD_BOX_INFO = "AT+box_info?\r\n";
const char* const J8_CMD_USB_REINIT = "AT+usb_reinit\r\n";
const char* const J8_CMD_SYS_RESTART = "AT+sys_restart\r\n";

namespace {

constexpr uint32_t k_min_length = 14;  // Start .. CMD plus the CRC, no payload
constexpr uint16_t k_no_crc = 0xEDDE;  // the bytes DE ED

template <typename T>
T read_le(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);  // the host is little-endian like the wire (x86-64)
    return v;
}

const uint8_t* bytes(const void* frame) { return static_cast<const uint8_t*>(frame); }

std::string hex_lower(uint64_t v) {
    char buf[17];
    int n = 0;
    do {
        buf[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v);
    std::reverse(buf, buf + n);
    return std::string(buf, static_cast<size_t>(n));
}

uint32_t hex_value(char c) {
    if (c_char_is_num(c)) return static_cast<uint32_t>(c - '0');
    if (c_char_is_range(c, 'a', 'f')) return static_cast<uint32_t>(c - 'a' + 10);
    return static_cast<uint32_t>(c - 'A' + 10);
}

// Where in the two trailer bytes the next frame's start sequence begins, when they hold
// its first bytes (the frame was cut short by one or two bytes); -1 otherwise.
int32_t trailer_next_start(const uint8_t* trailer) {
    if (trailer[0] == J8_START_BYTES[0] && trailer[1] == J8_START_BYTES[1]) return 0;
    if (trailer[1] == J8_START_BYTES[0]) return 1;
    return -1;
}

}  // namespace

T_MParserNew j8_parser_attr(FuncMsgReadCb read_cb, void* ex_arg) {
    return T_MParserNew{J8_START_BYTES, J8_START_LEN, J8_HEADER_LEN, J8_MAX_LEN, e_endian_little,
                        j8_msg_get_len, read_cb,      ex_arg,        false};
}

const uint8_t* j8_msg_next(MsgParser* parser, const RingBytes* ring, int32_t* rejected) {
    KQ_ASSERT_RETURN(parser && ring, nullptr);
    for (;;) {
        if (void* frame = msg_parser_read_static(parser)) {
            if (j8_msg_accept(frame)) {
                // The trailer is not interpreted, whatever the box puts there. Only when
                // the frame was cut inside it does it hold the start of the next frame.
                const uint8_t* f = static_cast<const uint8_t*>(frame);
                const uint32_t length = j8_msg_length(f) + J8_MARKER_LEN;
                const int32_t next = trailer_next_start(f + length);
                if (next >= 0) msg_parser_rescan(parser, length + static_cast<uint32_t>(next));
                return f;
            }
            // A damaged frame may have swallowed the starts of whole frames behind it.
            msg_parser_rescan(parser, 1);
            if (rejected) ++*rejected;
            continue;
        }
        if (ring_bytes_get_size(ring) == 0 && !msg_parser_has_input(parser)) return nullptr;
    }
}

uint16_t j8_msg_cmd(const void* frame) {
    return read_le<uint16_t>(bytes(frame) + J8_MARKER_LEN + offsetof(T_KqMsgHeader, CMD));
}

uint32_t j8_msg_length(const void* frame) {
    return read_le<uint32_t>(bytes(frame) + J8_MARKER_LEN + offsetof(T_KqMsgHeader, Length));
}

const uint8_t* j8_msg_payload(const void* frame) { return bytes(frame) + J8_PAYLOAD_OFFSET; }

int32_t j8_msg_payload_len(const void* frame) { return static_cast<int32_t>(j8_msg_length(frame) - 16); }

int32_t j8_msg_get_len(const void* frame) {
    switch (j8_msg_cmd(frame)) {
        case e_kq_msg_acq_pkg:
        case e_kq_box_msg_trig_msg:
        case e_kq_box_msg_notify_conn:
            break;
        default:
            return -1;
    }
    const uint32_t length = j8_msg_length(frame);
    // A length that would not fit a positive int32 once the 10 bytes are added is refused
    // here rather than wrapped.
    if (length < k_min_length || length > 0x7FFFFFFFu - 10) return -1;
    return static_cast<int32_t>(length + 10);
}

bool j8_msg_accept(const void* frame) {
    const uint32_t length = j8_msg_length(frame);
    if (length < k_min_length || length > static_cast<uint32_t>(J8_MAX_LEN - 10)) return false;
    const uint8_t* start = bytes(frame) + J8_MARKER_LEN;
    if (read_le<uint16_t>(start + length - 2) == k_no_crc) return true;
    return kq_crc_check(start, static_cast<int32_t>(length));
}

int32_t str_version_str2int(const char* text) {
    if (text == nullptr) return 0;
    while (*text && !c_char_is_hex(*text)) ++text;
    if (*text == '\0') return 0;
    uint32_t code = 0;
    for (int part = 0; part < 4; ++part) {
        const uint32_t value = c_char_is_hex(*text) ? hex_value(*text) : 0;
        code |= value << (24 - 8 * part);
        while (*text && *text != '.') ++text;
        if (*text == '\0') break;
        ++text;  // past the dot
    }
    return static_cast<int32_t>(code);
}

int32_t j8_msg_trig_decode(const void* frame, uint32_t version_code, J8Trigger out[5]) {
    constexpr int32_t k_skip = 8;       // leading payload bytes without a fixed meaning
    constexpr int32_t k_record_head = 8;  // the two indices
    const int32_t payload_len = j8_msg_payload_len(frame);
    if (payload_len < k_skip + k_record_head) return -1;
    const uint8_t* record = j8_msg_payload(frame) + k_skip;
    const uint32_t first = read_le<uint32_t>(record);
    const uint32_t end = read_le<uint32_t>(record + 4);
    const bool new_layout = version_code > J8_TRIG_NEW_LAYOUT_AFTER;
    const int32_t entry_size = new_layout ? static_cast<int32_t>(sizeof(T_MsgInterTri))
                                          : static_cast<int32_t>(sizeof(T_MsgInterTriOld));
    // The stated window may exceed the 5 entries a record holds or the frame's bytes.
    const uint32_t window = end - first;
    const int32_t fit = (payload_len - k_skip - k_record_head) / entry_size;
    const int32_t count = static_cast<int32_t>(std::min<uint32_t>({window, 5u, static_cast<uint32_t>(fit)}));
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* e = record + k_record_head + i * entry_size;
        out[i].index = first + static_cast<uint32_t>(i);
        out[i].trig_ms = read_le<int64_t>(e);
        out[i].trig_type = e[8];
        out[i].trig_v = e[9];
    }
    return count;
}

bool j8_msg_conn_state(const void* frame) {
    if (j8_msg_payload_len(frame) < 4) return false;
    return read_le<int32_t>(j8_msg_payload(frame)) != 0;
}

bool j8_reply_line_allowed(const std::string& line) {
    return Regex::search(J8_REPLY_FILTER_PATTERN, line)->empty();
}

namespace {

// The multi-byte UTF-8 characters the filter's set lists (its wide punctuation), read
// from the pattern itself: the filter takes their bytes one by one, a box name holds
// them only whole. Made when the library is loaded, so that a connection's thread
// still running at the exit never finds it gone.
const std::vector<std::string> reply_wide_characters = [] {
    const std::string pattern = J8_REPLY_FILTER_PATTERN;
    std::vector<std::string> out;
    for (size_t i = 0; i < pattern.size();) {
        const auto b = static_cast<unsigned char>(pattern[i]);
        if (b < 0xC0) {
            ++i;
            continue;
        }
        const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        out.push_back(pattern.substr(i, len));
        i += len;
    }
    return out;
}();

// Length of the wide character of the reply set at `at`; 0 for none.
size_t reply_wide_character_at(const std::string& text, size_t at) {
    for (const std::string& c : reply_wide_characters) {
        if (text.compare(at, c.size(), c) == 0) return c.size();
    }
    return 0;
}

}  // namespace

bool j8_box_name_allowed(const std::string& name) {
    // The reply filter passes these, but inside the reply's JSON string they would end
    // the string or the object, or (whitespace other than a space) the line.
    for (size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b == '{' || b == '}' || b == '"' || b == '\\' || b < 0x20 || b == 0x7F) return false;
        if (b < 0x80) {
            ++i;
        } else {
            const size_t len = reply_wide_character_at(name, i);
            if (len == 0) return false;
            i += len;
        }
    }
    // Whatever else the name holds, the reply that repeats it must pass the filter.
    return j8_reply_line_allowed(name);
}

std::vector<std::string> j8_find_replies(const std::string& window, size_t* consumed) {
    static constexpr std::string_view k_head = "AT OK\r\n";
    std::vector<std::string> replies;
    if (consumed) *consumed = 0;
    size_t head = window.find(k_head);
    while (head != std::string::npos) {
        const size_t text = head + k_head.size();
        const size_t cr = window.find('\r', text);
        // Every later head holds a carriage return: none after this one, no reply after it.
        if (cr == std::string::npos) break;
        if (cr > text && cr + 1 < window.size() && window[cr + 1] == '\n') {
            replies.push_back(window.substr(text, cr - text));
            if (consumed) *consumed = cr + 2;
            head = window.find(k_head, cr + 2);
        } else {
            head = window.find(k_head, head + 1);
        }
    }
    return replies;
}

bool j8_find_box_info(const std::string& text, bool line_end, std::string* json) {
    static constexpr std::string_view k_head = "box_info:{";
    for (size_t head = text.find(k_head); head != std::string::npos; head = text.find(k_head, head + 1)) {
        const size_t open = head + k_head.size() - 1;
        const size_t cr = text.find('\r', open);
        const size_t limit = cr == std::string::npos ? text.size() : cr;
        size_t close;
        if (line_end) {
            // The object ends right before "\r\n".
            if (cr == std::string::npos || cr + 1 >= text.size() || text[cr + 1] != '\n') continue;
            close = cr - 1;
            if (close < open + 2 || text[close] != '}') continue;
        } else {
            // The first '}' after at least one character of the object, before any carriage return.
            close = open + 2 <= limit ? text.find('}', open + 2) : std::string::npos;
            if (close == std::string::npos || close >= limit) continue;
        }
        if (json) *json = text.substr(open, close + 1 - open);
        return true;
    }
    return false;
}

std::string j8_cmd_sync_time(int64_t stamp_ms) {
    return "AT+sync_time=" + hex_lower(static_cast<uint64_t>(stamp_ms)) + "\r\n";
}

std::string j8_cmd_bind_head(uint32_t recorder_type, const std::string& mac12) {
    return "AT+bind_head=" + hex_lower(recorder_type) + "," + mac12 + "\r\n";
}

std::string j8_cmd_ble_name(const std::string& name) { return "AT+ble_name=box-" + name + "\r\n"; }

std::string j8_cmd_trig_out(uint32_t value, int32_t us) {
    return "AT+trig_out=" + std::to_string(value) + "," + std::to_string(us) + "\r\n";
}
