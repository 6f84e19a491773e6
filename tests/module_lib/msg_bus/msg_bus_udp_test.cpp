/*
 * Drives the message-bus UDP layer through a test link. Sockets are bound on two joined interfaces
 * and send with mbu_sendto, and the bytes they send are read back from the link's output stream.
 * Incoming bytes are written into an interface's input stream, and the pump moves them into its
 * receive queue before mbu_recvfrom reads them. Datagrams are built and parsed here with be16,
 * ones_sum and Datagram, so the layout checks do not rely on the bus's helpers. Log output
 * captured by LogCapture is matched as exact text, including the source path in k_file and the
 * assert location.
 */
#include "msg_bus/msg_bus_udp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/mbu_wire.h"

namespace {

using tz9test::LogCapture;
using tz9test::mbu_addr;
using tz9test::mbu_port_of;
using tz9test::mbu_pump_all;
using tz9test::MbuEnd;
using Bytes = std::vector<uint8_t>;

// Path prefix that the bus writes into its assert log lines. The fault tests rebuild expected log
// text from it.
const char* const k_file = "module_lib/msg_bus/src/msg_bus_udp";

// Independent reading of the wire format, so the tests do not trust the bus's helpers.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Adds big-endian 16-bit words, treats a trailing odd byte as a high byte, and folds carries. The
// result is not complemented, so a region whose stored checksum is correct sums to 0xFFFF.
uint32_t ones_sum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// Copies the raw four bytes, matching how Datagram::make writes addresses, so the result compares
// directly with mbu_ip_addr values.
uint32_t stored_ip(const uint8_t* p) {
    uint32_t ip;
    memcpy(&ip, p, 4);
    return ip;
}

// A datagram as the test builds it; `fix` recomputes both checksums.
struct Datagram {
    Bytes bytes;
    static Datagram make(mbu_ip_addr src, uint16_t sport, mbu_ip_addr dst, uint16_t dport, const Bytes& payload,
                         uint16_t id = 0) {
        // Builds a 20-byte IPv4 header without options (0x45), TTL 10 and protocol 17, followed by
        // the 8-byte UDP header and the payload. For a 40-byte payload the total length is 68 and
        // the UDP length is 48.
        Datagram d;
        Bytes& b = d.bytes;
        b.assign(28, 0);
        const size_t total = payload.size() + 28;
        b[0] = 0x45;
        b[2] = static_cast<uint8_t>(total >> 8);
        b[3] = static_cast<uint8_t>(total);
        b[4] = static_cast<uint8_t>(id >> 8);
        b[5] = static_cast<uint8_t>(id);
        b[8] = 10;
        b[9] = 17;
        // Addresses are copied as stored rather than byte-swapped, the same way stored_ip reads
        // them.
        memcpy(&b[12], &src, 4);
        memcpy(&b[16], &dst, 4);
        b[20] = static_cast<uint8_t>(sport >> 8);
        b[21] = static_cast<uint8_t>(sport);
        b[22] = static_cast<uint8_t>(dport >> 8);
        b[23] = static_cast<uint8_t>(dport);
        b[24] = static_cast<uint8_t>((total - 20) >> 8);
        b[25] = static_cast<uint8_t>(total - 20);
        b.insert(b.end(), payload.begin(), payload.end());
        d.fix();
        return d;
    }
    // Each checksum field is zeroed before summing, so its old value does not enter the sum. The
    // UDP checksum covers bytes 20 to the end with no pseudo-header, as the bus's own datagrams
    // do. Any byte changed after make keeps the old checksums unless fix is called again.
    void fix() {
        bytes[10] = bytes[11] = 0;
        const uint16_t h = static_cast<uint16_t>(~ones_sum(bytes.data(), 20));
        bytes[10] = static_cast<uint8_t>(h >> 8);
        bytes[11] = static_cast<uint8_t>(h);
        bytes[26] = bytes[27] = 0;
        const uint16_t u = static_cast<uint16_t>(~ones_sum(bytes.data() + 20, bytes.size() - 20));
        bytes[26] = static_cast<uint8_t>(u >> 8);
        bytes[27] = static_cast<uint8_t>(u);
    }
};

// Splits a recorded stream into datagrams by their total_length fields.
std::vector<Bytes> split_stream(const Bytes& stream) {
    std::vector<Bytes> out;
    size_t at = 0;
    // A header needs at least 28 bytes to be read. A total below 28, or one running past the end,
    // stops the split, and the check below then reports the leftover bytes.
    while (at + 28 <= stream.size()) {
        const size_t total = be16(&stream[at + 2]);
        if (total < 28 || at + total > stream.size()) break;
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + total));
        at += total;
    }
    EXPECT_EQ(at, stream.size()) << "stream ends inside a datagram";
    return out;
}

// Byte i is seed + 7i mod 256, so payloads built with different seeds can be told apart.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

