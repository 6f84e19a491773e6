/*
 * Tests a byte ring buffer through its C-style functions. ring_bytes_put drops the oldest bytes
 * when full, line_bytes_put stores only what still fits, and ring_bytes_put_front inserts all of
 * its input or none. The helpers read and set the stored bytes directly: content takes the single
 * span that line_bytes_get_addr returns, and fill_at writes into data and then sets the indices
 * with line_bytes_rejust. A randomised test checks every operation against a std::deque model.
 * Other tests cover creation refusals, caller-supplied storage, lock hooks that refuse, and one
 * producer and one consumer on separate threads.
 */
#include "base_lib/ring_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using tz9test::LogCapture;

// The string is built from the one address and count that line_bytes_get_addr returns, so every
// comparison assumes the held bytes sit in one contiguous run and checks both their order and
// their length.
std::string content(RingBytes* rb) {
    uint8_t* at = nullptr;
    int32_t n = line_bytes_get_addr(rb, &at);
    return std::string(reinterpret_cast<char*>(at), static_cast<size_t>(n));
}

// Owns a ring made with malloc and released with free, so the allocator pair always matches. A
// null lock means no lock hooks, and rb is nullptr whenever creation is refused.
struct Ring {
    explicit Ring(int32_t size, const LibLock* lock = nullptr) : rb(ring_bytes_creat(size, malloc, lock)) {}
    ~Ring() { ring_bytes_del(rb, free); }
    RingBytes* rb;
};

// Sets a ring to hold `text` at the given start index.
void fill_at(RingBytes* rb, uint32_t start, const std::string& text) {
    // Writes straight into the storage and then sets start and end with rejust. start plus the
    // text size must not exceed the ring's capacity.
    memcpy(rb->data + start, text.data(), text.size());
    line_bytes_rejust(rb, start, start + static_cast<uint32_t>(text.size()));
}

TEST(RingBytes, AppendDropsTheOldest) {
    Ring r(10);
    // Capacity 10: 8 bytes plus 4 bytes is 12, so the two oldest bytes "ab" are dropped and the
    // held bytes are moved back to index 0.
    EXPECT_EQ(ring_bytes_put(r.rb, "abcdefgh", 8), 8);
    EXPECT_EQ(ring_bytes_put(r.rb, "WXYZ", 4), 4);
    EXPECT_EQ(content(r.rb), "cdefghWXYZ");
    EXPECT_EQ(r.rb->start, 0u);
    // More than the capacity: the last 10 input bytes.
    EXPECT_EQ(ring_bytes_put(r.rb, "0123456789ABCDE", 15), 10);
    EXPECT_EQ(content(r.rb), "56789ABCDE");
}

TEST(RingBytes, AppendResetsEmptyIndicesAndCompactsAtExactFit) {
    Ring r(10);
    fill_at(r.rb, 6, "");
    // The ring is empty but both indices sit at 6; put resets them to 0 rather than writing from
    // 6, which the start and end checks below confirm.
    EXPECT_EQ(ring_bytes_put(r.rb, "abcd", 4), 4);
    EXPECT_EQ(r.rb->start, 0u);
    EXPECT_EQ(r.rb->end, 4u);
    fill_at(r.rb, 4, "xy");  // end 6: 6 + 4 == capacity still compacts
    EXPECT_EQ(ring_bytes_put(r.rb, "1234", 4), 4);
    EXPECT_EQ(r.rb->start, 0u);
    EXPECT_EQ(content(r.rb), "xy1234");
}

TEST(RingBytes, LinePutKeepsTheOld) {
    Ring r(10);
    ring_bytes_put(r.rb, "abcdefgh", 8);
    // 8 of 10 bytes are held, so only "WX" is stored and 2 is returned; once the ring is full, the
    // next call stores nothing and returns 0.
    EXPECT_EQ(line_bytes_put(r.rb, "WXYZ", 4), 2);
    EXPECT_EQ(content(r.rb), "abcdefghWX");
    EXPECT_EQ(line_bytes_put(r.rb, "Q", 1), 0);
}

TEST(RingBytes, PutFront) {
    Ring r(10);
    fill_at(r.rb, 1, "abcde");
    // Only one slot is free before start 1, yet the result runs from 0 to 8, so the held bytes are
    // shifted to make room for all three.
    EXPECT_EQ(ring_bytes_put_front(r.rb, "XYZ", 3), 3);
    EXPECT_EQ(content(r.rb), "XYZabcde");
    EXPECT_EQ(r.rb->start, 0u);
    EXPECT_EQ(r.rb->end, 8u);
    fill_at(r.rb, 5, "ab");
    // Here start 5 leaves room, so the two bytes go directly in front and start drops from 5 to 3.
    EXPECT_EQ(ring_bytes_put_front(r.rb, "12", 2), 2);
    EXPECT_EQ(r.rb->start, 3u);
    LogCapture log;
    // 4 held plus 7 is 11, more than 10: the whole call is refused with 0, one fail line is logged
    // and the contents stay "12ab".
    EXPECT_EQ(ring_bytes_put_front(r.rb, "1234567", 7), 0);
    EXPECT_EQ(log.count(": ring_bytes_put_front fail\n"), 1);
    EXPECT_EQ(content(r.rb), "12ab");
}

