/*
 * Checks the J8 frame and reply helpers against fixed cases, and against the library regular
 * expressions on random windows. Frames come from the j8_frame support helper, with a normal, a
 * corrupted or no CRC. The frame tests cover the total length taken from the header, acceptance by
 * CRC, and decoding of trigger and connection payloads. The text tests cover parsing version
 * strings, splitting "AT OK" reply streams, the reply and box-name character filters, and the
 * exact AT command strings sent to the box.
 */
#include "j8_protocol.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_lib/c_regex.h"
#include "support/j8_frames.h"
#include "support/tz9_small_stack.h"

namespace {

using tz9test::J8Crc;
using tz9test::j8_frame;

// Builds a frame with an empty payload, copies the wanted length in host byte order into the four
// bytes at offset 16, and keeps only the first 22 bytes. So j8_msg_get_len must get its answer
// from the header alone.
std::string header_only(uint16_t cmd, uint32_t length) {
    std::string f = j8_frame(cmd, "");
    memcpy(&f[16], &length, 4);
    return f.substr(0, 22);
}

TEST(J8Protocol, FrameLength) {
    // Every valid row gives total = length + 10, e.g. 1014 gives 1024. Lengths under 14 fail for
    // command 850, as do commands 851 and 0. 0x7FFFFFF5 + 10 is exactly INT32_MAX, so 0x7FFFFFF6
    // and above must give -1 rather than wrap.
    struct {
        uint16_t cmd;
        uint32_t length;
        int32_t total;
    } cases[] = {
        {850, 13, -1},   {850, 14, 24},           {850, 1014, 1024},         {1032, 100, 110},
        {1033, 18, 28},  {851, 100, -1},          {0, 100, -1},              {850, 0, -1},
        {850, 2000, 2010}, {850, 0x7FFFFFF5u, 0x7FFFFFFF}, {850, 0x7FFFFFF6u, -1}, {850, 0xFFFFFFFFu, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(j8_msg_get_len(header_only(c.cmd, c.length).data()), c.total) << c.cmd << " " << c.length;
    }
}

TEST(J8Protocol, Acceptance) {
    const std::string payload = tz9test::j8_conn_payload(1);
    std::string good = j8_frame(1033, payload);
    // A whole frame built by the helper must report its own byte size as its total length.
    EXPECT_EQ(j8_msg_get_len(good.data()), static_cast<int32_t>(good.size()));
    EXPECT_TRUE(j8_msg_accept(good.data()));
    EXPECT_FALSE(j8_msg_accept(j8_frame(1033, payload, J8Crc::corrupt).data()));
    std::string no_crc = j8_frame(1033, payload, J8Crc::no_crc);
    EXPECT_TRUE(j8_msg_accept(no_crc.data()));
    no_crc[J8_PAYLOAD_OFFSET] ^= 0x5A;  // content does not matter without a CRC
    EXPECT_TRUE(j8_msg_accept(no_crc.data()));
    // Flipping one payload bit in a frame that has a CRC must make the check fail. It contrasts
    // with the no-CRC frame above.
    good[J8_PAYLOAD_OFFSET] ^= 0x01;
    EXPECT_FALSE(j8_msg_accept(good.data()));
    EXPECT_EQ(j8_msg_cmd(no_crc.data()), 1033);
    // The connection payload built with argument 1 is 4 bytes long, and the command field reads
    // back as 1033.
    EXPECT_EQ(j8_msg_payload_len(no_crc.data()), 4);
}

TEST(J8Protocol, VersionCodes) {
    struct {
        const char* text;
        uint32_t code;
    } cases[] = {
        {"1.1.7.1", 0x01010701}, {"1.1.7.2", 0x01010702}, {"1.1.10.1", 0x01010101}, {"B1.2", 0x0B020000},
        {"", 0},                 {"xyz", 0},              {"v2.0", 0x02000000},      {"V1.2.3.4.5", 0x01020304},
        {"1..3", 0x01000300},    {"F.f.F.f", 0x0F0F0F0F}, {"1.x.2", 0x01000200},     {"12", 0x01000000},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(str_version_str2int(c.text)), c.code) << c.text;
    // A null string is treated like unparsable text and gives 0.
    EXPECT_EQ(str_version_str2int(nullptr), 0);
}

TEST(J8Protocol, ReplyPatternsAndCharacterFilter) {
    const std::string line = "box_info:{\"headMac\":\"aabbccddeeff\",\"boxVersion\":\"1.1.7.2\"}";
    // Each reply is the text after an "AT OK\r\n" head up to the next "\r\n". So the leading
    // "echo" line is dropped, and the two replies are the box_info line and "ok line".
    const std::string stream = "echo\r\nAT OK\r\n" + line + "\r\nAT OK\r\nok line\r\n";
    size_t consumed = 0;
    const std::vector<std::string> replies = j8_find_replies(stream, &consumed);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], line);
    EXPECT_EQ(replies[1], "ok line");
    // consumed reaches the end of the stream because the last reply ends in "\r\n".
    EXPECT_EQ(consumed, stream.size());
    EXPECT_TRUE(j8_reply_line_allowed(line));
    std::string info;
    ASSERT_TRUE(j8_find_box_info(line, false, &info));
    EXPECT_EQ(info, "{\"headMac\":\"aabbccddeeff\",\"boxVersion\":\"1.1.7.2\"}");
    // With line_end set, the probe form finds box_info inside the whole stream; a null output
    // pointer is allowed.
    EXPECT_TRUE(j8_find_box_info(stream, true, nullptr));