MsgBusUdpSocket* bound_socket(MsgBusUdpNet* net, uint16_t port) {
    MsgBusUdpSocket* s = mbu_socket();
    sockaddr_in a = mbu_addr(net->ip, port);
    EXPECT_EQ(mbu_bind(s, &a, sizeof a), 0);
    return s;
}

// The buffer is sized to len before the call and trimmed to the returned count afterwards. A
// negative return leaves it empty.
int recv_from(MsgBusUdpSocket* s, Bytes* out, size_t len, sockaddr_in* from) {
    out->assign(len, 0);
    socklen_t fromlen = sizeof *from;
    const int n = mbu_recvfrom(s, out->data(), len, 0, from, &fromlen);
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

int recv_any(MsgBusUdpSocket* s, Bytes* out, size_t len = 600) {
    // Address 0 with port 0 accepts any sender, as the filter test shows for port-only records.
    sockaddr_in from = mbu_addr(0, 0);
    return recv_from(s, out, len, &from);
}

// Two joined interfaces with a socket on each.
struct Pair {
    // Members initialise in declaration order, so the link exists before either socket binds to
    // one of its interfaces.
    tz9test::MbuLink link = tz9test::mbu_make_link();
    MsgBusUdpSocket* sa = bound_socket(link.a, 1000);
    MsgBusUdpSocket* sb = bound_socket(link.b, 2000);
    ~Pair() {
        mbu_close(sa);
        mbu_close(sb);
    }
    int send_ab(const Bytes& payload, uint16_t port = 2000) {
        const sockaddr_in to = mbu_addr(link.b->ip, port);
        return mbu_sendto(sa, payload.data(), payload.size(), 0, &to, sizeof to);
    }
    // Pumps interface b so that bytes waiting on its input stream are parsed into its receive
    // queue. Until this runs, mbu_recvfrom on sb finds nothing.
    void deliver_b() { mbu_pump_all(link.b, *link.end_b); }
    // Raw bytes straight into b's stream.
    void inject_b(const Bytes& bytes) { link.end_b->in->write(bytes.data(), bytes.size()); }
    // Builds a well-formed datagram from a's address to b's. The default ports are those of sa and
    // sb.
    Datagram to_b(const Bytes& payload, uint16_t dport = 2000, uint16_t sport = 1000) const {
        return Datagram::make(link.a->ip, sport, link.b->ip, dport, payload);
    }
};

// 1000 payload bytes go out as 484 + 484 + 32, each with 28 header bytes in front. The
// identification counts 0, 1, 2, and the flags and fragment offset stay zero.
TEST(MsgBusUdp, EverySentHeaderIsAValidIpv4AndUdpHeader) {
    Pair p;
    const Bytes payload = pattern(1000);
    EXPECT_EQ(p.send_ab(payload), 1000);
    const std::vector<Bytes> grams = split_stream(p.link.end_a->out->take_all());
    ASSERT_EQ(grams.size(), 3u);
    const uint16_t sizes[] = {484, 484, 32};
    size_t offset = 0;
    for (size_t i = 0; i < grams.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& g = grams[i];
        ASSERT_EQ(g.size(), static_cast<size_t>(sizes[i]) + 28);
        EXPECT_EQ(g[0], 0x45);
        EXPECT_EQ(g[1], 0);
        EXPECT_EQ(be16(&g[2]), sizes[i] + 28);
        EXPECT_EQ(be16(&g[4]), static_cast<uint16_t>(i));  // counts from 0 after registration
        EXPECT_EQ(be16(&g[6]), 0);
        EXPECT_EQ(g[8], 10);
        EXPECT_EQ(g[9], 17);
        EXPECT_EQ(ones_sum(g.data(), 20), 0xFFFFu);  // header checksum verifies
        EXPECT_EQ(stored_ip(&g[12]), p.link.a->ip);
        EXPECT_EQ(stored_ip(&g[16]), p.link.b->ip);
        EXPECT_EQ(be16(&g[20]), 1000);
        EXPECT_EQ(be16(&g[22]), 2000);
        EXPECT_EQ(be16(&g[24]), sizes[i] + 8);
        // UDP checksum: bytes 20-27 with the field zero, then the payload; no pseudo-header.
        Bytes udp(g.begin() + 20, g.end());
        const uint16_t stored = be16(&udp[6]);
        udp[6] = udp[7] = 0;
        EXPECT_EQ(stored, static_cast<uint16_t>(~ones_sum(udp.data(), udp.size())));
        // The running offset checks that each chunk carries the next slice of the payload, in
        // order.
        EXPECT_TRUE(std::equal(g.begin() + 28, g.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset)));
        offset += sizes[i];
    }
}

