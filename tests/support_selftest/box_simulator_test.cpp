// The simulated box must speak the link exactly, or every test built on it proves nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base_lib/crc.h"
#include "support/sim/box_sim_runner.h"
#include "support/sim/box_simulator.h"
#include "support/tz9_wait.h"

using namespace tz9test;

namespace {

// The top byte is widened before the shift by 24 so that it cannot land in the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    // Builds from the last byte down, so p[0] ends up least significant.
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return static_cast<int64_t>(v);
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Adds the CRLF the box expects and feeds the line at box time now_us, returning whatever the box
// answers.
Bytes command(BoxSimulator& box, const std::string& line, int64_t now_us = 0) {
    std::string full = line + "\r\n";
    return box.feed(reinterpret_cast<const uint8_t*>(full.data()), full.size(), now_us);
}

}  // namespace

TEST(BoxFrames, LayoutAndCrcAgreeWithTheLibrary) {
    Bytes frame = encode_frame(k_cmd_link, encode_link_payload(1));
    // For a link payload the frame is 30 bytes: the length field reads 20 and the whole frame is
    // that plus 10.
    ASSERT_EQ(frame.size(), 8u + 14 + 4 + 2 + 2);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 8), "+Notify:");
    EXPECT_EQ(frame[8], 0x5A);
    EXPECT_EQ(frame[9], 0xA5);
    const uint32_t length = le32(&frame[16]);
    EXPECT_EQ(length, 14u + 4 + 2);
    EXPECT_EQ(le16(&frame[20]), k_cmd_link);
    EXPECT_EQ(frame.size(), length + 10);
    // The CRC check covers length bytes from the 0x5A marker onward.
    EXPECT_TRUE(kq_crc_check(&frame[8], static_cast<int32_t>(length)));

    Bytes bad = encode_frame(k_cmd_link, encode_link_payload(1), CrcMode::bad);
    EXPECT_FALSE(kq_crc_check(&bad[8], static_cast<int32_t>(length)));
    Bytes none = encode_frame(k_cmd_link, encode_link_payload(1), CrcMode::none);
    // With CrcMode::none the bytes at length + 6 and + 7, 26 and 27 here, carry the values tested
    // instead of a CRC.
    EXPECT_EQ(none[length + 6], 0xDE);
    EXPECT_EQ(none[length + 7], 0xED);
    // 0x4B37 is the standard check value of CRC-16/MODBUS over the ASCII digits 1 to 9.
    EXPECT_EQ(modbus_crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x4B37);
}

TEST(BoxFrames, CapturePayloadCarriesOffsetBinaryEegAndSignedAcc) {
    CapturePacket p;
    p.device_ms = 1700000000123;
    p.pkg_id = 42;
    p.eeg_channels = 2;
    p.eeg_samples = 2;
    p.eeg = {-32768, 0, 1, 32767};
    p.acc_samples = 1;
    p.acc = {-1, 2, 2040};
    Bytes payload = encode_capture_payload(p);
    // 37 fixed bytes, then 2 channels times 2 samples of 2 bytes and 3 axes times 1 sample of 2
    // bytes: 37 + 8 + 6 = 51.
    ASSERT_EQ(payload.size(), 37u + 4 * 2 + 3 * 2);
    EXPECT_EQ(le64(&payload[0]), 1700000000123);
    EXPECT_EQ(le64(&payload[9]), 42);
    EXPECT_EQ(le16(&payload[23]), 2);  // EEG samples per channel
    EXPECT_EQ(le16(&payload[28]), 1);  // accelerometer samples
    // EEG is offset binary, each value plus 32768: -32768 gives 0x0000, 0 gives 0x8000, 1 gives
    // 0x8001 and 32767 gives 0xFFFF.
    EXPECT_EQ(le16(&payload[37]), 0x0000);
    EXPECT_EQ(le16(&payload[39]), 0x8000);
    EXPECT_EQ(le16(&payload[41]), 0x8001);
    EXPECT_EQ(le16(&payload[43]), 0xFFFF);
    // Accelerometer values follow as plain two's complement: -1 is 0xFFFF at 45, then 2 at 47 and
    // 2040 at 49.
    EXPECT_EQ(le16(&payload[45]), 0xFFFF);  // acc -1
    EXPECT_EQ(le16(&payload[49]), 2040);
}