    // Each of these additions alone must make an otherwise allowed line fail the filter.
    for (const char* bad : {"[", "]", "=", ";", "'", "!", "$", "\x01", "\xE4\xBD\xA0"}) {
        EXPECT_FALSE(j8_reply_line_allowed(line + bad)) << bad;
    }
    for (const char* fine : {"\xEF\xBC\x8C", "\xE3\x80\x8A\xE3\x80\x8B", "\xEF\xBF\xA5", "\xC2\xB7", "@#%&.-*^~/?<>",
                             "\\ ( ) \t +"}) {
        EXPECT_TRUE(j8_reply_line_allowed(line + fine)) << fine;
    }
}

// A box name is accepted only when the box_info reply that repeats it passes the
// reply filter and gives the name back from its JSON: every single byte, and the wide
// punctuation whole and in pieces.
TEST(J8Protocol, BoxNamesAreThoseTheBoxInfoReplyCarries) {
    // A name counts as carried only if the whole reply passes the filter, box_info is found, and
    // cJSON returns the same string.
    const auto reply_gives_back = [](const std::string& name) {
        const std::string line = "box_info:{\"boxName\":\"box-" + name + "\",\"headType\":102}";
        std::string info;
        if (!j8_reply_line_allowed(line) || !j8_find_box_info(line, false, &info)) return false;
        cJSON* json = cJSON_Parse(info.c_str());
        const cJSON* item = cJSON_GetObjectItem(json, "boxName");
        // valuestring is a char pointer, so == here compares it with the std::string by content.
        const bool same = cJSON_IsString(item) && item->valuestring == "box-" + name;
        cJSON_Delete(json);
        return same;
    };
    const std::string ascii_accepted =
        " +():,<>?/~@#%&.-*^_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int b = 0; b < 256; ++b) {
        const std::string name(1, static_cast<char>(b));
        // Byte 0 is never accepted, even though find on a std::string can match a NUL character.
        const bool expected = b != 0 && ascii_accepted.find(static_cast<char>(b)) != std::string::npos;
        EXPECT_EQ(j8_box_name_allowed(name), expected) << "byte " << b;
        // Only names the filter accepts are tried in a full reply, so every accepted single byte
        // must also survive the JSON.
        if (j8_box_name_allowed(name)) {
            EXPECT_TRUE(reply_gives_back(name)) << "byte " << b;
        }
    }
    const std::vector<std::string> wide = {"\xEF\xBC\x8C", "\xE3\x80\x8A", "\xE3\x80\x8B", "\xEF\xBC\x9F",
                                           "\xE3\x80\x81", "\xC2\xB7",     "\xEF\xBC\x81", "\xEF\xBF\xA5"};
    for (const std::string& c : wide) {
        EXPECT_TRUE(j8_box_name_allowed("a" + c + "b")) << c;
        EXPECT_TRUE(reply_gives_back("a" + c + "b")) << c;
        // Every proper prefix and suffix of a multi-byte sequence must be refused, so a name never
        // holds a partial sequence.
        for (size_t cut = 1; cut < c.size(); ++cut) {
            EXPECT_FALSE(j8_box_name_allowed("a" + c.substr(0, cut))) << c << " cut " << cut;
            EXPECT_FALSE(j8_box_name_allowed(c.substr(cut))) << c << " from " << cut;
        }
    }
    EXPECT_FALSE(j8_box_name_allowed("caf\xC3\xA9"));
    EXPECT_FALSE(j8_box_name_allowed("\xE4\xBD\xA0"));
    // The empty name is accepted.
    EXPECT_TRUE(j8_box_name_allowed(""));
}