// The header checksum helper agrees with the header the bus sends, and a header that a
// relay changed and passed through the helper is accepted by the receiving bus.
TEST(MsgBusUdp, HeaderChecksumHelperMatchesTheSentHeaderAndTheReceiver) {
    LogCapture log;
    Pair p;
    ASSERT_EQ(p.send_ab(pattern(40)), 40);
    const std::vector<Bytes> grams = split_stream(p.link.end_a->out->take_all());
    ASSERT_EQ(grams.size(), 1u);
    Bytes relayed = grams[0];
    T_MsgBusHeader header;
    memcpy(&header, relayed.data(), sizeof header);
    const uint16_t sent = header.header_checksum;
    // The field is spoiled first, which shows the helper does not depend on the value already
    // there.
    header.header_checksum = 0x1234;
    msg_bus_ip_check_sum_cal(&header);
    EXPECT_EQ(header.header_checksum, sent);

    // After the TTL change the checksum is recomputed. The receiving bus must accept the datagram,
    // and it must not log a header checksum mismatch.
    header.TTL = 9;  // one hop later
    msg_bus_ip_check_sum_cal(&header);
    memcpy(relayed.data(), &header, sizeof header);
    EXPECT_EQ(ones_sum(relayed.data(), 20), 0xFFFFu);
    p.inject_b(relayed);
    p.deliver_b();
    Bytes got;
    ASSERT_EQ(recv_any(p.sb, &got), 40);
    EXPECT_EQ(got, pattern(40));
    EXPECT_FALSE(log.contains("origin_header_crc"));
}

// The pump keeps the datagram as it arrived, with the payload checksum field zero.
TEST(MsgBusUdp, QueuedCopyHoldsTheDatagramWithItsPayloadChecksumZero) {
    Pair p;
    const Datagram d = p.to_b(pattern(60, 4));
    ASSERT_NE(be16(&d.bytes[26]), 0);
    p.inject_b(d.bytes);
    p.deliver_b();
    // Reads the raw head of b's receive queue to check the stored bytes, not what mbu_recvfrom
    // returns.
    const CListIter head = c_list_begin(p.link.b->recv_buffer_list);
    ASSERT_FALSE(c_list_end(head));
    Bytes queued(static_cast<const uint8_t*>(head.data), static_cast<const uint8_t*>(head.data) + d.bytes.size());
    Bytes expected = d.bytes;
    expected[26] = expected[27] = 0;
    EXPECT_EQ(queued, expected);
    // The zeroed field does not stand in the way of reading it, whole or in parts.
    Bytes got, all;
    while (recv_any(p.sb, &got, 25) > 0) all.insert(all.end(), got.begin(), got.end());
    EXPECT_EQ(all, pattern(60, 4));
}

TEST(MsgBusUdp, LargeSendArrivesAsThreeDatagramsInOrder) {
    Pair p;
    const Bytes payload = pattern(1000, 9);
    ASSERT_EQ(p.send_ab(payload), 1000);
    p.deliver_b();
    Bytes got, all;
    for (size_t expect : {484u, 484u, 32u}) {
        sockaddr_in from = mbu_addr(0, 0);
        // Each read returns exactly one chunk even though the buffer could hold 1000 bytes, so
        // chunk boundaries survive on the receive side.
        ASSERT_EQ(recv_from(p.sb, &got, 1000, &from), static_cast<int>(expect));
        EXPECT_EQ(from.sin_addr.s_addr, p.link.a->ip);
        EXPECT_EQ(mbu_port_of(from), 1000);
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all, payload);
    EXPECT_EQ(recv_any(p.sb, &got), -1);
}

TEST(MsgBusUdp, IdentificationWrapsAfter65535) {
    // This interface is built with false, which leaves it without a receive queue. It sends to its
    // own address, and nothing needs to be received.
    std::shared_ptr<MbuEnd> end;
    MsgBusUdpNet* net = tz9test::mbu_wired_net(&end, false);
    MsgBusUdpSocket* s = bound_socket(net, 7);
    const sockaddr_in to = mbu_addr(net->ip, 8);
    const uint8_t byte = 0x5A;
    for (int i = 0; i < 65535; ++i) ASSERT_EQ(mbu_sendto(s, &byte, 1, 0, &to, sizeof to), 1);
    // The first 65535 sends use ids 0 to 65534. Their output is discarded, so only the next two
    // datagrams are inspected.
    end->out->take_all();
    ASSERT_EQ(mbu_sendto(s, &byte, 1, 0, &to, sizeof to), 1);  // the 65536th: id 65535
    ASSERT_EQ(mbu_sendto(s, &byte, 1, 0, &to, sizeof to), 1);  // then 0 again
    const std::vector<Bytes> grams = split_stream(end->out->take_all());
    ASSERT_EQ(grams.size(), 2u);
    EXPECT_EQ(be16(&grams[0][4]), 65535);
    EXPECT_EQ(be16(&grams[1][4]), 0);
    mbu_close(s);
}

