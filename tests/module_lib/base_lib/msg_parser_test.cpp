/*
 * Tests a streaming frame parser that pulls bytes through a read hook. It searches for the start
 * sequence, reads a fixed-size header, asks a length hook for the full frame length, reads the
 * rest, and returns the frame in its own buffer. Source is the scripted read hook: it can cap
 * deliveries, split them into chunks, or over-report them, and it records every count it was asked
 * for. Parser wraps heap creation with malloc and free. The tests cover resuming after short
 * reads, resynchronising after junk, length limits, rescanning a rejected frame, copying reads,
 * refused configurations, placement in a static buffer, and configuration updates.
 */
#include "base_lib/msg_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using tz9test::LogCapture;

// Frames of the test format: start bytes "AB", a 4-byte header whose byte 2 is the
// whole frame length (byte 3 = 0xFF makes the length negative), then the body.
const uint8_t k_start[] = {'A', 'B'};

// Only header bytes are read, so the hook works once the four-byte header is present.
int32_t test_len(const void* msg) {
    auto* m = static_cast<const uint8_t*>(msg);
    return m[3] == 0xFF ? -1 : m[2];
}

// For example, frame(10) is "AB", byte 10, a zero byte and 6 fill bytes. Lengths below 4 still get
// the full four-byte header, so frame(3) is 4 bytes long.
std::string frame(uint8_t length, char fill = 'x') {
    std::string f = "AB";
    f += static_cast<char>(length);
    f += '\0';
    while (f.size() < length) f += fill;
    return f;
}

// Hands out its bytes up to `limit`, at most `chunk` per call; may over-report counts.
struct Source {
    std::string data;
    size_t pos = 0;
    size_t limit = std::string::npos;
    size_t chunk = std::string::npos;
    int32_t extra = 0;  // added to each non-zero count (a misbehaving hook)
    std::vector<int32_t> asked;

    // Each call delivers at most count bytes, bounded by the data size, limit and chunk. It
    // returns 0 when nothing is copied, without adding extra.
    static int32_t read(void* arg, void* dst, int32_t count) {
        auto* s = static_cast<Source*>(arg);
        s->asked.push_back(count);
        size_t end = std::min(s->data.size(), s->limit);
        // The inner min keeps this correct when pos is already past a lowered limit. For example,
        // with pos 3, chunk 1 and end 20, end becomes 4.
        if (s->chunk < end - std::min(end, s->pos)) end = s->pos + s->chunk;
        size_t n = std::min<size_t>(static_cast<size_t>(count), end > s->pos ? end - s->pos : 0);
        memcpy(dst, s->data.data() + s->pos, n);
        s->pos += n;
        return n ? static_cast<int32_t>(n) + s->extra : 0;
    }
};

struct Parser {
    explicit Parser(Source* src, int32_t max_len = 64, int32_t header_len = 4) {
        // The fields are: start bytes, start length 2, header length, maximum frame length, little
        // endian, length hook, read hook and its argument, then false.
        attr = T_MParserNew{k_start, 2, header_len, max_len, e_endian_little, test_len, Source::read, src, false};
        p = msg_parser_creat(&attr, malloc);
    }
    ~Parser() { msg_parser_del(p, free); }
    // Runs read calls until one yields nothing; returns the frames.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (void* f = msg_parser_read_static(p)) out.push_back(as_string(f));
        return out;
    }
    std::string as_string(const void* f) const {
        auto* m = static_cast<const uint8_t*>(f);
        // The frame's length is derived again from its own header.
        return std::string(reinterpret_cast<const char*>(m), static_cast<size_t>(test_len(m)));
    }
    T_MParserNew attr;
    MsgParser* p;
};

TEST(MsgParser, OneByteAtATimeCompletesOnTheLastByte) {
    Source src;
    src.data = frame(10);
    Parser parser(&src);
    // Raising the limit one byte per call shows that partial progress is kept between calls.
    for (size_t i = 1; i < src.data.size(); ++i) {
        src.limit = i;
        EXPECT_EQ(msg_parser_read_static(parser.p), nullptr) << i;
    }
    src.limit = src.data.size();
    void* f = msg_parser_read_static(parser.p);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(parser.as_string(f), src.data);
}

TEST(MsgParser, ShortDeliveriesResumeWithTheRemainder) {
    Source src;
    src.data = frame(20);
    src.chunk = 1;  // every request gets one byte
    Parser parser(&src);
    int calls = 0;
    void* f = nullptr;
    while (!(f = msg_parser_read_static(parser.p))) ASSERT_LT(++calls, 100);
    EXPECT_EQ(parser.as_string(f), src.data);
    // After the two start bytes: the header rest asked as 2, then 1; the body as 16, 15, ...
    EXPECT_EQ(src.asked[2], 2);
    EXPECT_EQ(src.asked[3], 1);
    EXPECT_EQ(src.asked[4], 16);
    EXPECT_EQ(src.asked[5], 15);
}

