// Box link protocol: the frame structures (little-endian, packed), command numbers,
// frame length and acceptance rules, reply patterns and the AT command texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base_lib/msg_parser.h"
#include "base_lib/ring_bytes.h"

#pragma pack(push, 1)

// Follows the 8 bytes "+Notify:"; Length counts from Start through the CRC.
typedef struct T_KqMsgHeader {
    uint16_t Start;  // 0xA55A: the bytes 5A A5
    uint8_t PkgType;
    uint8_t DeviceType;
    uint32_t DeviceID;
    uint32_t Length;  // 14 + payload + 2
    uint16_t CMD;     // E_KqMsgCmd
} T_KqMsgHeader;

// Head of a capture payload; the uint16 samples follow (EEG block, then accelerometer).
typedef struct T_KqMsgDataCapturePkg {
    int64_t time;  // device ms
    uint8_t result;
    int64_t pkg_id;
    uint32_t eeg_channel;
    uint16_t eeg_sampleRate;
    uint16_t eeg_sampleLen;
    uint8_t eeg_resolution;
    uint16_t acc_sampleRate;
    uint16_t acc_sampleLen;
    uint8_t acc_resolution;
    uint16_t eeg_offset;
    uint16_t acc_offset;
    uint16_t dateLen;
} T_KqMsgDataCapturePkg;

// Trigger entry of firmware newer than 1.1.7.1.
typedef struct T_MsgInterTri {
    int64_t trig_ms;
    uint8_t trig_type;
    uint8_t trig_v;
    uint8_t reserve[38];
} T_MsgInterTri;

typedef struct T_MsgSyncTri {
    uint32_t start_tri_index;
    uint32_t end_tri_index;  // one past the last trigger held
    T_MsgInterTri trig[5];
} T_MsgSyncTri;

// Trigger entry of firmware up to 1.1.7.1.
typedef struct T_MsgInterTriOld {
    int64_t trig_ms;
    uint8_t trig_type;
    uint8_t trig_v;
    uint8_t reserve[6];
} T_MsgInterTriOld;

typedef struct T_MsgSyncTriOld {
    uint32_t start_tri_index;
    uint32_t end_tri_index;
    T_MsgInterTriOld trig[5];
} T_MsgSyncTriOld;

#pragma pack(pop)

static_assert(sizeof(T_KqMsgHeader) == 14, "wire format");
static_assert(sizeof(T_KqMsgDataCapturePkg) == 37, "wire format");
static_assert(sizeof(T_MsgInterTri) == 48 && sizeof(T_MsgSyncTri) == 248, "wire format");
static_assert(sizeof(T_MsgInterTriOld) == 16 && sizeof(T_MsgSyncTriOld) == 88, "wire format");

typedef enum E_KqMsgCmd {
    e_kq_msg_acq_pkg = 850,
    e_kq_box_msg_trig_msg = 1032,
    e_kq_box_msg_notify_conn = 1033,
} E_KqMsgCmd;

// Frame geometry for the frame parser.
constexpr int32_t J8_START_LEN = 10;   // "+Notify:" + 5A A5
constexpr int32_t J8_HEADER_LEN = 22;  // marker + T_KqMsgHeader
constexpr int32_t J8_MAX_LEN = 1024;
constexpr int32_t J8_MARKER_LEN = 8;   // Start follows the marker
constexpr int32_t J8_PAYLOAD_OFFSET = 22;
extern const uint8_t J8_START_BYTES[J8_START_LEN];

// Parser configuration of a box link; the read hook and its argument are the caller's.
T_MParserNew j8_parser_attr(FuncMsgReadCb read_cb, void* ex_arg);
// The next whole frame that passes j8_msg_accept, cut from the bytes the parser reads
// out of `ring`, or null once the ring and the parser hold nothing more to examine.
// A frame that fails the check is counted in *rejected (when given) and its bytes
// are searched again from its second byte, so it costs only itself. The two trailer
// bytes are not interpreted: they are searched again only when they hold the first
// bytes of a start sequence (the frame was cut inside its trailer).
// The frame stays valid until the next call.
const uint8_t* j8_msg_next(MsgParser* parser, const RingBytes* ring, int32_t* rejected = nullptr);

