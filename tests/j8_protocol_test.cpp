#include "j8_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base_lib/c_regex.h"
#include "support/j8_frames.h"

namespace {

using tz9test::J8Crc;
using tz9test::j8_frame;

std::string header_only(uint16_t cmd, uint32_t length) {
    std::string f = j8_frame(cmd, "");
    memcpy(&f[16], &length, 4);
    return f.substr(0, 22);
}

TEST(J8Protocol, FrameLength) {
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
    EXPECT_EQ(j8_msg_get_len(good.data()), static_cast<int32_t>(good.size()));
    EXPECT_TRUE(j8_msg_accept(good.data()));
    EXPECT_FALSE(j8_msg_accept(j8_frame(1033, payload, J8Crc::corrupt).data()));
    std::string no_crc = j8_frame(1033, payload, J8Crc::no_crc);
    EXPECT_TRUE(j8_msg_accept(no_crc.data()));
    no_crc[J8_PAYLOAD_OFFSET] ^= 0x5A;  // content does not matter without a CRC
    EXPECT_TRUE(j8_msg_accept(no_crc.data()));
    good[J8_PAYLOAD_OFFSET] ^= 0x01;
    EXPECT_FALSE(j8_msg_accept(good.data()));
    EXPECT_EQ(j8_msg_cmd(no_crc.data()), 1033);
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
    EXPECT_EQ(str_version_str2int(nullptr), 0);
}

TEST(J8Protocol, ReplyPatternsAndCharacterFilter) {
    const std::string line = "box_info:{\"headMac\":\"aabbccddeeff\",\"boxVersion\":\"1.1.7.2\"}";
    const std::string stream = "echo\r\nAT OK\r\n" + line + "\r\nAT OK\r\nok line\r\n";
    auto replies = Regex::findall(J8_REPLY_PATTERN, stream);
    ASSERT_EQ(replies->size(), 2u);
    EXPECT_EQ((*replies)[0][0], line);
    EXPECT_TRUE(j8_reply_line_allowed(line));
    auto info = Regex::search(J8_BOX_INFO_PATTERN, line);
    ASSERT_EQ(info->size(), 2u);
    EXPECT_EQ((*info)[1], "{\"headMac\":\"aabbccddeeff\",\"boxVersion\":\"1.1.7.2\"}");
    EXPECT_EQ(Regex::search(J8_BOX_INFO_PROBE_PATTERN, stream)->size(), 2u);

    for (const char* bad : {"[", "]", "=", ";", "'", "!", "$", "\x01", "\xE4\xBD\xA0"}) {
        EXPECT_FALSE(j8_reply_line_allowed(line + bad)) << bad;
    }
    for (const char* fine : {"\xEF\xBC\x8C", "\xE3\x80\x8A\xE3\x80\x8B", "\xEF\xBF\xA5", "\xC2\xB7", "@#%&.-*^~/?<>",
                             "\\ ( ) \t +"}) {
        EXPECT_TRUE(j8_reply_line_allowed(line + fine)) << fine;
    }
}

TEST(J8Protocol, CommandTexts) {
    EXPECT_EQ(j8_cmd_sync_time(0x18c2f3a4b5fLL), "AT+sync_time=18c2f3a4b5f\r\n");
    EXPECT_EQ(j8_cmd_sync_time(0), "AT+sync_time=0\r\n");
    EXPECT_EQ(j8_cmd_bind_head(194, "aabbccddeeff"), "AT+bind_head=c2,aabbccddeeff\r\n");
    EXPECT_EQ(j8_cmd_ble_name("lab1"), "AT+ble_name=box-lab1\r\n");
    EXPECT_EQ(j8_cmd_trig_out(4000000000u, -5), "AT+trig_out=4000000000,-5\r\n");
    EXPECT_STREQ(J8_CMD_START_ACQ, "AT+start_acq\r\n");
    EXPECT_STREQ(J8_CMD_STOP_ACQ, "AT+stop_acq\r\n");
    EXPECT_STREQ(J8_CMD_BOX_INFO, "AT+box_info?\r\n");
    EXPECT_STREQ(J8_CMD_USB_REINIT, "AT+usb_reinit\r\n");
    EXPECT_STREQ(J8_CMD_SYS_RESTART, "AT+sys_restart\r\n");
}

TEST(J8Protocol, TriggerDecodeStaysInsideTheFrame) {
    J8Trigger out[5];
    std::string f = j8_frame(1032, tz9test::j8_trigger_payload(7, 10, 5, true));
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
    f = j8_frame(1032, std::string(12, '\0'));
    EXPECT_EQ(j8_msg_trig_decode(f.data(), 0x02000000, out), -1);
}

TEST(J8Protocol, ConnState) {
    EXPECT_TRUE(j8_msg_conn_state(j8_frame(1033, tz9test::j8_conn_payload(5)).data()));
    EXPECT_FALSE(j8_msg_conn_state(j8_frame(1033, tz9test::j8_conn_payload(0)).data()));
    EXPECT_FALSE(j8_msg_conn_state(j8_frame(1033, "ab").data()));
}

}  // namespace