TEST(MsgBusUdp, EmptySendLogsAndWritesNothing) {
    LogCapture log;
    Pair p;
    // A zero length returns 0 without writing anything. size_t(-1) taken as 32 bits is -1 and is
    // refused in the same way.
    EXPECT_EQ(p.send_ab(Bytes{}), 0);
    const sockaddr_in to = mbu_addr(p.link.b->ip, 2000);
    EXPECT_EQ(mbu_sendto(p.sa, "x", static_cast<size_t>(-1), 0, &to, sizeof to), 0);  // negative as 32 bits
    EXPECT_EQ(p.link.end_a->out->size(), 0u);
    EXPECT_EQ(p.link.end_a->send_calls.load(), 0);
    EXPECT_EQ(log.count("mbu_sendto: sign_len fail\n"), 2);
}

// Lengths beyond an int32 are refused as lengths of 0 or less are, never cut to 32 bits:
// 2^32 + 5 bytes are not 5.
TEST(MsgBusUdp, LengthsBeyondAnInt32AreRefusedNotCut) {
    // 0x80000000 is negative as an int32, and 2^32 + 5 and 2^32 + 50 would become 5 and 50 if cut
    // to 32 bits. Every one of these lengths must be refused.
    const size_t sizes[] = {size_t{0x80000000}, (size_t{1} << 32) + 5, (size_t{1} << 32) + 50};
    LogCapture log;
    Pair p;
    const Bytes payload = pattern(50);
    const sockaddr_in to = mbu_addr(p.link.b->ip, 2000);
    for (const size_t size : sizes) EXPECT_EQ(mbu_sendto(p.sa, payload.data(), size, 0, &to, sizeof to), 0) << size;
    EXPECT_EQ(p.link.end_a->send_calls.load(), 0);
    EXPECT_EQ(log.count("mbu_sendto: sign_len fail\n"), 3);
    // The datagram waiting for the receiver stays queued, whole.
    p.inject_b(p.to_b(payload).bytes);
    p.deliver_b();
    Bytes buffer(600);
    for (const size_t len : sizes) {
        sockaddr_in from = mbu_addr(0, 0);
        // A receive with one of these lengths returns 0 and leaves the queued datagram untouched,
        // so the normal read below still gets all 50 bytes.
        EXPECT_EQ(mbu_recvfrom(p.sb, buffer.data(), len, 0, &from, nullptr), 0) << len;
    }
    Bytes got;
    EXPECT_EQ(recv_any(p.sb, &got), 50);
    EXPECT_EQ(got, payload);
}

TEST(MsgBusUdp, ShortWritesStillPutWholeDatagramsOnTheStream) {
    Pair p;
    // Each write is capped at 7 bytes, so sending the 600 bytes (484 + 116 plus headers) takes
    // many write calls. More than 4 calls shows the send loops on short writes.
    p.link.end_a->send_max = 7;
    const Bytes payload = pattern(600, 3);
    EXPECT_EQ(p.send_ab(payload), 600);
    EXPECT_GT(p.link.end_a->send_calls.load(), 4);
    p.deliver_b();
    Bytes got, all;
    while (recv_any(p.sb, &got) > 0) all.insert(all.end(), got.begin(), got.end());
    EXPECT_EQ(all, payload);
}

TEST(MsgBusUdp, FailingStreamStopsTheSendAndReportsIt) {
    LogCapture log;
    Pair p;
    // Nothing goes out: nothing counted, and the log says why (-1 is kept for a socket
    // without an interface).
    p.link.end_a->sends_left = 0;
    EXPECT_EQ(p.send_ab(pattern(100)), 0);
    // The first datagram (header + chunk) goes out, the second header fails.
    p.link.end_a->out->take_all();
    // Two writes succeed: the first header and its 484-byte chunk. The second header then fails,
    // so the 484 bytes already sent are returned.
    p.link.end_a->sends_left = 2;
    EXPECT_EQ(p.send_ab(pattern(1000)), 484);
    EXPECT_EQ(split_stream(p.link.end_a->out->take_all()).size(), 1u);
    // A short write followed by a failure stops inside the datagram.
    p.link.end_a->send_max = 10;
    p.link.end_a->sends_left = 1;
    EXPECT_EQ(p.send_ab(pattern(50)), 0);
    EXPECT_EQ(p.link.end_a->out->size(), 10u);
    EXPECT_EQ(log.count("mbu_sendto: phy send fail"), 3);
}

TEST(MsgBusUdp, FullSizeDatagramAcceptedAndOversizedHeaderRefused) {
    LogCapture log;
    Pair p;
    // A 484-byte payload makes a 512-byte datagram, which is accepted. 485 bytes make 513, which
    // exceeds max_len and is logged.
    Datagram big = p.to_b(pattern(484));
    p.inject_b(big.bytes);
    p.deliver_b();
    Bytes got;
    EXPECT_EQ(recv_any(p.sb, &got), 484);
    // A header announcing 513 bytes (its checksums consistent) never reaches the queue.
    Datagram over = p.to_b(pattern(485));
    p.inject_b(over.bytes);
    p.deliver_b();
    EXPECT_EQ(recv_any(p.sb, &got), -1);
    EXPECT_TRUE(log.contains("msg_length <= p->attr.max_len"));
}