// The plain scans give what the regular expressions give, over windows built from the
// pieces that matter (heads, carriage returns, line feeds, braces, text).
TEST(J8Protocol, ReplyScansMatchTheRegularExpressions) {
    static const char* const pieces[] = {"AT OK\r\n", "AT OK", "box_info:", "box_info:{", "{", "}", "{}", "\r",
                                         "\n", "\r\n", "x", "ok", "\"a\":1", "AT OK\r\nbox_info:{\"a\":1}\r\n"};
    // A fixed seed makes any failing window come back on each run; PrintToString shows it.
    std::mt19937 rng(3);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // 0 to 11 pieces, so the empty window is tried as well.
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        size_t regex_consumed = 0, scan_consumed = 0;
        // findall fills regex_consumed, which must match what the scan reports as consumed, not
        // just the list of replies.
        auto expected = Regex::findall(J8_REPLY_PATTERN, text, {}, &regex_consumed);
        const std::vector<std::string> replies = j8_find_replies(text, &scan_consumed);
        ASSERT_EQ(replies.size(), expected->size()) << ::testing::PrintToString(text);
        for (size_t i = 0; i < replies.size(); ++i) ASSERT_EQ(replies[i], (*expected)[i][0]);
        ASSERT_EQ(scan_consumed, regex_consumed) << ::testing::PrintToString(text);
        for (bool line_end : {false, true}) {
            auto info = Regex::search(line_end ? J8_BOX_INFO_PROBE_PATTERN : J8_BOX_INFO_PATTERN, text);
            // The JSON output is compared only when the regex found a capture group. group 1 holds
            // the JSON.
            std::string json = "untouched";
            ASSERT_EQ(j8_find_box_info(text, line_end, &json), info->size() > 1) << ::testing::PrintToString(text);
            if (info->size() > 1) {
                ASSERT_EQ(json, (*info)[1]) << ::testing::PrintToString(text);
            }
        }
    }
}

// An 11 KB reply window without a carriage return, scanned on a thread with a 256 KB
// stack: the scans do not recurse per character.
TEST(J8Protocol, LongWindowsOnASmallStack) {
    // 11 KB of 'a' after "box_info:{" with no closing brace or carriage return, so no reply and no
    // box_info can complete.
    const std::string window = "AT OK\r\nbox_info:{" + std::string(11 * 1024, 'a');
    // Starting values differ from the expected results, so passing proves the lambda ran and wrote
    // them.
    std::vector<std::string> replies{"not run"};
    size_t consumed = 1;
    bool info = true;
    ASSERT_TRUE(tz9test::run_on_small_stack(256 * 1024, [&] {
        replies = j8_find_replies(window, &consumed);
        // substr(7) drops the seven bytes of "AT OK\r\n", so the non-probe search starts right at
        // "box_info:".
        info = j8_find_box_info(window.substr(7), false, nullptr) || j8_find_box_info(window, true, nullptr);
    }));
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(consumed, 0u);
    EXPECT_FALSE(info);
}