TEST(MsgParser, TwoFramesOneEachCall) {
    Source src;
    // Each call returns one frame, even when both frames are available at once.
    src.data = frame(8, 'a') + frame(6, 'b');
    Parser parser(&src);
    auto frames = parser.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frame(8, 'a'));
    EXPECT_EQ(frames[1], frame(6, 'b'));
}

TEST(MsgParser, BreakingByteIsRetriedAsAStartByte) {
    struct {
        std::string prefix;
    } cases[] = {{"A"}, {"AA"}, {"AAA"}, {"xA"}, {"AxA"}, {"\xAB"}};
    for (const auto& c : cases) {
        Source src;
        src.data = c.prefix + frame(7);
        Parser parser(&src);
        auto frames = parser.drain();
        ASSERT_EQ(frames.size(), 1u) << c.prefix;
        EXPECT_EQ(frames[0], frame(7));
    }
}

TEST(MsgParser, ResyncKeepsASuffixThatIsAStartPrefix) {
    // Start "ABAC": after "ABA" + "B" the suffix "AB" is kept and the frame found.
    const uint8_t start[] = {'A', 'B', 'A', 'C'};
    Source src;
    std::string f = "ABAC";
    f += '\x08';
    f += '\0';
    f += "zz";
    // The real frame starts at offset 2. The length constructor is needed because the frame
    // contains a zero byte.
    src.data = "ABAB" + std::string("AC\x08\0zz", 6);
    T_MParserNew attr{start, 4, 6, 32, e_endian_little,
                      [](const void* m) -> int32_t { return static_cast<const uint8_t*>(m)[4]; }, Source::read, &src,
                      false};
    MsgParser* p = msg_parser_creat(&attr, malloc);
    ASSERT_NE(p, nullptr);
    void* got = msg_parser_read_static(p);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(got), 8), f);
    msg_parser_del(p, free);
}

TEST(MsgParser, LengthLimits) {
    LogCapture log;
    Source src;
    // 64 = max_len: accepted; 65: dropped with a line; 4 = header_len: header alone;
    // 3 and negative: dropped silently.
    std::string negative = frame(4);
    negative[3] = '\xFF';
    // The stream holds lengths 64, 65, 4, 3, negative and 5. The remaining bytes of dropped frames
    // become junk that the parser must skip.
    src.data = frame(64) + frame(65) + frame(4) + frame(3).substr(0, 4) + negative + frame(5);
    Parser parser(&src);
    std::vector<std::string> frames;
    // The loop is bounded and runs until the source is used up, since a dropped frame yields null
    // while input remains.
    for (int i = 0; i < 200 && src.pos < src.data.size(); ++i) {
        if (void* f = msg_parser_read_static(parser.p)) frames.push_back(parser.as_string(f));
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], frame(64));
    EXPECT_EQ(frames[1], frame(4));
    EXPECT_EQ(frames[2], frame(5));
    EXPECT_EQ(log.count("ToMidState: file:module_lib/base_lib/src/msg_parser.cpp:"), 1);
    EXPECT_EQ(log.count("assert_str(msg_length <= p->attr.max_len, \"\")"), 1);
}

TEST(MsgParser, RejectedHeaderYieldsNothingUntilTheNextCall) {
    Source src;
    std::string bad = frame(8);
    bad[3] = '\xFF';
    src.data = bad + frame(6);
    Parser parser(&src);
    EXPECT_EQ(msg_parser_read_static(parser.p), nullptr);
    // Only the 4 header bytes are consumed by the failed call. The remaining body bytes are
    // skipped as junk on the next call.
    EXPECT_EQ(src.pos, 4u);  // only the header was taken
    void* f = msg_parser_read_static(parser.p);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(parser.as_string(f), frame(6));
}

// A frame its user rejects (a failed check) is searched again from its second byte:
// the whole frames inside the span it claimed come out, and has_input tells a caller
// whose own buffer is empty that the parser still holds bytes to examine.
TEST(MsgParser, RescanFindsTheFramesARejectedOneSwallowed) {
    LogCapture quiet;
    Source src;
    std::string claims_too_much = frame(8, 'a');
    // The claimed length of 26 is 8 bytes, plus the two 6-byte frames behind it, plus 6 bytes of
    // the 10-byte frame.
    claims_too_much[2] = 26;  // 8 + the two frames behind it + 6 bytes of the third
    src.data = claims_too_much + frame(6, 'b') + frame(6, 'c') + frame(10, 'd');
    Parser parser(&src);
    void* f = msg_parser_read_static(parser.p);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(f), 26), src.data.substr(0, 26));
    // The search restarts at offset 1 of the returned 26 bytes, so the 'b' and 'c' frames are
    // found inside them.
    msg_parser_rescan(parser.p, 1);
    EXPECT_TRUE(msg_parser_has_input(parser.p));
    std::vector<std::string> frames;
    // The loop keeps reading while the parser holds bytes or the source still has some. The last 4
    // bytes of the 'd' frame come from the source.
    while (msg_parser_has_input(parser.p) || src.pos < src.data.size()) {
        if (void* g = msg_parser_read_static(parser.p)) frames.push_back(parser.as_string(g));
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], frame(6, 'b'));
    EXPECT_EQ(frames[1], frame(6, 'c'));
    EXPECT_EQ(frames[2], frame(10, 'd'));
    EXPECT_FALSE(msg_parser_has_input(parser.p));
}

