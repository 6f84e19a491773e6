// The box byte path as the connection runs it: port bytes filled in place into the
// ring, frames cut by the parser with j8_msg_get_len, checked, dispatched.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <set>
#include <cstring>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "base_lib/ring_bytes.h"
#include "record_stats.h"
#include "j8_protocol.h"
#include "support/j8_frames.h"
#include "support/log_capture.h"
#include "support/sim/box_simulator.h"

namespace {

using tz9test::J8Crc;
using tz9test::j8_frame;

struct FramePath {
    FramePath() {
        ring = ring_bytes_creat(10240, malloc, nullptr);
        T_MParserNew attr = j8_parser_attr(ring_bytes_read_cb, ring);
        parser = msg_parser_creat(&attr, malloc);
    }
    ~FramePath() {
        msg_parser_del(parser, free);
        ring_bytes_del(ring, free);
    }
    // One port read: the bytes land in the ring's storage, then frames are taken
    // until the ring is empty.
    void read(const std::string& bytes) {
        line_bytes_rejust(ring, 0, 0);
        uint8_t* at = nullptr;
        line_bytes_get_addr(ring, &at);
        ASSERT_LE(static_cast<int32_t>(bytes.size()), ring_bytes_get_max_size(ring));
        memcpy(at, bytes.data(), bytes.size());
        line_bytes_rejust(ring, 0, static_cast<uint32_t>(bytes.size()));
        while (const uint8_t* f = j8_msg_next(parser, ring, &rejected)) {
            EXPECT_TRUE(j8_msg_accept(f));
            accepted.emplace_back(reinterpret_cast<const char*>(f), static_cast<size_t>(j8_msg_get_len(f)));
        }
        EXPECT_EQ(ring_bytes_get_size(ring), 0);
    }
    // The stream cut into reads of `chunk` bytes (0: one read).
    void read_in_chunks(const std::string& stream, size_t chunk) {
        for (size_t pos = 0; pos < stream.size();) {
            const size_t n = chunk == 0 ? stream.size() : std::min(chunk, stream.size() - pos);
            read(stream.substr(pos, n));
            pos += n;
        }
    }
    std::vector<int64_t> capture_ids() const {
        std::vector<int64_t> ids;
        for (const std::string& f : accepted) {
            if (j8_msg_cmd(f.data()) != e_kq_msg_acq_pkg) continue;
            int64_t id;
            memcpy(&id, j8_msg_payload(f.data()) + offsetof(T_KqMsgDataCapturePkg, pkg_id), sizeof id);
            ids.push_back(id);
        }
        return ids;
    }
    RingBytes* ring;
    MsgParser* parser;
    std::vector<std::string> accepted;
    int rejected = 0;
};

std::string capture(int type, int64_t id) {
    static std::mt19937 rng(5);
    return tz9test::j8_capture_payload(type, 1000 + id, id, rng);
}

TEST(J8FramePath, UnknownCmdFrameThenGoodFramesInOneRead) {
    tz9test::LogCapture quiet;
    const std::string unknown = j8_frame(851, capture(104, 0));
    std::string oversized = j8_frame(850, capture(104, 0));
    const uint32_t huge = 2000;
    memcpy(&oversized[16], &huge, 4);
    const std::string good1 = j8_frame(850, capture(104, 1));
    const std::string good2 = j8_frame(1033, tz9test::j8_conn_payload(1), J8Crc::no_crc);
    const std::string good3 = j8_frame(850, capture(194, 2));
    FramePath path;
    path.read(unknown + good1 + oversized + good2 + good3);
    ASSERT_EQ(path.accepted.size(), 3u);
    EXPECT_EQ(path.accepted[0], good1);
    EXPECT_EQ(path.accepted[1], good2);
    EXPECT_EQ(path.accepted[2], good3);
    EXPECT_EQ(path.rejected, 0);
}

TEST(J8FramePath, TruncatedStartFollowedByWholeFrame) {
    tz9test::LogCapture quiet;
    const std::string good = j8_frame(850, capture(104, 3));
    FramePath path;
    path.read("+Noti" + good + "+Notify:\x5A" + good + "++" + good);
    EXPECT_EQ(path.accepted.size(), 3u);
}

// Random streams of frames, garbage, reply text and truncated start sequences, read in
// 1-byte, random and whole chunks: the frames out equal the good frames in, and every
// corrupted frame is dropped and counted.
TEST(J8FramePath, RandomStreamsAnyChunking) {
    tz9test::LogCapture quiet;
    std::mt19937 rng(99);
    for (int round = 0; round < 20; ++round) {
        std::string stream;
        std::vector<std::string> expected;
        int corrupt = 0;
        for (int item = 0; item < 60; ++item) {
            const int kind = static_cast<int>(rng() % 8);
            if (kind <= 3) {
                static const int types[] = {104, 194, 101, 102, 193};
                std::string payload;
                uint16_t cmd = 850;
                switch (rng() % 3) {
                    case 0:
                        payload = capture(types[rng() % 5], item);
                        break;
                    case 1:
                        cmd = 1032;
                        payload = tz9test::j8_trigger_payload(static_cast<uint32_t>(item), static_cast<uint32_t>(item + 3),
                                                              5, rng() % 2 == 0);
                        break;
                    default:
                        cmd = 1033;
                        payload = tz9test::j8_conn_payload(static_cast<int32_t>(rng() % 2));
                        break;
                }
                const J8Crc crc = static_cast<J8Crc>(rng() % 3);
                const std::string f = j8_frame(cmd, payload, crc);
                stream += f;
                if (crc == J8Crc::corrupt) {
                    ++corrupt;
                } else {
                    expected.push_back(f);
                }
            } else if (kind == 4) {
                std::string junk(rng() % 40, '\0');
                for (auto& ch : junk) ch = static_cast<char>(rng());
                stream += junk;
            } else if (kind == 5) {
                stream += "AT OK\r\nbox_info:{\"headMac\":\"aabbccddeeff\",\"boxVersion\":\"1.1.7.2\"}\r\n";
            } else if (kind == 6) {
                stream += std::string("+Notify:\x5A\xA5", 1 + rng() % 9);  // truncated start
            } else {
                stream += j8_frame(900, capture(104, item));  // unknown CMD
            }
        }
        for (int mode = 0; mode < 3; ++mode) {
            FramePath path;
            size_t pos = 0;
            while (pos < stream.size()) {
                size_t n = mode == 0 ? 1 : mode == 1 ? 1 + rng() % 700 : stream.size();
                n = std::min(n, stream.size() - pos);
                path.read(stream.substr(pos, n));
                pos += n;
            }
            ASSERT_EQ(path.accepted.size(), expected.size()) << "round " << round << " mode " << mode;
            for (size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(path.accepted[i], expected[i]) << "round " << round << " mode " << mode << " frame " << i;
            }
            EXPECT_EQ(path.rejected, corrupt) << "round " << round << " mode " << mode;
        }
    }
}

// Eleven capture packets (ids 0 to 10) with one kind of damage done to some of them.
// Whatever the damage and however the bytes are cut into reads, every intact packet
// comes out in order, and the statistics count exactly the damaged ones as lost.
struct Damage {
    const char* name;
    std::set<int64_t> at;       // packets whose bytes are changed
    std::set<int64_t> damaged;  // those of them that cannot be delivered
    // The bytes sent in place of packet `id`'s frame `f`.
    std::function<std::string(int64_t id, const std::string& f)> bytes;
};

std::string with_length(std::string f, uint32_t length) {
    memcpy(&f[8 + offsetof(T_KqMsgHeader, Length)], &length, sizeof length);
    return f;
}

// A capture frame whose samples hold a start sequence and a header claiming 1000 bytes.
std::string with_start_inside(int64_t id, J8Crc crc) {
    std::string payload = capture(104, id);
    std::string fake = j8_frame(850, capture(104, 99)).substr(0, J8_HEADER_LEN);
    fake = with_length(fake, 1000);
    payload.replace(sizeof(T_KqMsgDataCapturePkg) + 10, fake.size(), fake);
    return j8_frame(850, payload, crc);
}

TEST(J8FramePath, ADamagedFrameCostsOnlyItself) {
    tz9test::LogCapture quiet;
    const auto cut = [](size_t n) { return [n](int64_t, const std::string& f) { return f.substr(0, n); }; };
    const auto length = [](uint32_t l) { return [l](int64_t, const std::string& f) { return with_length(f, l); }; };
    const Damage cases[] = {
        {"cut mid-payload", {1}, {1}, cut(100)},
        {"cut inside the header", {1}, {1}, cut(15)},
        {"cut in the middle of the stream", {5}, {5}, cut(150)},
        {"trailer cut short",
         {1, 4},
         {},
         [](int64_t id, const std::string& f) { return f.substr(0, f.size() - (id == 1 ? 1 : 2)); }},
        {"Length raised within the frame limit", {1}, {1}, length(1000)},
        {"Length raised beyond the frame limit", {1}, {1}, length(5000)},
        {"Length lowered", {1}, {1}, length(60)},
        {"payload bit flip",
         {1},
         {1},
         [](int64_t, std::string f) {
             f[100] = static_cast<char>(f[100] ^ 0x10);
             return f;
         }},
        {"garbage and a false start between frames",
         {3},
         {},
         [](int64_t, const std::string& f) { return std::string("\x01+Notify:\x5A\xA5\x02\x03garbage+Noti") + f; }},
        {"start sequence inside an intact payload",
         {2},
         {},
         [](int64_t id, const std::string&) { return with_start_inside(id, J8Crc::good); }},
        {"start sequence inside a damaged payload",
         {2},
         {2},
         [](int64_t id, const std::string&) { return with_start_inside(id, J8Crc::corrupt); }},
        {"two damaged frames in a row",
         {1, 2},
         {1, 2},
         [](int64_t id, const std::string& f) { return id == 1 ? f.substr(0, 100) : with_length(f, 1000); }},
    };
    for (const Damage& c : cases) {
        std::string stream;
        std::vector<int64_t> intact;
        for (int64_t id = 0; id <= 10; ++id) {
            const std::string f = j8_frame(850, capture(104, id));
            stream += c.at.count(id) ? c.bytes(id, f) : f;
            if (!c.damaged.count(id)) intact.push_back(id);
        }
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
            FramePath path;
            path.read_in_chunks(stream, chunk);
            const std::vector<int64_t> ids = path.capture_ids();
            ASSERT_EQ(ids, intact) << c.name << ", reads of " << chunk;
            RecordStats stats(20, 500);
            int64_t notify = 0;
            for (int64_t id : ids) stats.push_pkg(notify++, id, 1000 + 20 * id);
            stats.end_record();
            int64_t lost = 0;
            for (const auto& split : stats.finished_splits()) {
                for (const PointsLost& p : split->lost_pkg) lost += p.lost_count;
            }
            EXPECT_EQ(lost, static_cast<int64_t>(c.damaged.size())) << c.name << ", reads of " << chunk;
        }
    }
}