TEST(J8Protocol, CommandTexts) {
    // The millisecond value is printed as lowercase hex with no prefix, and 0 gives "0".
    EXPECT_EQ(j8_cmd_sync_time(0x18c2f3a4b5fLL), "AT+sync_time=18c2f3a4b5f\r\n");
    EXPECT_EQ(j8_cmd_sync_time(0), "AT+sync_time=0\r\n");
    // The first argument is printed in hex as well: 194 is 0xc2.
    EXPECT_EQ(j8_cmd_bind_head(194, "aabbccddeeff"), "AT+bind_head=c2,aabbccddeeff\r\n");
    EXPECT_EQ(j8_cmd_ble_name("lab1"), "AT+ble_name=box-lab1\r\n");
    // The first value prints as unsigned decimal and the second as signed decimal.
    EXPECT_EQ(j8_cmd_trig_out(4000000000u, -5), "AT+trig_out=4000000000,-5\r\n");
    EXPECT_STREQ(J8_CMD_START_ACQ, "AT+start_acq\r\n");
    EXPECT_STREQ(J8_CMD_STOP_ACQ, "AT+stop_acq\r\n");
    EXPECT_STREQ(J8_CMD_BOX_INFO, "AT+box_info?\r\n");
    EXPECT_STREQ(J8_CMD_USB_REINIT, "AT+usb_reinit\r\n");
    EXPECT_STREQ(J8_CMD_SYS_RESTART, "AT+sys_restart\r\n");
}

TEST(J8Protocol, TriggerDecodeStaysInsideTheFrame) {
    // Holds five slots; the cases below check that decoding never fills more than that.
    J8Trigger out[5];
    std::string f = j8_frame(1032, tz9test::j8_trigger_payload(7, 10, 5, true));
    // The window from 7 to 10 yields three entries, with indexes 7, 8 and 9.
    ASSERT_EQ(j8_msg_trig_decode(f.data(), 0x01010702, out), 3);
    EXPECT_EQ(out[0].index, 7u);
    EXPECT_EQ(out[2].index, 9u);
    EXPECT_EQ(out[1].trig_ms, 1001);
    EXPECT_EQ(out[1].trig_type, 2);
    EXPECT_EQ(out[1].trig_v, 0x41);
    // A window of 9 names entries the record does not hold: at most 5.
    f = j8_frame(1032, tz9test::j8_trigger_payload(0, 9, 5, false));
    EXPECT_EQ(j8_msg_trig_decode(f.data(), 0x01010701, out), 5);
    EXPECT_EQ(out[4].trig_ms, 1004);
    // Only two entries in the frame: only two are read.
    f = j8_frame(1032, tz9test::j8_trigger_payload(0, 5, 2, true));
    EXPECT_EQ(j8_msg_trig_decode(f.data(), 0x02000000, out), 2);
    // An end before the start (wrapped window) is still bounded.
    f = j8_frame(1032, tz9test::j8_trigger_payload(10, 3, 5, true));
    EXPECT_EQ(j8_msg_trig_decode(f.data(), 0x02000000, out), 5);
    // A 12-byte payload of zeros is refused with -1.
    f = j8_frame(1032, std::string(12, '\0'));
    EXPECT_EQ(j8_msg_trig_decode(f.data(), 0x02000000, out), -1);
}

TEST(J8Protocol, ConnState) {
    EXPECT_TRUE(j8_msg_conn_state(j8_frame(1033, tz9test::j8_conn_payload(5)).data()));
    EXPECT_FALSE(j8_msg_conn_state(j8_frame(1033, tz9test::j8_conn_payload(0)).data()));
    // A two-byte payload is too short to hold the state, so it reads as not connected.
    EXPECT_FALSE(j8_msg_conn_state(j8_frame(1033, "ab").data()));
}

}  // namespace