TEST(MsgBusUdp, PumpFedOneByteAtATimeAfterGarbage) {
    Pair p;
    // The pump reads one byte per call. The garbage includes 0x45 bytes that look like the start
    // of a header, so the parser must reject false starts before finding the real datagram.
    p.link.end_b->recv_max = 1;
    Bytes stream = {0x00, 0x45, 0x45, 0x13, 0xAB, 0x45};  // garbage, including start-byte look-alikes
    const Datagram d = p.to_b(pattern(40));
    stream.insert(stream.end(), d.bytes.begin(), d.bytes.end());
    p.inject_b(stream);
    Bytes got;
    // The number of pump calls is bounded by the stream size plus a margin, and the loop stops as
    // soon as a receive succeeds.
    for (size_t i = 0; i < stream.size() + 4 && recv_any(p.sb, &got) < 0; ++i) mbu_recv_net_msg(p.link.b);
    EXPECT_EQ(got, pattern(40));
}

struct HeaderFault {
    const char* name;
    size_t byte;
    int line;
    const char* cond;
};

// Bytes 13 (source address) and 5 (identification) break the header checksum. Byte 25 is the low
// byte of the UDP length, which breaks the rule that total length equals UDP length + 20. The good
// datagram written after the bad one must still arrive, which shows the parser skips past the bad
// bytes.
TEST(MsgBusUdp, CorruptedHeaderIsDroppedAndTheStreamResynchronises) {
    const HeaderFault faults[] = {
        {"address byte", 13, 113, "origin_header_crc == local_header_checksum"},
        {"identification", 5, 113, "origin_header_crc == local_header_checksum"},
        {"udp length", 25, 108, "mbu_ntohs(header->total_length) == mbu_ntohs(header->length) + 20"},
    };
    for (const HeaderFault& f : faults) {
        SCOPED_TRACE(f.name);
        LogCapture log;
        Pair p;
        Datagram bad = p.to_b(pattern(30, 1));
        bad.bytes[f.byte] ^= 0x10;
        const Datagram good = p.to_b(pattern(30, 2));
        p.inject_b(bad.bytes);
        p.inject_b(good.bytes);
        p.deliver_b();
        Bytes got;
        ASSERT_EQ(recv_any(p.sb, &got), 30);
        EXPECT_EQ(got, pattern(30, 2));
        EXPECT_EQ(recv_any(p.sb, &got), -1);
        const std::string line = "mbu_parser_get_len_cb: file:" + std::string(k_file) + ":" + std::to_string(f.line) +
                                 " assert(" + f.cond + ", return -1)\n\n";
        EXPECT_EQ(log.count(line), 1) << line;
    }
}

TEST(MsgBusUdp, CorruptedPayloadIsDroppedWithCrcFail) {
    LogCapture log;
    Pair p;
    Datagram bad = p.to_b(pattern(30, 1));
    // Byte 40 lies in the payload (offset 28 + 12). The header stays valid, so only the payload
    // checksum fails and the datagram is dropped with the crc log line.
    bad.bytes[40] ^= 0x01;
    p.inject_b(bad.bytes);
    p.inject_b(p.to_b(pattern(30, 2)).bytes);
    p.deliver_b();
    Bytes got;
    ASSERT_EQ(recv_any(p.sb, &got), 30);
    EXPECT_EQ(got, pattern(30, 2));
    EXPECT_EQ(recv_any(p.sb, &got), -1);
    EXPECT_EQ(log.count("mbu_recv_net_msg:   crc fail\n"), 1);
}

TEST(MsgBusUdp, DatagramForAnotherAddressIsNotRouted) {
    LogCapture log;
    Pair p;
    // Addressed to a (even the sender's) other address, though a socket owns the port.
    p.inject_b(Datagram::make(p.link.a->ip, 1000, p.link.a->ip, 2000, pattern(10)).bytes);
    p.deliver_b();
    Bytes got;
    EXPECT_EQ(recv_any(p.sb, &got), -1);
    EXPECT_EQ(log.count("mbu_recv_net_msg: not support route\n"), 1);
}

TEST(MsgBusUdp, ThirtyThirdDatagramDropsTheOldest) {
    LogCapture log;
    Pair p;
    // Source ports 5001 to 5033 mark each datagram. The queue holds 32, so the 33rd pushes out the
    // one from 5001.
    for (uint8_t i = 1; i <= 33; ++i) p.inject_b(p.to_b(Bytes{i}, 2000, static_cast<uint16_t>(5000 + i)).bytes);
    p.deliver_b();
    EXPECT_EQ(log.count("mbu_recv_net_msg:  msg full, lost oldest src port 5001, dst port2000\n\n"), 1);
    Bytes got;
    for (uint8_t i = 2; i <= 33; ++i) {
        sockaddr_in from = mbu_addr(0, 0);
        ASSERT_EQ(recv_from(p.sb, &got, 10, &from), 1);
        EXPECT_EQ(got[0], i);
        EXPECT_EQ(mbu_port_of(from), 5000 + i);
    }
    EXPECT_EQ(recv_any(p.sb, &got), -1);
}