// The two bytes after the CRC are the box's business: with any trailer but the first
// bytes of a start sequence, every frame comes out whole and the parser writes no
// start-mismatch line per frame (a box sends 50 frames a second).
TEST(J8FramePath, AnyTrailerDeliversEveryFrameWithoutALinePerFrame) {
    const std::string trailers[] = {std::string("\0\0", 2), "\xff\xff", "\n\r", "\r\r", "\xab\xcd"};
    for (const std::string& trailer : trailers) {
        std::string stream;
        std::vector<int64_t> sent;
        for (int64_t id = 0; id <= 20; ++id) {
            std::string f = j8_frame(850, capture(104, id));
            f.replace(f.size() - 2, 2, trailer);
            stream += f;
            sent.push_back(id);
        }
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
            SCOPED_TRACE(::testing::PrintToString(trailer) + ", reads of " + std::to_string(chunk));
            tz9test::LogCapture log;
            FramePath path;
            path.read_in_chunks(stream, chunk);
            EXPECT_EQ(path.capture_ids(), sent);
            EXPECT_EQ(path.rejected, 0);
            EXPECT_EQ(log.count("msg_start_cmp"), 0);
        }
    }
}

// The simulated box's damage must cost exactly the frames it damages, or every test
// that counts packets through it fails now and then. Each seed below reaches, within
// its first 2200 frames, damage that a receiver's check alone would take for whole:
// a wrong CRC that reads DE ED, or a Length that points at two bytes that happen to
// match (such a frame would also swallow the frames behind it).
TEST(J8FramePath, TheSimulatedBoxsDamageCostsExactlyTheFramesItDamages) {
    tz9test::LogCapture quiet;
    for (uint32_t seed : {162u, 520u, 700u, 3462u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        tz9test::BoxConfig config;
        config.head_type = 102;  // one frame every 20 ms
        tz9test::BoxSimulator box(config);
        const std::string start = "AT+start_acq\r\n";
        box.feed(reinterpret_cast<const uint8_t*>(start.data()), start.size(), 0);
        box.set_faults(tz9test::BoxFaults::damaged_frames(seed));
        FramePath path;
        for (int64_t t = 20000; t <= 2200 * 20000; t += 20000) {
            const tz9test::Bytes out = box.poll(t);
            path.read(std::string(out.begin(), out.end()));
        }
        const std::vector<int64_t> ids = path.capture_ids();
        ASSERT_GT(ids.size(), 2000u);
        const std::set<int64_t> intact = box.stats().intact_ids;
        // The last frames may still wait in the parser behind a damaged one.
        const std::vector<int64_t> sent(intact.begin(), intact.upper_bound(ids.back()));
        EXPECT_EQ(ids, sent);
    }
}

}  // namespace