TEST(BoxFrames, TriggerRecordSizesFollowTheFirmwareLayout) {
    std::vector<TriggerEntry> entries = {{100, 1, 7}, {200, 2, 8}};
    // With two entries the record is 8 + 248 bytes with the flag true and 8 + 88 with it false.
    EXPECT_EQ(encode_trigger_payload(3, entries, true).size(), 8u + 248);
    EXPECT_EQ(encode_trigger_payload(3, entries, false).size(), 8u + 88);
    Bytes rec = encode_trigger_payload(3, entries, false);
    // After the 8-byte head come the first argument, 3, at offset 8 and the value 5 at 12. Entries
    // of 16 bytes start at 16, so the second entry's 200 sits at 32 and its 2 and 8 at 40 and 41.
    EXPECT_EQ(le32(&rec[8]), 3u);
    EXPECT_EQ(le32(&rec[12]), 5u);
    EXPECT_EQ(le64(&rec[16 + 16]), 200);  // second entry, 16-byte layout
    EXPECT_EQ(rec[16 + 16 + 8], 2);
    EXPECT_EQ(rec[16 + 16 + 9], 8);
}

TEST(BoxSimulator, AnswersBoxInfoAndObeysAcquisition) {
    BoxSimulator box;
    std::string reply = text(command(box, "AT+box_info?"));
    EXPECT_EQ(reply.rfind("AT OK\r\nbox_info:{", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"boxMac\":\"A1B2C3D4E5F6\""), std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 3), "}\r\n");

    command(box, "AT+sync_time=18bcfe56800", 0);  // 1700000000000 ms
    command(box, "AT+start_acq", 0);
    EXPECT_TRUE(box.acquiring());
    // Type 101: 50 samples at 500 Hz = one packet each 100 ms.
    Bytes frames = box.poll(1000000);
    // Polling at one box second after the start gives 10 packets, numbered from 1.
    EXPECT_EQ(box.stats().packets_intact, 10);
    EXPECT_EQ(*box.stats().intact_ids.begin(), 1);
    ASSERT_GT(frames.size(), 22u);
    // Offset 22 is where the payload starts after the frame head, and device time comes first in
    // it: sync time plus the first 100 ms.
    EXPECT_EQ(le64(&frames[22]), 1700000000100);  // first packet's device time
    command(box, "AT+stop_acq", 1000000);
    // After the stop, four more box seconds produce no frames.
    EXPECT_TRUE(box.poll(5000000).empty());
    // Every command heard is logged in order, including those whose reply had nothing to check.
    EXPECT_EQ(box.commands(), (std::vector<std::string>{"AT+box_info?", "AT+sync_time=18bcfe56800", "AT+start_acq",
                                                        "AT+stop_acq"}));
}

TEST(BoxSimulator, SilentBoxSaysNothing) {
    BoxSimulator box;
    BoxFaults faults;
    faults.silent = true;
    box.set_faults(faults);
    // silent suppresses every reply.
    EXPECT_TRUE(command(box, "AT+box_info?").empty());
    EXPECT_EQ(box.commands().size(), 1u);  // still heard
}

TEST(BoxSimRunner, ServesABoxOverTcpAndTakesANewPeer) {
    BoxSimulator box;
    BoxSimRunner runner(box, make_tcp_link());
    ASSERT_NE(runner.link().port(), 0);
    // The box side drops the first peer; the second connection must be answered the same way,
    // which shows the runner takes a new peer.
    for (int peer = 0; peer < 2; ++peer) {
        TestTcpClient host(runner.link().port());
        ASSERT_TRUE(host.connected());
        host.send("AT+box_info?\r\n");
        std::string reply = host.receive_until("}\r\n", k_generous_ms);
        EXPECT_NE(reply.find("AT OK\r\nbox_info:{\"boxId\""), std::string::npos) << reply;
        if (peer == 0) runner.link().drop_peer();
    }
}

TEST(BoxSimRunner, StreamsAtTheRecorderRateOnAFastClock) {
    BoxConfig config;
    config.head_type = 194;  // 1000 Hz, 10 samples: 100 packets per box second
    BoxSimulator box(config);
    // At speed 50 the box clock runs 50 times faster than real time, so 300 packets, 3 box
    // seconds, take about 60 ms of wall time; the 30 s deadline leaves wide room.
    BoxSimRunner runner(box, make_tcp_link(), 50.0);
    TestTcpClient host(runner.link().port());
    ASSERT_TRUE(host.connected());
    host.send("AT+start_acq\r\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (box.stats().packets_intact < 300 && std::chrono::steady_clock::now() < deadline) {
        // The awaited text never comes; the call just drains what the box sent, in 20 ms steps.
        host.receive_until("never", 20);
    }
    EXPECT_GE(box.stats().packets_intact, 300);
}