TEST(MsgBusUdp, PartialReadsYieldThePayloadInOrderFromOneSender) {
    struct Case {
        std::vector<size_t> lens;
        std::vector<int> results;
    };
    // Each case reads the 100-byte payload across several calls. The results add up to 100, and
    // the last result is cut to what remains (for example 30 + 30 + 40).
    const Case cases[] = {
        {{30, 30, 100}, {30, 30, 40}},
        {{1, 1, 1, 97}, {1, 1, 1, 97}},  // the marker overlaps the moved header at first
        {{2, 99}, {2, 98}},
    };
    for (const Case& c : cases) {
        Pair p;
        const Bytes payload = pattern(100, 5);
        p.inject_b(p.to_b(payload, 2000, 1234).bytes);
        p.inject_b(p.to_b(pattern(3, 77), 2000, 4321).bytes);  // a later datagram stays behind it
        p.deliver_b();
        Bytes got, all;
        for (size_t i = 0; i < c.lens.size(); ++i) {
            sockaddr_in from = mbu_addr(0, 0);
            ASSERT_EQ(recv_from(p.sb, &got, c.lens[i], &from), c.results[i]) << i;
            EXPECT_EQ(from.sin_addr.s_addr, p.link.a->ip);
            EXPECT_EQ(mbu_port_of(from), 1234);
            all.insert(all.end(), got.begin(), got.end());
        }
        EXPECT_EQ(all, payload);
        sockaddr_in from = mbu_addr(0, 0);
        // The 3-byte datagram from port 4321 is only reached once the first datagram is fully
        // read.
        EXPECT_EQ(recv_from(p.sb, &got, 10, &from), 3);  // the first entry is gone
        EXPECT_EQ(mbu_port_of(from), 4321);
    }
}

TEST(MsgBusUdp, SenderFiltersSelectAndFromRecordsTheSender) {
    Pair p;
    const mbu_ip_addr other = tz9test::mbu_unique_ip();
    const mbu_ip_addr a = p.link.a->ip;
    // Both senders use the same ports, so only the address tells them apart.
    p.inject_b(Datagram::make(other, 11, p.link.b->ip, 2000, Bytes{1}).bytes);
    p.inject_b(Datagram::make(a, 11, p.link.b->ip, 2000, Bytes{2}).bytes);
    p.inject_b(Datagram::make(other, 11, p.link.b->ip, 2000, Bytes{3}).bytes);
    p.inject_b(Datagram::make(a, 12, p.link.b->ip, 2000, Bytes{4}).bytes);
    p.inject_b(Datagram::make(other, 12, p.link.b->ip, 2000, Bytes{5}).bytes);
    p.deliver_b();
    Bytes got;
    // Address 255.255.255.255 and port 0: any sender; the record then holds the sender.
    sockaddr_in from = mbu_addr(0xFFFFFFFFu, 0);
    // The first match is datagram 1 from the other address, port 11. The record is overwritten
    // with that sender.
    ASSERT_EQ(recv_from(p.sb, &got, 10, &from), 1);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(from.sin_addr.s_addr, other);
    EXPECT_EQ(mbu_port_of(from), 11);
    // Reusing it restricts the next receive to that sender.
    ASSERT_EQ(recv_from(p.sb, &got, 10, &from), 1);
    EXPECT_EQ(got[0], 3);
    // Address only, any port.
    sockaddr_in by_addr = mbu_addr(other, 0);
    ASSERT_EQ(recv_from(p.sb, &got, 10, &by_addr), 1);
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(mbu_port_of(by_addr), 12);
    // Port only, any address.
    sockaddr_in by_port = mbu_addr(0, 12);
    ASSERT_EQ(recv_from(p.sb, &got, 10, &by_port), 1);
    EXPECT_EQ(got[0], 4);
    EXPECT_EQ(by_port.sin_addr.s_addr, a);
    // No match leaves the record as it was.
    sockaddr_in none = mbu_addr(a, 99);
    EXPECT_EQ(recv_from(p.sb, &got, 10, &none), -1);
    EXPECT_EQ(mbu_port_of(none), 99);
    ASSERT_EQ(recv_any(p.sb, &got), 1);
    EXPECT_EQ(got[0], 2);
}

TEST(MsgBusUdp, ReceiveTakesOnlyItsOwnPort) {
    Pair p;
    MsgBusUdpSocket* other = bound_socket(p.link.b, 2001);
    p.inject_b(p.to_b(Bytes{1}, 2000).bytes);
    p.inject_b(p.to_b(Bytes{2}, 2001).bytes);
    p.deliver_b();
    Bytes got;
    // A socket takes only datagrams for its own port, even when another port's datagram is ahead
    // of it in the queue.
    ASSERT_EQ(recv_any(other, &got), 1);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(recv_any(other, &got), -1);
    ASSERT_EQ(recv_any(p.sb, &got), 1);
    EXPECT_EQ(got[0], 1);
    mbu_close(other);
}