TEST(MsgParser, GarbageLogsOneMismatchLine) {
    {
        Source warmup;
        warmup.data = frame(4);
        // This runs before the capture so that the arming state does not depend on earlier tests.
        Parser arm(&warmup);  // a matching byte arms the line
        arm.drain();
    }
    LogCapture log;
    Source src;
    src.data = "xyz" + frame(5) + "\xAB\xAB" + frame(5) + "q";
    Parser parser(&src);
    EXPECT_EQ(parser.drain().size(), 2u);
    auto lines = log.lines();
    // Exactly two lines are expected, giving the mismatching byte in hex and as a character and
    // 41, the hex of the expected 'A'. They are for the leading 'x' and the trailing 'q', and "yz"
    // adds none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(") msg_start_cmp: 0, src 78,x expect: 41\n\n"), std::string::npos);
    EXPECT_NE(lines[1].find(") msg_start_cmp: 0, src 71,q expect: 41\n\n"), std::string::npos);
}

TEST(MsgParser, CopyingReadAndFailedCopy) {
    Source src;
    src.data = frame(9) + frame(7);
    Parser parser(&src);
    // msg_parser_read returns a copy from the given allocator and leaves the parser idle, with no
    // header and offset 0.
    void* copy = msg_parser_read(parser.p, malloc);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(copy), 9), frame(9));
    EXPECT_FALSE(parser.p->header);
    EXPECT_EQ(parser.p->offset, 0u);
    free(copy);
    LogCapture log;
    // When the copy allocation fails, the frame is lost and the call returns null with a log line.
    EXPECT_EQ(msg_parser_read(parser.p, [](size_t) -> void* { return nullptr; }), nullptr);
    EXPECT_EQ(log.count("assert(copy, return nullptr)"), 1);
    EXPECT_EQ(parser.p->offset, 0u);  // dropped, idle again
}

TEST(MsgParser, RefusedConfigurations) {
    LogCapture log;
    Source src;
    struct {
        int32_t start_len, header_len, max_len;
        bool hooks;
        const char* line;
    } cases[] = {
        {0, 4, 8, true, "assert_str(attr->start_len > 0, \"\")"},
        {2, 0, 8, true, "assert_str(attr->header_len > 0, \"\")"},
        {5, 4, 8, true, "assert_str(attr->start_len <= attr->header_len, \"\")"},
        {2, 9, 8, true, "assert_str(attr->header_len <= attr->max_len, \"\")"},
        {2, 4, 8, false, "assert_str(attr->msg_read_cb, \"\")"},
    };
    for (const auto& c : cases) {
        log.clear();
        T_MParserNew attr{k_start, c.start_len, c.header_len, c.max_len, e_endian_little, test_len,
                          c.hooks ? Source::read : nullptr, &src, false};
        int allocs = 0;
        // A captureless lambda is needed to convert to the allocator function pointer, so the
        // counter is reached through a static.
        static int* counter;
        counter = &allocs;
        EXPECT_EQ(msg_parser_creat(&attr, [](size_t n) { ++*counter; return malloc(n); }), nullptr);
        // A refused configuration is checked before any allocation. Both creation paths log the
        // same line, which makes two lines per case.
        EXPECT_EQ(allocs, 0);
        alignas(16) uint8_t buf[256];
        EXPECT_EQ(msg_parser_creat_static(&attr, buf, sizeof buf), nullptr);
        EXPECT_EQ(log.count(c.line), 2) << c.line;
    }
    log.clear();
    T_MParserNew ok{k_start, 2, 4, 64, e_endian_little, test_len, Source::read, &src, false};
    // A configuration that is accepted still fails if the allocator returns null.
    EXPECT_EQ(msg_parser_creat(&ok, [](size_t) -> void* { return nullptr; }), nullptr);
    EXPECT_EQ(log.count("assert_str(to_alloc, \"\")"), 1);
}

