/*
 * Tests the string-keyed C hash map (map_base_t and the map_*_ functions) through small helpers
 * that store uint64_t values under the bytes of a std::string. The tests cover the hash function,
 * bucket doubling, in-place overwrite, keys compared as exact bytes, a zero-initialized map that
 * was never used, iteration combined with erase, allocation failure through counting hooks, and a
 * randomized comparison against std::map. Each test starts from a value-initialized map_base_t and
 * ends with map_deinit_, which the tests show resets the buckets and the node count.
 */
#include "base_lib/c_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "support/counting_alloc.h"

namespace {

using tz9test::counting_alloc;
using tz9test::counting_free;
using tz9test::CountingAlloc;

// Gives the key an explicit length, so embedded NULs and the empty string are ordinary keys. The
// view points into s and is only valid while s lives.
CStrView key_of(const std::string& s) { return c_str_view_arr(s.data(), static_cast<int32_t>(s.size())); }

// map_get_ returns an untyped pointer to the value, so the value is read back with memcpy. All
// ones (~0) marks a missing key. The random test stores 32-bit values, so no stored value can be
// mistaken for that marker.
uint64_t get_u64(map_base_t* m, const std::string& key) {
    void* p = map_get_(m, key_of(key));
    uint64_t v = 0;
    if (p) memcpy(&v, p, sizeof v);
    return p ? v : ~0ull;
}

// Copies the 8 bytes of v into the map. The result is map_set_'s success flag, which is false when
// an allocation fails (see the allocation test).
bool set_u64(map_base_t* m, const std::string& key, uint64_t v) { return map_set_(m, key_of(key), &v, sizeof v); }

TEST(CMap, HashReadsBytesAsSigned) {
    struct Row {
        std::string key;
        uint32_t hash;
    };
    // The rows show the hash starts at 5381 and, for each byte, computes h*33 ^ byte with the byte
    // sign-extended. For "a": 5381*33 = 177573, and 177573 ^ 97 = 177604. "\xFF" is -1, so it XORs
    // with 0xFFFFFFFF, giving 4294967295 - 177573 = 4294789722. The empty key returns the seed
    // unchanged.
    for (const Row& r : {Row{"", 5381u}, Row{"a", 177604u}, Row{"\xFF", 4294789722u}, Row{"ab", 177604u * 33 ^ 'b'}}) {
        EXPECT_EQ(map_hash(key_of(r.key)), r.hash) << r.key;
    }
    // 0x80 read as -128 flips the upper bits too.
    EXPECT_EQ(map_hash(key_of("\x80")), (5381u * 33) ^ 0xFFFFFF80u);
}

// Sixteen keys fit in 16 buckets. The seventeenth would make nnodes exceed nbuckets, so the bucket
// array doubles to 32, and every earlier key must still be found after the rehash.
TEST(CMap, BucketsDoubleAtTheSeventeenthKey) {
    map_base_t m{};
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(set_u64(&m, "key" + std::to_string(i), i));
    EXPECT_EQ(m.nbuckets, 16u);
    EXPECT_EQ(m.nnodes, 16u);
    ASSERT_TRUE(set_u64(&m, "key16", 16));
    EXPECT_EQ(m.nbuckets, 32u);
    EXPECT_EQ(m.nnodes, 17u);
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(get_u64(&m, "key" + std::to_string(i)), static_cast<uint64_t>(i));
    // Overwriting an existing key does not count as a new one.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(set_u64(&m, "key3", i));
    EXPECT_EQ(m.nnodes, 17u);
    // After deinit the struct reads like a never-used map: no bucket array and no nodes.
    map_deinit_(&m);
    EXPECT_EQ(m.buckets, nullptr);
    EXPECT_EQ(m.nnodes, 0u);
}

// Rewriting a key with a value no larger than its room keeps the same value pointer. A larger
// value moves it.
TEST(CMap, OverwriteKeepsThePointerAndNeverOverflows) {
    map_base_t m{};
    ASSERT_TRUE(set_u64(&m, "k", 1));
    void* before = map_get_(&m, key_of("k"));
    ASSERT_TRUE(set_u64(&m, "k", 2));
    EXPECT_EQ(map_get_(&m, key_of("k")), before);
    EXPECT_EQ(get_u64(&m, "k"), 2u);
    // The value storage starts on an 8-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(before) % 8, 0u);

    // A smaller value fits in place; a larger one gets room of its own (ASan checks).
    const uint8_t small = 9;
    // One byte fits in the 8 bytes already held, so the pointer stays the same and only the first
    // byte changes.
    ASSERT_TRUE(map_set_(&m, key_of("k"), &small, 1));
    EXPECT_EQ(map_get_(&m, key_of("k")), before);
    EXPECT_EQ(*static_cast<uint8_t*>(before), 9);
    char big[100];
    for (size_t i = 0; i < sizeof big; ++i) big[i] = static_cast<char>(i);
    // 100 bytes exceed the existing room, so the value is moved. The old pointer `before` must not
    // be read after this, and the entry count stays 1.
    ASSERT_TRUE(map_set_(&m, key_of("k"), big, sizeof big));
    EXPECT_EQ(0, memcmp(map_get_(&m, key_of("k")), big, sizeof big));
    EXPECT_EQ(m.nnodes, 1u);
    map_deinit_(&m);
}

// Keys compare by length and bytes. Case matters, and the empty key and a key with an inner NUL
// are separate entries. "a" is a prefix of "a\0b" but finds nothing.
TEST(CMap, KeysAreExactBytes) {
    map_base_t m{};
    const std::string with_nul("a\0b", 3);
    ASSERT_TRUE(set_u64(&m, "Key", 1));
    ASSERT_TRUE(set_u64(&m, "key", 2));
    ASSERT_TRUE(set_u64(&m, "", 3));
    ASSERT_TRUE(set_u64(&m, with_nul, 4));
    EXPECT_EQ(get_u64(&m, "Key"), 1u);
    EXPECT_EQ(get_u64(&m, "key"), 2u);
    EXPECT_EQ(get_u64(&m, ""), 3u);
    EXPECT_EQ(get_u64(&m, with_nul), 4u);
    EXPECT_EQ(get_u64(&m, "a"), ~0ull);
    // A view without a NUL finds the same key as a C string.
    EXPECT_EQ(map_get_(&m, c_str_view_arr("keyboard", 3)), map_get_(&m, c_str_view("key")));
    // Removing a key that is absent (the map is case-sensitive) changes nothing, so four entries
    // remain.
    map_remove_(&m, key_of("KEY"));
    EXPECT_EQ(m.nnodes, 4u);
    map_remove_(&m, key_of("Key"));
    EXPECT_EQ(m.nnodes, 3u);
    EXPECT_EQ(map_get_(&m, key_of("Key")), nullptr);
    map_deinit_(&m);
}

// A value-initialized map has no bucket array. Get, remove, begin, erase and deinit all accept it,
// and begin returns the end iterator, whose second is null.
TEST(CMap, NeverUsedMapFindsNothing) {
    map_base_t m{};
    EXPECT_EQ(map_get_(&m, key_of("x")), nullptr);
    map_remove_(&m, key_of("x"));
    map_iter_t it = map_begin_(&m);
    EXPECT_EQ(it.second, nullptr);
    EXPECT_EQ(map_erase_(&m, it).second, nullptr);
    map_deinit_(&m);
    EXPECT_EQ(m.nbuckets, 0u);
}

// Fifty distinct keys (k0, k7, ... k343) are each visited once while map_erase_ serves as the loop
// step. Each iterator key is a NUL-terminated view of the stored bytes.
TEST(CMap, IteratorGivesNulTerminatedKeysAndErasesEverything) {
    map_base_t m{};
    std::set<std::string> keys;
    for (int i = 0; i < 50; ++i) {
        keys.insert("k" + std::to_string(i * 7));
        set_u64(&m, "k" + std::to_string(i * 7), i);
    }
    std::set<std::string> seen;
    // map_erase_ removes the current entry and returns the next one, so the erased iterator is
    // never reused.
    for (map_iter_t it = map_begin_(&m); it.second; it = map_erase_(&m, it)) {
        ASSERT_TRUE(it.first.is_end0);
        ASSERT_EQ(it.first.c_str[it.first.len], '\0');
        seen.insert(std::string(it.first.c_str, static_cast<size_t>(it.first.len)));
    }
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(m.nnodes, 0u);
    map_iter_t end = map_begin_(&m);
    // Calling map_next_ on the end iterator still yields the end.
    EXPECT_EQ(map_next_(&m, end).second, nullptr);  // the end stays the end
    EXPECT_EQ(map_begin_(&m).second, nullptr);
    map_deinit_(&m);
}

using CMapAllocTest = tz9test::CountingAllocTest;

// The counting hooks are installed before the first set so that every allocation goes through
// them. With fail_after(1) the entry allocation succeeds and the first bucket array fails. The set
// must then report false and release the entry, leaving no live block.
TEST_F(CMapAllocTest, FailedAllocationLeavesTheMapAsItWas) {
    map_base_t m{};
    m.ins_alloc = counting_alloc;
    m.ins_free = counting_free;
    CountingAlloc::fail_after(1);  // the entry succeeds, the first bucket array fails
    EXPECT_FALSE(set_u64(&m, "a", 1));
    EXPECT_EQ(m.nnodes, 0u);
    EXPECT_EQ(CountingAlloc::live_blocks(), 0);

    ASSERT_TRUE(set_u64(&m, "a", 1));
    // fail_after(0) fails the very next allocation, which here is the new entry for "b".
    CountingAlloc::fail_after(0);
    EXPECT_FALSE(set_u64(&m, "b", 2));
    EXPECT_EQ(get_u64(&m, "b"), ~0ull);
    CountingAlloc::fail_after(0);  // no room for a larger value: the old one stays
    const char big[32] = "larger than eight bytes";
    // 32 bytes need new room. When that allocation fails, the old 8-byte value of "a" remains
    // readable.
    EXPECT_FALSE(map_set_(&m, key_of("a"), big, sizeof big));
    EXPECT_EQ(get_u64(&m, "a"), 1u);

    // Together with "a" this makes 16 entries in 16 buckets, the most that fits before a doubling.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(set_u64(&m, "f" + std::to_string(i), i));
    // The bucket array cannot double: the 17th entry still goes in, all stay findable.
    CountingAlloc::fail_after(1);
    // The entry allocation succeeds but the doubled bucket array does not. The set still succeeds,
    // and all 17 entries share the 16 old buckets.
    EXPECT_TRUE(set_u64(&m, "last", 99));
    EXPECT_EQ(m.nbuckets, 16u);
    EXPECT_EQ(m.nnodes, 17u);
    EXPECT_EQ(get_u64(&m, "last"), 99u);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(get_u64(&m, "f" + std::to_string(i)), static_cast<uint64_t>(i));
    map_deinit_(&m);
}

// Random sets, overwrites, removals and erase-while-iterating against std::map.
TEST(CMap, MatchesStdMapUnderRandomOperations) {
    // A fixed seed makes each run repeatable. The alphabet includes NUL, 0x7f, 0x80 and 0xff to
    // exercise sign extension and inner NULs. Keys are 0 to 3 bytes long, so repeated keys and
    // overwrites are frequent.
    std::mt19937 rng(7);
    const char alphabet[] = {'a', 'B', '\0', '\x7f', '\x80', '\xff'};
    auto random_key = [&] {
        std::string k(rng() % 4, 'a');
        for (char& c : k) c = alphabet[rng() % sizeof alphabet];
        return k;
    };
    map_base_t m{};
    std::map<std::string, uint64_t> model;
    for (int step = 0; step < 20000; ++step) {
        const std::string k = random_key();
        const uint64_t v = rng();
        // Of the six choices, two set, one removes, one looks up, one runs an erase pass over odd
        // values (only 1 time in 10), and the rest do a full walk compared with the model.
        switch (rng() % 6) {
            case 0:
            case 1:
                ASSERT_TRUE(set_u64(&m, k, v));
                model[k] = v;
                break;
            case 2:
                map_remove_(&m, key_of(k));
                model.erase(k);
                break;
            case 3: {
                auto hit = model.find(k);
                ASSERT_EQ(get_u64(&m, k), hit == model.end() ? ~0ull : hit->second);
                break;
            }
            case 4:
                if (rng() % 10 == 0) {
                    // Erase the entries whose value is odd while walking.
                    for (map_iter_t it = map_begin_(&m); it.second;) {
                        uint64_t x;
                        memcpy(&x, it.second, sizeof x);
                        // Erasing returns the next entry, so only kept entries are advanced with
                        // map_next_.
                        it = (x & 1) ? map_erase_(&m, it) : map_next_(&m, it);
                    }
                    for (auto it = model.begin(); it != model.end();)
                        it = (it->second & 1) ? model.erase(it) : std::next(it);
                }
                break;
            default: {
                std::map<std::string, uint64_t> walked;
                for (map_iter_t it = map_begin_(&m); it.second; it = map_next_(&m, it)) {
                    uint64_t x;
                    memcpy(&x, it.second, sizeof x);
                    // A false second from emplace would mean the walk visited the same key twice.
                    ASSERT_TRUE(
                        walked.emplace(std::string(it.first.c_str, static_cast<size_t>(it.first.len)), x).second);
                }
                ASSERT_EQ(walked, model);
            }
        }
        ASSERT_EQ(m.nnodes, model.size());
        // No allocation fails in this test, so the buckets double whenever the nodes would
        // outnumber them, and nnodes <= nbuckets holds after every step.
        ASSERT_LE(m.nnodes, m.nbuckets);
    }
    map_deinit_(&m);
}

}  // namespace