TEST(MsgBusUdp, EmptyDatagramIsDeliveredAsZeroLengthAndDoesNotBlockThePort) {
    LogCapture log;
    Pair p;
    p.inject_b(p.to_b(Bytes{}, 2000, 3333).bytes);
    p.inject_b(p.to_b(Bytes{7}, 2000, 4444).bytes);
    p.deliver_b();
    Bytes got;
    sockaddr_in from = mbu_addr(0, 0);
    // An empty payload is returned as length 0 with the sender filled in, and it leaves the queue.
    // The next datagram for the port is then readable.
    EXPECT_EQ(recv_from(p.sb, &got, 10, &from), 0);
    EXPECT_EQ(mbu_port_of(from), 3333);
    from = mbu_addr(0, 0);
    ASSERT_EQ(recv_from(p.sb, &got, 10, &from), 1);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(mbu_port_of(from), 4444);
    EXPECT_FALSE(log.contains("buffer_len"));
}

TEST(MsgBusUdp, ReceiveNeverWaitsAndZeroLengthReturnsZero) {
    Pair p;
    Bytes got;
    // Setting a receive timeout still does not make an empty receive wait; it returns -1 at once.
    EXPECT_EQ(mbu_settimeout_rx(p.sb, 5000), 0);
    EXPECT_EQ(recv_any(p.sb, &got), -1);
    p.inject_b(p.to_b(Bytes{1, 2}).bytes);
    p.deliver_b();
    sockaddr_in from = mbu_addr(0, 0);
    // A zero length returns 0 without taking the datagram, so the following read still gets both
    // bytes.
    EXPECT_EQ(mbu_recvfrom(p.sb, got.data(), 0, 0, &from, nullptr), 0);
    EXPECT_EQ(recv_any(p.sb, &got), 2);  // still queued after the zero-length call
}

TEST(MsgBusUdp, TimeoutRecordIsRegisteredPerPortAndFreedOnClose) {
    Pair p;
    MbuContainerMap* map = &p.link.b->recv_container_map;
    const uint16_t port = p.sb->local_port;
    // The map key is the two raw bytes of local_port, in the byte order the socket holds them.
    const CStrView key = c_str_view_arr(reinterpret_cast<const char*>(&port), 2);
    ASSERT_EQ(mbu_settimeout_rx(p.sb, 100), 0);
    T_Container* first = p.sb->port_recv_size;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->max_size, 0xFFFF);
    ASSERT_NE(map_get_(&map->base, key), nullptr);
    EXPECT_EQ(*static_cast<T_Container**>(map_get_(&map->base, key)), first);
    // A second setting reuses the registered record and only updates rx_timeout. Setting 0
    // unregisters the record and clears the socket's pointer.
    EXPECT_EQ(mbu_settimeout_rx(p.sb, 200), 0);  // the same record again
    EXPECT_EQ(p.sb->port_recv_size, first);
    EXPECT_EQ(p.sb->rx_timeout, 200u);
    EXPECT_EQ(mbu_settimeout_rx(p.sb, 0), 0);
    EXPECT_EQ(p.sb->port_recv_size, nullptr);
    EXPECT_EQ(map_get_(&map->base, key), nullptr);
    // Closing removes and frees a registered record (the leak checker sees the rest).
    ASSERT_EQ(mbu_settimeout_rx(p.sb, 300), 0);
    // sb is cleared after closing, so the check that follows looks only at the map.
    mbu_close(p.sb);
    p.sb = nullptr;
    EXPECT_EQ(map_get_(&map->base, key), nullptr);
}

TEST(MsgBusUdp, RebindingMovesTheTimeoutRecord) {
    Pair p;
    ASSERT_EQ(mbu_settimeout_rx(p.sb, 100), 0);
    sockaddr_in a = mbu_addr(p.link.a->ip, 3000);
    ASSERT_EQ(mbu_bind(p.sb, &a, sizeof a), 0);
    // The port is built through mbu_addr to get the byte order stored in sin_port, which is the
    // form the map key uses.
    const uint16_t old_port = mbu_addr(0, 2000).sin_port;
    EXPECT_EQ(map_get_(&p.link.b->recv_container_map.base,
                       c_str_view_arr(reinterpret_cast<const char*>(&old_port), 2)),
              nullptr);
    // The record is moved to interface a's map under port 3000, matching the new binding.
    auto* moved = static_cast<T_Container**>(map_get_(
        &p.link.a->recv_container_map.base, c_str_view_arr(reinterpret_cast<const char*>(&a.sin_port), 2)));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(*moved, p.sb->port_recv_size);
}