TEST(MsgParser, StaticBufferSizeAndAlignment) {
    LogCapture log;
    Source src;
    src.data = frame(12);
    T_MParserNew attr{k_start, 2, 4, 16, e_endian_little, test_len, Source::read, &src, false};
    // The buffer needs room for the record, max_len bytes and start_len bytes: sizeof(MsgParser) +
    // 16 + 2.
    const int32_t need = static_cast<int32_t>(sizeof(MsgParser)) + 16 + 2;
    alignas(16) uint8_t buf[sizeof(MsgParser) + 64];
    // Both a buffer one byte short and a negative length are refused with the same line.
    EXPECT_EQ(msg_parser_creat_static(&attr, buf, need - 1), nullptr);
    EXPECT_EQ(msg_parser_creat_static(&attr, buf, -1), nullptr);
    EXPECT_EQ(log.count("assert(len >= sizeof(MsgParser) + attr->max_len + attr->start_len, return nullptr)"), 2);
    EXPECT_EQ(msg_parser_creat_static(&attr, nullptr, need), nullptr);
    EXPECT_EQ(log.count("assert(addr, return nullptr)"), 1);
    // An aligned buffer of exactly the needed size puts the record at its start.
    ASSERT_EQ(msg_parser_creat_static(&attr, buf, need), reinterpret_cast<MsgParser*>(buf));
    // One byte in: the record moves to the next aligned address, if the buffer has room.
    EXPECT_EQ(msg_parser_creat_static(&attr, buf + 1, need), nullptr);
    // Adding alignof(MsgParser) bytes gives room to skip to the next aligned address.
    MsgParser* p = msg_parser_creat_static(&attr, buf + 1, need + static_cast<int32_t>(alignof(MsgParser)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(MsgParser), 0u);
    void* f = msg_parser_read_static(p);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(f), 12), frame(12));
    msg_parser_del_static(p);
}

TEST(MsgParser, OverReportingHookIsClamped) {
    Source src;
    src.data = frame(30) + frame(6);
    // The hook claims 1000 more bytes than it copies. The second frame coming out intact shows
    // that the count was clamped.
    src.extra = 1000;
    Parser parser(&src);
    auto frames = parser.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], frame(6));
}

TEST(MsgParser, UpdateDropsPartialFrameAndRefusesLargerBlocks) {
    LogCapture log;
    Source src;
    src.data = frame(10);
    // A limit of 5 leaves half a frame inside the parser.
    src.limit = 5;
    Parser parser(&src, 32);
    EXPECT_EQ(msg_parser_read_static(parser.p), nullptr);
    T_MParserNew bigger = parser.attr;
    bigger.max_len = 33;
    // A larger max_len would need more block room than the parser has, so the update is refused
    // with a log line.
    msg_parser_update(parser.p, &bigger);
    EXPECT_EQ(parser.p->attr.max_len, 32);
    EXPECT_EQ(log.count("assert(block_room(attr) <= p->block_room, return )"), 1);
    T_MParserNew smaller = parser.attr;
    smaller.max_len = 16;
    msg_parser_update(parser.p, &smaller);
    EXPECT_EQ(parser.p->attr.max_len, 16);
    // The smaller configuration is accepted and drops the partial frame.
    EXPECT_EQ(parser.p->offset, 0u);
    // Passing the parser's own attr must keep the start bytes intact.
    msg_parser_update(parser.p, &parser.p->attr);  // its own configuration
    EXPECT_EQ(parser.p->attr.start[0], 'A');
    // With max_len 16, frame(17) is dropped and only the 10-byte and 16-byte frames come out.
    src.data = frame(10) + frame(17) + frame(16);
    src.pos = 0;
    src.limit = std::string::npos;
    std::vector<std::string> frames;
    for (int i = 0; i < 20 && src.pos < src.data.size(); ++i) {
        if (void* f = msg_parser_read_static(parser.p)) frames.push_back(parser.as_string(f));
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], frame(16));
}

TEST(MsgParser, ResetAndNullParser) {
    LogCapture log;
    // A null parser is ignored by reset. read returns null and logs once.
    msg_parser_reset(nullptr);
    EXPECT_EQ(msg_parser_read_static(nullptr), nullptr);
    EXPECT_EQ(log.count("assert(p, return nullptr)"), 1);
}

// Parsers on several threads share the mismatch-log flag (TSan checks it).
TEST(MsgParser, ParsersOnSeveralThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> total{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own Source and Parser, so the mismatch-log flag is the only shared
        // state.
        threads.emplace_back([&total] {
            Source src;
            // Each thread has 200 frames with junk before each one, so 4 threads give 800 frames
            // in total.
            for (int i = 0; i < 200; ++i) src.data += "junk" + frame(9);
            Parser parser(&src);
            total += static_cast<int>(parser.drain().size());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, 800);
}

}  // namespace