// a - b and a + b of 64-bit values from the wire or an application clock, which may be
// anything: they wrap instead of overflowing, and a result that wrapped is absurd to
// every rule that reads it (an id or a time that jumped).
inline int64_t j8_wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t j8_wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Length hook: whole frame length (Length + 10) from the first 22 bytes, -1 for an
// unknown CMD or a Length of 13 or less.
int32_t j8_msg_get_len(const void* frame);
// A whole frame passes when its CRC matches or its CRC bytes are DE ED.
bool j8_msg_accept(const void* frame);
uint16_t j8_msg_cmd(const void* frame);
uint32_t j8_msg_length(const void* frame);  // the header's Length field
const uint8_t* j8_msg_payload(const void* frame);
int32_t j8_msg_payload_len(const void* frame);  // Length - 16

// Firmware version text to code: the first hex digit of up to four dot-separated
// parts, one byte each ("1.1.7.2" -> 0x01010702); 0 for null or no hex digit.
int32_t str_version_str2int(const char* text);
// Version codes above this carry 48-byte trigger entries.
constexpr uint32_t J8_TRIG_NEW_LAYOUT_AFTER = 0x01010701;

// One trigger of a 1032 frame.
typedef struct J8Trigger {
    uint32_t index;  // running trigger index
    int64_t trig_ms;
    uint8_t trig_type;
    uint8_t trig_v;
} J8Trigger;
// The triggers a 1032 frame holds, in index order: at most 5, and only entries that
// lie inside the frame, whatever window the record states. -1 when the frame is too
// short for the record head.
int32_t j8_msg_trig_decode(const void* frame, uint32_t version_code, J8Trigger out[5]);
// The recorder link state of a 1033 frame (false when the payload is too short).
bool j8_msg_conn_state(const void* frame);

// Reply patterns (ECMAScript). A reply line with any match of the filter is ignored.
extern const char* const J8_REPLY_PATTERN;         // group 1: the reply line
extern const char* const J8_REPLY_FILTER_PATTERN;  // characters outside the allowed set
extern const char* const J8_BOX_INFO_PATTERN;      // group 1: the JSON object
extern const char* const J8_BOX_INFO_PROBE_PATTERN;
bool j8_reply_line_allowed(const std::string& line);
// A box name the box can repeat in its box_info reply without the connection refusing
// the reply: characters of the reply set only (wide punctuation whole), and none that
// would break the reply's JSON text or its line ({ } " \ and control bytes).
bool j8_box_name_allowed(const std::string& name);

// The three fixed reply patterns matched by a plain scan (find the head, then the text
// up to the carriage return), with the results the regular expressions give: their
// engine recurses once per character and a long window without a carriage return
// overflows a thread's stack.
// Regex::findall of J8_REPLY_PATTERN: the reply lines in order; *consumed (when given)
// ends as the length of the window up to the end of the last reply (0 for none).
std::vector<std::string> j8_find_replies(const std::string& window, size_t* consumed);
// Group 1 of J8_BOX_INFO_PATTERN in text (of J8_BOX_INFO_PROBE_PATTERN when
// line_end is set): the JSON object text; false when there is none.
bool j8_find_box_info(const std::string& text, bool line_end, std::string* json);

// AT command texts.
extern const char* const J8_CMD_START_ACQ;
extern const char* const J8_CMD_STOP_ACQ;
extern const char* const J8_CMD_BOX_INFO;
extern const char* const J8_CMD_USB_REINIT;
extern const char* const J8_CMD_SYS_RESTART;
std::string j8_cmd_sync_time(int64_t stamp_ms);
std::string j8_cmd_bind_head(uint32_t recorder_type, const std::string& mac12);
std::string j8_cmd_ble_name(const std::string& name);
std::string j8_cmd_trig_out(uint32_t value, int32_t us);