TEST(RingBytes, GetTryPopAndFind) {
    Ring r(16);
    ring_bytes_put(r.rb, "hello world", 11);
    char buf[16] = {};
    // get_try copies without consuming, which is why the size is still 11 afterwards.
    EXPECT_EQ(ring_bytes_get_try(r.rb, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(ring_bytes_get_size(r.rb), 11);
    EXPECT_EQ(ring_bytes_get(r.rb, nullptr, 6), 6);  // discards
    // find only searches from start onward, and its result is an offset from start: "rl" sits at 2
    // within "world".
    EXPECT_EQ(ring_bytes_find(r.rb, "hello", 5), -1);  // before start: already read
    EXPECT_EQ(ring_bytes_find(r.rb, "rl", 2), 2);
    EXPECT_EQ(ring_bytes_find(r.rb, "", 0), -1);
    EXPECT_EQ(ring_bytes_pop(r.rb, 0), 0);
    EXPECT_EQ(ring_bytes_pop(r.rb, 2), 2);
    // A count of -1 reads everything that is left: after popping "wo", that is the 3 bytes "rld".
    EXPECT_EQ(ring_bytes_get(r.rb, buf, -1), 3);
    EXPECT_EQ(std::string(buf, 3), "rld");
    EXPECT_EQ(ring_bytes_get(r.rb, buf, 5), 0);
    ring_bytes_put(r.rb, "abc", 3);
    // cls empties the ring, zeroes the first storage byte and sets the container size to 0.
    ring_bytes_cls(r.rb);
    EXPECT_EQ(ring_bytes_get_size(r.rb), 0);
    EXPECT_EQ(r.rb->data[0], 0);
    EXPECT_EQ(ring_bytes_get_container(r.rb)->size, 0);
}

TEST(RingBytes, RejustValidatesIndices) {
    LogCapture log;
    Ring r(8);
    // On capacity 8, a valid rejust returns the held count, 8 - 2 = 6. start > end and end >
    // capacity each return -1 and log the assertion text, and the size stays at 6.
    EXPECT_EQ(line_bytes_rejust(r.rb, 2, 8), 6);
    EXPECT_EQ(line_bytes_rejust(r.rb, 3, 2), -1);
    EXPECT_EQ(line_bytes_rejust(r.rb, 0, 9), -1);
    EXPECT_EQ(log.count("assert(start <= end && end <= static_cast<uint32_t>(rb->max_size), return -1)"), 2);
    EXPECT_EQ(ring_bytes_get_size(r.rb), 6);
}

// Drop-oldest model: every operation on rings of capacity 1..16 against a deque.
TEST(RingBytes, ModelBasedRandomised) {
    // The fixed seed makes every run the same. Nine-way choice: cases 0-1 append with drop-oldest,
    // 2 appends without overwrite, 3 puts at the front, 4-5 read, 6 pops, 7 fills in place, and
    // the default case searches.
    std::mt19937 rng(20240611);
    for (int32_t cap = 1; cap <= 16; ++cap) {
        Ring r(cap);
        std::deque<uint8_t> model;
        for (int step = 0; step < 3000; ++step) {
            // Lengths run from 0 to 2*cap+2, so both empty inputs and inputs longer than the
            // capacity occur; out[64] covers the largest read, which is 16 bytes.
            std::vector<uint8_t> in(static_cast<size_t>(rng() % (2 * cap + 3)));
            for (auto& b : in) b = static_cast<uint8_t>(rng());
            const int32_t n = static_cast<int32_t>(in.size());
            uint8_t out[64];
            switch (rng() % 9) {
                case 0:
                case 1: {
                    // The model appends everything and then trims from the front to cap, which
                    // matches the returned min(n, cap).
                    ASSERT_EQ(ring_bytes_put(r.rb, in.data(), n), std::min(n, cap));
                    for (uint8_t b : in) model.push_back(b);
                    while (static_cast<int32_t>(model.size()) > cap) model.pop_front();
                    break;
                }
                case 2: {
                    // The model never exceeds cap, so the free space cap - size is never negative;
                    // line_bytes_put stores at most that many bytes.
                    const int32_t fit = std::min<int32_t>(n, cap - static_cast<int32_t>(model.size()));
                    ASSERT_EQ(line_bytes_put(r.rb, in.data(), n), std::max(0, fit));
                    for (int32_t i = 0; i < fit; ++i) model.push_back(in[static_cast<size_t>(i)]);
                    break;
                }
                case 3: {
                    // put_front is all-or-nothing: it returns n only when the whole input fits and
                    // n > 0. An empty input returns 0 even though it fits, and quiet absorbs the
                    // fail log.
                    const bool fits = static_cast<int32_t>(model.size()) + n <= cap;
                    LogCapture quiet;
                    ASSERT_EQ(ring_bytes_put_front(r.rb, in.data(), n), fits && n > 0 ? n : 0);
                    if (fits) model.insert(model.begin(), in.begin(), in.end());
                    break;
                }
                case 4:
                case 5: {
                    // want runs from -1 to cap; the model treats -1 as cap because the ring never
                    // holds more, and a want of 0 reads nothing.
                    int32_t want = static_cast<int32_t>(rng() % (cap + 2)) - 1;  // -1 takes all
                    const int32_t got = std::min<int32_t>(want < 0 ? cap : want, static_cast<int32_t>(model.size()));
                    ASSERT_EQ(ring_bytes_get(r.rb, out, want), want == 0 ? 0 : got);
                    for (int32_t i = 0; i < (want == 0 ? 0 : got); ++i) {
                        ASSERT_EQ(out[i], model.front());
                        model.pop_front();
                    }
                    break;
                }
                case 6: {
                    // want runs from 0 to cap; 0 pops nothing and returns 0.
                    const int32_t want = static_cast<int32_t>(rng() % (cap + 1));
                    const int32_t got = std::min<int32_t>(want, static_cast<int32_t>(model.size()));
                    ASSERT_EQ(ring_bytes_pop(r.rb, want), want < 1 ? 0 : got);
                    if (want >= 1) model.erase(model.begin(), model.begin() + got);
                    break;
                }
                case 7: {
                    // In-place filling as a port read does it.
                    line_bytes_rejust(r.rb, 0, 0);
                    uint8_t* at = nullptr;
                    line_bytes_get_addr(r.rb, &at);
                    const int32_t k = std::min(n, ring_bytes_get_max_size(r.rb));
                    if (k > 0) memcpy(at, in.data(), static_cast<size_t>(k));
                    ASSERT_EQ(line_bytes_rejust(r.rb, 0, static_cast<uint32_t>(k)), k);
                    model.assign(in.begin(), in.begin() + k);
                    break;
                }
                default: {
                    // The pattern is the last two held bytes, so a match must exist. find may
                    // report an earlier equal pair, so the test only bounds the index and checks
                    // the first byte there.
                    if (model.size() >= 2) {
                        const uint8_t pat[2] = {model[model.size() - 2], model.back()};
                        const int32_t idx = ring_bytes_find(r.rb, pat, 2);
                        ASSERT_GE(idx, 0);
                        ASSERT_LE(idx, static_cast<int32_t>(model.size()) - 2);
                        ASSERT_EQ(model[static_cast<size_t>(idx)], pat[0]);
                    }
                    break;
                }
            }
            // These invariants must hold after every operation: 0 <= start <= end <= cap, the
            // bytes equal the model, and the container size equals the model's size.
            ASSERT_LE(r.rb->start, r.rb->end);
            ASSERT_LE(r.rb->end, static_cast<uint32_t>(cap));
            ASSERT_EQ(content(r.rb), std::string(model.begin(), model.end())) << "cap " << cap << " step " << step;
            ASSERT_EQ(r.rb->container.size, static_cast<int32_t>(model.size()));
        }
    }
}

TEST(RingBytes, CreationRefusals) {
    LogCapture log;
    // An allocator that always returns null gives no ring, and each of the two allocation
    // assertions is logged once.
    EXPECT_EQ(ring_bytes_creat(16, [](size_t) -> void* { return nullptr; }, nullptr), nullptr);
    EXPECT_EQ(log.count("assert_str(rb, \"\")"), 1);
    EXPECT_EQ(log.count("assert_str(data, \"\")"), 1);
    EXPECT_EQ(ring_bytes_creat(0, malloc, nullptr), nullptr);
    // A copy of the global hooks with un_lock cleared shows that a partial hook set is refused.
    LibLock partial = g_lib_lock;
    partial.un_lock = nullptr;
    EXPECT_EQ(ring_bytes_creat(8, malloc, &partial), nullptr);
    log.clear();
    EXPECT_EQ(ring_bytes_creat_static(8, nullptr, 100, nullptr), nullptr);
    EXPECT_EQ(log.count("assert_str(addr, \"creatStatic rb null\")"), 1);
    alignas(16) uint8_t buf[8 + sizeof(RingBytes)];
    // The buffer is one byte short of size + sizeof(RingBytes), the smallest amount accepted.
    EXPECT_EQ(ring_bytes_creat_static(8, buf, static_cast<int32_t>(sizeof buf) - 1, nullptr), nullptr);
    EXPECT_EQ(log.count("assert(addr_len >= size + sizeof(struct _RingBytes), return nullptr)"), 1);
    // Null ring operations log and do nothing.
    log.clear();
    // A null ring makes operations return 0 and log the assertion, one line each for put and get.
    EXPECT_EQ(ring_bytes_put(nullptr, "a", 1), 0);
    EXPECT_EQ(ring_bytes_get(nullptr, nullptr, 1), 0);
    EXPECT_EQ(log.count("ring_bytes_put: file:module_lib/base_lib/src/ring_bytes.cpp:"), 1);
    EXPECT_EQ(log.count("assert_str(ring_bytes, \"\")"), 2);
    log.clear();
    Ring r(4);
    // A live ring with null input data also returns 0 and logs its own message.
    EXPECT_EQ(ring_bytes_put(r.rb, nullptr, 3), 0);
    EXPECT_EQ(log.count(") ring_bytes_put: data is null\n"), 1);
}

TEST(RingBytes, CallerBufferKeepsTheRecordAligned) {
    // The 16 spare bytes beyond 7 + sizeof(RingBytes) leave room to align the record: data stays
    // at the start of buf and the record is placed after it.
    alignas(16) uint8_t buf[7 + 16 + sizeof(RingBytes)];
    RingBytes* rb = ring_bytes_creat_static(7, buf, sizeof buf, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rb) % alignof(RingBytes), 0u);
    EXPECT_EQ(rb->data, buf);
    // 9 bytes into capacity 7 keeps the last 7, "cdefghi".
    EXPECT_EQ(ring_bytes_put(rb, "abcdefghi", 9), 7);
    EXPECT_EQ(content(rb), "cdefghi");
    // del_static clears data but leaves the record in the caller's buffer, so rb->data can still
    // be read here.
    ring_bytes_del_static(rb);
    EXPECT_EQ(rb->data, nullptr);
}

// Lock hooks whose lock result is set by allow. creat returns a null handle, and the test asserts
// that the ring is still created with it.
struct RefusingLock {
    static std::mutex* creat() { return nullptr; }
    static void del(std::mutex*) {}
    static bool lock(std::mutex*) { return allow; }
    static bool un_lock(std::mutex*) { return true; }
    static bool allow;
};
bool RefusingLock::allow = true;

TEST(RingBytes, RefusedLockChangesNothing) {
    const LibLock hooks{RefusingLock::creat, RefusingLock::del, RefusingLock::lock, RefusingLock::un_lock};
    Ring r(8, &hooks);
    ASSERT_NE(r.rb, nullptr);
    ring_bytes_put(r.rb, "abc", 3);
    // While lock refuses, each operation returns its failure value (0, or -1 for find), and the
    // later content check shows nothing was changed.
    RefusingLock::allow = false;
    char buf[4];
    EXPECT_EQ(ring_bytes_put(r.rb, "d", 1), 0);
    EXPECT_EQ(ring_bytes_get(r.rb, buf, 1), 0);
    EXPECT_EQ(ring_bytes_find(r.rb, "b", 1), -1);
    EXPECT_EQ(ring_bytes_put_front(r.rb, "z", 1), 0);
    RefusingLock::allow = true;
    EXPECT_EQ(content(r.rb), "abc");
}

// With real lock hooks a producer and a consumer share one ring (TSan checks it).
TEST(RingBytes, LockedRingAcrossThreads) {
    // 64-byte ring with real lock hooks. The producer uses line_bytes_put, which refuses when full
    // instead of overwriting, so it retries and no byte is lost.
    Ring r(64, &g_lib_lock);
    constexpr int k_total = 20000;
    std::thread producer([&] {
        int sent = 0;
        while (sent < k_total) {
            const uint8_t b = static_cast<uint8_t>(sent);
            if (line_bytes_put(r.rb, &b, 1) == 1) ++sent;
        }
    });
    int got = 0;
    bool in_order = true;
    while (got < k_total) {
        uint8_t b;
        if (ring_bytes_get(r.rb, &b, 1) == 1) {
            // The bytes are a counter modulo 256; any loss or reordering makes some byte differ
            // from got's low byte.
            in_order = in_order && b == static_cast<uint8_t>(got);
            ++got;
        }
        (void)ring_bytes_get_size(r.rb);
    }
    producer.join();
    EXPECT_TRUE(in_order);
}

}  // namespace