TEST(MsgBusUdp, BindRefusesUnknownAddressAndWarnsOnOddLength) {
    LogCapture log;
    Pair p;
    MsgBusUdpSocket* s = mbu_socket();
    sockaddr_in unknown = mbu_addr(tz9test::mbu_unique_ip(), 5);
    // An address with no interface is refused, and the socket stays unbound.
    EXPECT_EQ(mbu_bind(s, &unknown, sizeof unknown), -1);
    EXPECT_EQ(s->local_net, nullptr);
    sockaddr_in known = mbu_addr(p.link.b->ip, 6);
    // A name length of 8 only logs the assert_str warning; the bind still succeeds.
    EXPECT_EQ(mbu_bind(s, &known, 8), 0);  // goes on after the warning
    EXPECT_EQ(s->local_net, p.link.b);
    EXPECT_EQ(log.count("mbu_bind: file:" + std::string(k_file) +
                        ":220 assert_str(namelen == sizeof(struct sockaddr_in), \"\")\n\n"),
              1);
    mbu_close(s);
}

TEST(MsgBusUdp, SocketsOnOneAddressAndPortShareTheDatagrams) {
    Pair p;
    MsgBusUdpSocket* twin = bound_socket(p.link.b, 2000);
    p.inject_b(p.to_b(Bytes{1}).bytes);
    p.inject_b(p.to_b(Bytes{2}).bytes);
    p.deliver_b();
    Bytes got;
    // Both sockets draw from the same queue for port 2000. Each receive takes the oldest datagram,
    // so the twin gets 1 and sb gets 2.
    ASSERT_EQ(recv_any(twin, &got), 1);
    EXPECT_EQ(got[0], 1);
    ASSERT_EQ(recv_any(p.sb, &got), 1);
    EXPECT_EQ(got[0], 2);
    mbu_close(twin);
}

TEST(MsgBusUdp, UnboundSocketAndSendOnlyInterfaceAreRefusedSafely) {
    LogCapture log;
    MsgBusUdpSocket* s = mbu_socket();
    ASSERT_NE(s, nullptr);
    Bytes buf(10);
    sockaddr_in from = mbu_addr(0, 0);
    const sockaddr_in to = mbu_addr(tz9test::mbu_unique_ip(), 1);
    // An unbound socket fails to receive, fails to send (logging the arp failure) and refuses a
    // timeout.
    EXPECT_EQ(mbu_recvfrom(s, buf.data(), buf.size(), 0, &from, nullptr), -1);
    EXPECT_EQ(mbu_sendto(s, buf.data(), buf.size(), 0, &to, sizeof to), -1);
    EXPECT_TRUE(log.contains("mbu_sendto: msg_bus_arp fail\n"));
    EXPECT_EQ(mbu_settimeout_rx(s, 10), -1);
    mbu_close(s);

    std::shared_ptr<MbuEnd> end;
    MsgBusUdpNet* send_only = tz9test::mbu_wired_net(&end, false);
    ASSERT_NE(send_only, nullptr);
    EXPECT_EQ(send_only->recv_buffer_list, nullptr);
    // An interface without a receive queue reports 0 from the pump and refuses receives, but it
    // can still send.
    EXPECT_EQ(mbu_recv_net_msg(send_only), 0);
    MsgBusUdpSocket* tx = bound_socket(send_only, 1);
    EXPECT_EQ(mbu_recvfrom(tx, buf.data(), buf.size(), 0, &from, nullptr), -1);
    EXPECT_EQ(mbu_sendto(tx, buf.data(), buf.size(), 0, &to, sizeof to), 10);  // sending still works
    // A receive without a sender record is refused.
    Pair p;
    p.inject_b(p.to_b(Bytes{1}).bytes);
    p.deliver_b();
    // Even with a datagram queued, a null sender record makes the receive return -1.
    EXPECT_EQ(mbu_recvfrom(p.sb, buf.data(), buf.size(), 0, nullptr, nullptr), -1);
    mbu_close(tx);
}

TEST(MsgBusUdp, RegisteringAnAddressTwiceKeepsTheInterfaceInUse) {
    LogCapture log;
    Pair p;
    const T_MsgBusPhyConn conn = tz9test::mbu_wire_conn();
    // Creating a second interface on an address already in use returns nullptr and logs. The
    // existing interface keeps working.
    EXPECT_EQ(mbu_net_creat(p.link.b->ip, &conn), nullptr);
    EXPECT_TRUE(log.contains("mbu_net_creat: ip"));
    // The interface and its queue still carry traffic.
    ASSERT_EQ(p.send_ab(Bytes{4, 5}), 2);
    p.deliver_b();
    Bytes got;
    EXPECT_EQ(recv_any(p.sb, &got), 2);
    // A connection with null members, or no connection at all, is refused when creating an
    // interface.
    const T_MsgBusPhyConn no_send{nullptr, nullptr};
    EXPECT_EQ(mbu_net_creat(tz9test::mbu_unique_ip(), &no_send), nullptr);
    EXPECT_EQ(mbu_net_creat(tz9test::mbu_unique_ip(), nullptr), nullptr);
}

}  // namespace
