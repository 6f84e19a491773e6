/*
 * Tests ConstLengthList, a doubly linked list of fixed-size elements kept in an array of slots
 * after a 32-byte record, either allocated through a hook or placed in a caller's buffer. Each
 * slot holds an 8-byte in-use flag, a list_head link and the element rounded up to 8 bytes, and
 * iterators point at the element bytes. The tests check the layout and size arithmetic including
 * overflow, the refusal paths and their logged assertion lines, slot reuse, removal by value or
 * position, copying, foreach callbacks, and a randomized comparison against std::list.
 */
#include "base_lib/const_length_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "support/counting_alloc.h"
#include "support/log_capture.h"

namespace {

using tz9test::counting_alloc;
using tz9test::counting_free;
using tz9test::CountingAlloc;
using tz9test::LogCapture;

using ConstLengthListTest = tz9test::CountingAllocTest;

// An iterator is an untyped pointer to the element bytes, so each element is copied out as an
// int32 while walking from begin to end.
std::vector<int32_t> contents(const ConstLengthList* list) {
    std::vector<int32_t> out;
    for (ConstListIter it = const_length_list_begin(list); it != const_length_list_end(list);
         it = const_length_list_next(it)) {
        int32_t v;
        memcpy(&v, it, sizeof v);
        out.push_back(v);
    }
    return out;
}

// Rebuilds the exact log text the list code writes when a check fails: file, source line,
// condition, returned value and two newlines.
std::string assertion(int line, const char* cond, const char* ret) {
    return std::string("file:module_lib/base_lib/src/const_length_list:") + std::to_string(line) + " assert(" + cond +
           ", return " + ret + ")\n\n";
}

TEST_F(ConstLengthListTest, SlotLayoutAndSizes) {
    struct Row {
        uint32_t node_size, room, slot;
    };
    // Element room is the size rounded up to 8 (0 stays 0, 9 gives 16, 17 gives 24), and a slot
    // adds 24 bytes of head. For example, 9 gives 16 + 24 = 40.
    for (const Row& r : {Row{0, 0, 24}, Row{1, 8, 32}, Row{5, 8, 32}, Row{8, 8, 32}, Row{9, 16, 40}, Row{17, 24, 48}}) {
        EXPECT_EQ(const_length_list_get_node_data_size(r.node_size), r.room) << r.node_size;
        EXPECT_EQ(const_length_list_get_node_size(r.node_size), r.slot) << r.node_size;
    }
    // 32 bytes of record plus 3 slots of 32 is 128, and 128 bytes hold exactly 3 slots. 0x7FFFFFFF
    // slots cannot fit an int32, so the size is -1.
    EXPECT_EQ(const_length_list_get_need_size(3, 5), 128);
    EXPECT_EQ(const_length_list_get_max_size(128, 5), 3);
    EXPECT_EQ(const_length_list_get_need_size(0x7FFFFFFF, 5), -1);

    // Record, then slots of flag, link and element bytes.
    ConstLengthList* list = const_length_list_creat(3, 5, counting_alloc);
    ASSERT_NE(list, nullptr);
    auto* base = reinterpret_cast<uint8_t*>(list);
    const uint8_t a[5] = {1, 2, 3, 4, 5}, b[5] = {6, 7, 8, 9, 10};
    ASSERT_EQ(const_length_list_push_back(list, a), e_func_status_ok);
    ASSERT_EQ(const_length_list_push_back(list, b), e_func_status_ok);
    // end is the list header inside the record at offset 16. begin is slot 0's element at 32 + 24.
    EXPECT_EQ(const_length_list_end(list), base + 16);
    EXPECT_EQ(const_length_list_begin(list), base + 32 + 24);
    uint64_t flags[3];
    // The flags sit at the start of each 32-byte slot: two slots are in use (1) and the third is
    // free (0).
    for (int i = 0; i < 3; ++i) memcpy(&flags[i], base + 32 + 32 * i, 8);
    EXPECT_EQ(flags[0], 1u);
    EXPECT_EQ(flags[1], 1u);
    EXPECT_EQ(flags[2], 0u);
    EXPECT_EQ(0, memcmp(base + 32 + 32 + 24, b, 5));
    // Each slot's link sits 8 bytes in, just after its flag.
    EXPECT_EQ(reinterpret_cast<list_head*>(base + 32 + 8), list->header.next);
    EXPECT_EQ(list->cur_length, 2);
    EXPECT_EQ(const_length_list_delete(list, counting_free), e_func_status_ok);
}

TEST_F(ConstLengthListTest, TooSmallBufferIsRefusedWithItsLines) {
    LogCapture log;
    // One slot of a 5-byte element needs 32 + 32 = 64 bytes, so 55 bytes hold none.
    EXPECT_EQ(const_length_list_get_max_size(55, 5), 0);
    alignas(8) uint8_t buffer[56];
    EXPECT_EQ(const_length_list_creat_Static(buffer, 55, 5), nullptr);
    // A null buffer is refused before any sizing.
    EXPECT_EQ(const_length_list_creat_Static(nullptr, 128, 5), nullptr);
    EXPECT_TRUE(log.contains("const_length_list_get_max_size: " +
                             assertion(53, "buffer_size >= const_length_list_get_need_size(1, node_size )", "0")));
    EXPECT_TRUE(log.contains("const_length_list_creat_Static: " + assertion(136, "list->max_length > 0", "nullptr")));
    EXPECT_TRUE(log.contains("const_length_list_creat_Static: " + assertion(132, "buffer", "nullptr")));
}

// Element sizes and slot counts whose sizes do not fit 32 bits are refused at creation:
// rounded sizes are exact, never wrapped to a small slot that an element would overrun.
TEST_F(ConstLengthListTest, SizesThatDoNotFitAreRefused) {
    struct Row {
        uint32_t length, node_size;
        uint64_t room;  // element room: the size rounded up to a multiple of 8
        bool fits;      // a buffer for `length` slots is within int32
    };
    // The rounding is done wider than 32 bits. 0xFFFFFFF9 rounds to 2^32 instead of wrapping to 0.
    // One slot of 0x7FFFFFC8 needs 32 + 0x7FFFFFC8 + 24 = 2^31, one past the int32 maximum, while
    // 0x7FFFFFC0 needs 2^31 - 8 and fits.
    const Row rows[] = {
        {2, 0xFFFFFFF9u, 0x100000000ull, false},
        {1, 0xFFFFFFFFu, 0x100000000ull, false},
        {2, 0xFFFFFFF8u, 0xFFFFFFF8ull, false},
        {2, 0xFFFFFFE8u, 0xFFFFFFE8ull, false},  // room + slot head wraps to 0
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0x100000000ull, false},
        {3, 0x7FFFFFF0u, 0x7FFFFFF0ull, false},
        {1, 0x7FFFFFC8u, 0x7FFFFFC8ull, false},  // needs 2^31 bytes
        {0x7FFFFFFFu, 5, 8, false},
        {1, 0x7FFFFFC0u, 0x7FFFFFC0ull, true},   // needs 2^31 - 8 bytes
        {3, 5, 8, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.length << " x " << r.node_size);
        LogCapture log;
        EXPECT_EQ(const_length_list_get_node_data_size(r.node_size), r.room);
        EXPECT_EQ(const_length_list_get_node_size(r.node_size), r.room + 24);
        if (r.fits) {
            // Not allocated: the buffer would be up to 2 GB.
            EXPECT_EQ(const_length_list_get_need_size(r.length, r.node_size), 32 + r.length * (r.room + 24));
            continue;
        }
        EXPECT_EQ(const_length_list_get_need_size(r.length, r.node_size), -1);
        EXPECT_EQ(const_length_list_creat(r.length, r.node_size, counting_alloc), nullptr);
        EXPECT_TRUE(log.contains("const_length_list_creat: "));
        // A caller's buffer never holds one slot of such an element.
        alignas(8) uint8_t buffer[256] = {};
        // Only element sizes larger than the 256-byte buffer are tried here, and they must give
        // zero slots.
        if (r.node_size > sizeof buffer) {
            EXPECT_EQ(const_length_list_get_max_size(sizeof buffer, r.node_size), 0);
            EXPECT_EQ(const_length_list_creat_Static(buffer, sizeof buffer, r.node_size), nullptr);
            EXPECT_TRUE(log.contains("const_length_list_creat_Static: " +
                                     assertion(136, "list->max_length > 0", "nullptr")));
        }
    }
}

TEST_F(ConstLengthListTest, CallerBufferIsUsedFromAnAlignedStart) {
    alignas(8) uint8_t buffer[8 + 128];
    // buffer + 3 is misaligned, so the list starts at the next 8-byte boundary, buffer + 8. That
    // loses 5 of the 133 bytes, and the remaining 128 bytes hold 3 slots.
    ConstLengthList* list = const_length_list_creat_Static(buffer + 3, 128 + 5, 5);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list), buffer + 8);
    EXPECT_EQ(list->max_length, 3u);  // 5 bytes lost to the alignment
    const uint8_t v[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(const_length_list_push_back(list, v), e_func_status_ok);
    // The static delete frees nothing, and the list in the caller's buffer reads as empty
    // afterwards.
    EXPECT_EQ(const_length_list_delete_static(list), e_func_status_ok);
    EXPECT_TRUE(const_length_list_empty(list));
}

TEST_F(ConstLengthListTest, FailedAllocationGivesNull) {
    LogCapture log;
    // The first creat fails its buffer allocation. The second succeeds, and then the copy's
    // allocation fails.
    CountingAlloc::fail_after(0);
    EXPECT_EQ(const_length_list_creat(3, 4, counting_alloc), nullptr);
    EXPECT_TRUE(log.contains("const_length_list_creat: " + assertion(120, "buffer", "nullptr")));
    ConstLengthList* list = const_length_list_creat(3, 4, counting_alloc);
    CountingAlloc::fail_after(0);
    EXPECT_EQ(const_length_list_get_copy(list, counting_alloc), nullptr);
    EXPECT_TRUE(log.contains("const_length_list_get_copy: " + assertion(175, "buffer", "nullptr")));
    const_length_list_delete(list, counting_free);
}

// A list in a caller's buffer of 3 GiB (the record as creat_Static would build it there)
// needs more than an int32 for a copy: refused before any allocation, not asked of
// the hook as a size of -1 cast to SIZE_MAX.
TEST_F(ConstLengthListTest, CopyOfAListTooLargeToAllocateIsRefused) {
    // Builds on the stack the record creat_Static would make for a 3 GiB buffer, without the
    // buffer itself. A copy would need more than an int32 can hold, so get_copy must refuse
    // without calling the hook at all.
    ConstLengthList record{};
    INIT_LIST_HEAD(&record.header);
    record.node_size = 5;
    record.max_length = static_cast<uint32_t>(const_length_list_get_max_size(0xC0000000u, record.node_size));
    ASSERT_EQ(const_length_list_get_need_size(record.max_length, record.node_size), -1);
    LogCapture log;
    EXPECT_EQ(const_length_list_get_copy(&record, counting_alloc), nullptr);
    EXPECT_EQ(CountingAlloc::total_allocs(), 0);
    EXPECT_TRUE(log.contains("const_length_list_get_copy: "));
}

// A full list refuses the push with disable. After pop_front frees slot 0, push_back takes the
// lowest free slot, slot 0, although that element is last in order.
TEST_F(ConstLengthListTest, FullListRefusesAndReusesTheLowestSlot) {
    ConstLengthList* list = const_length_list_creat(3, sizeof(int32_t), counting_alloc);
    for (int32_t v : {1, 2, 3}) ASSERT_EQ(const_length_list_push_back(list, &v), e_func_status_ok);
    int32_t four = 4;
    EXPECT_EQ(const_length_list_push_back(list, &four), e_func_status_disable);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(const_length_list_pop_front(list), e_func_status_ok);
    ASSERT_EQ(const_length_list_push_back(list, &four), e_func_status_ok);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{2, 3, 4}));
    int32_t back = 0;
    ASSERT_EQ(const_length_list_back(list, &back), e_func_status_ok);
    EXPECT_EQ(back, 4);
    // The back element lives in slot 0, the one the pop freed.
    EXPECT_EQ(list->header.prev, reinterpret_cast<list_head*>(reinterpret_cast<uint8_t*>(list) + 32 + 8));
    const_length_list_delete(list, counting_free);
}

TEST_F(ConstLengthListTest, EmptyListRefusesReadsAndRemovals) {
    ConstLengthList* list = const_length_list_creat(2, sizeof(int32_t), counting_alloc);
    int32_t v = 0;
    // On an empty list every read and removal returns disable, and begin equals end.
    EXPECT_EQ(const_length_list_front(list, &v), e_func_status_disable);
    EXPECT_EQ(const_length_list_back(list, &v), e_func_status_disable);
    EXPECT_EQ(const_length_list_get_front(list, &v), e_func_status_disable);
    EXPECT_EQ(const_length_list_get_back(list, &v), e_func_status_disable);
    EXPECT_EQ(const_length_list_pop_front(list), e_func_status_disable);
    EXPECT_EQ(const_length_list_pop_back(list), e_func_status_disable);
    EXPECT_EQ(const_length_list_pop(list), e_func_status_disable);
    EXPECT_EQ(const_length_list_begin(list), const_length_list_end(list));
    const_length_list_delete(list, counting_free);
}

TEST_F(ConstLengthListTest, FindAndRemoveByValueOrPosition) {
    ConstLengthList* list = const_length_list_creat(4, sizeof(int32_t), counting_alloc);
    for (int32_t v : {1, 2, 1}) const_length_list_push_back(list, &v);
    const int32_t one = 1;
    // find gives the first equal element from the front, and find_next searches onward from the
    // position given. With 1, 2, 1 the second 1 is two steps after the first.
    ConstListIter first = const_length_list_find(list, &one);
    EXPECT_EQ(first, const_length_list_begin(list));
    ConstListIter second = const_length_list_find_next(list, const_length_list_next(first), &one);
    EXPECT_EQ(second, const_length_list_next(const_length_list_next(first)));
    EXPECT_EQ(const_length_list_find_next(list, const_length_list_next(second), &one), nullptr);
    const int32_t nine = 9;
    EXPECT_EQ(const_length_list_find(list, &nine), nullptr);
    // Removing a value that is not in the list returns invalid_argument.
    EXPECT_EQ(const_length_list_remove_cmp(list, &nine), e_func_status_invalid_argument);

    // A separate copy of 1 removes the one nearest the back.
    ASSERT_EQ(const_length_list_remove_cmp(list, &one), e_func_status_ok);
    EXPECT_EQ(list->cur_length, 2);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{1, 2}));
    // An element position removes exactly that element.
    ASSERT_EQ(const_length_list_remove_cmp(list, const_length_list_begin(list)), e_func_status_ok);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{2}));
    EXPECT_EQ(list->cur_length, 1);
    const_length_list_delete(list, counting_free);
}

TEST_F(ConstLengthListTest, MisplacedPositionsAreRefused) {
    LogCapture log;
    ConstLengthList* list = const_length_list_creat(3, sizeof(int32_t), counting_alloc);
    int32_t v = 5;
    // end is the header, not a slot, and &v is a stack address outside the slots, so the position
    // check refuses both.
    EXPECT_EQ(const_length_list_insert_prev(list, const_length_list_end(list), &v), e_func_status_invalid_argument);
    EXPECT_EQ(const_length_list_insert_next(list, &v, &v), e_func_status_invalid_argument);
    EXPECT_TRUE(
        log.contains("const_length_list_insert_prev: " +
                     assertion(487, "const_length_list_is_node(in_list, iter)", "e_func_status_invalid_argument")));
    EXPECT_TRUE(
        log.contains("const_length_list_insert_next: " +
                     assertion(505, "const_length_list_is_node(in_list, iter)", "e_func_status_invalid_argument")));
    EXPECT_EQ(list->cur_length, 0);

    // Slot 1 is a real slot position but free: removal through it changes nothing.
    const_length_list_push_back(list, &v);
    // Slot 1's element address: 32 bytes of record, 32 for slot 0, 24 of head.
    const uint8_t* free_slot = reinterpret_cast<uint8_t*>(list) + 32 + 32 + 24;
    ASSERT_TRUE(const_length_list_is_node(list, free_slot));
    // is_node accepts any slot position, but removal also checks the in-use flag and refuses a
    // free slot, logging from const_length_list_free.
    EXPECT_EQ(const_length_list_remove_cmp(list, free_slot), e_func_status_invalid_argument);
    EXPECT_EQ(const_length_list_erase(free_slot), nullptr);
    EXPECT_EQ(const_length_list_insert_next(list, free_slot, &v), e_func_status_invalid_argument);
    EXPECT_TRUE(log.contains("const_length_list_free: " + assertion(112, "*p == 1", "false")));
    // Erasing at the end erases nothing.
    EXPECT_EQ(const_length_list_erase(const_length_list_end(list)), const_length_list_end(list));
    EXPECT_EQ(list->cur_length, 1);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{5}));
    const_length_list_delete(list, counting_free);
}

TEST_F(ConstLengthListTest, CopyKeepsOrderAndRefusesOtherShapes) {
    ConstLengthList* a = const_length_list_creat(3, sizeof(int32_t), counting_alloc);
    ConstLengthList* b = const_length_list_creat(4, sizeof(int32_t), counting_alloc);
    for (int32_t v : {3, 1, 2}) const_length_list_push_back(a, &v);
    int32_t x = 9;
    const_length_list_push_back(b, &x);
    // The lists differ in slot count (3 against 4), so they are not similar and copying between
    // them is refused, leaving b unchanged.
    EXPECT_FALSE(const_length_list_is_similar(a, b));
    EXPECT_EQ(const_length_list_copy(a, b), e_func_status_invalid_argument);
    EXPECT_EQ(contents(b), (std::vector<int32_t>{9}));

    ConstLengthList* c = const_length_list_get_copy(a, counting_alloc);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(const_length_list_is_similar(a, c));
    EXPECT_EQ(contents(c), (std::vector<int32_t>{3, 1, 2}));
    EXPECT_EQ(c->cur_length, 3);
    const_length_list_pop_front(c);
    // The first argument is the source: a's content is replaced by c's, 1 and 2. Copying a list
    // onto itself succeeds and changes nothing.
    EXPECT_EQ(const_length_list_copy(c, a), e_func_status_ok);
    EXPECT_EQ(contents(a), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(const_length_list_copy(a, a), e_func_status_ok);
    EXPECT_EQ(contents(a), (std::vector<int32_t>{1, 2}));
    for (ConstLengthList* l : {a, b, c}) const_length_list_delete(l, counting_free);
}

std::vector<int32_t> g_seen;
// Records each visited value, or -1 for the null call that ends a foreach. It removes even values
// through the element's own position, which the walk must survive.
void record_and_remove(ConstLengthList* list, void* data) {
    if (!data) {
        g_seen.push_back(-1);
        return;
    }
    int32_t v;
    memcpy(&v, data, sizeof v);
    g_seen.push_back(v);
    if (v % 2 == 0) const_length_list_remove_cmp(list, data);
}

TEST_F(ConstLengthListTest, ForeachEndsWithNullAndAllowsRemovingTheGivenElement) {
    ConstLengthList* list = const_length_list_creat(6, sizeof(int32_t), counting_alloc);
    g_seen.clear();
    // An empty list gets only the closing null call.
    const_length_list_foreach_front(list, record_and_remove);
    EXPECT_EQ(g_seen, (std::vector<int32_t>{-1}));
    for (int32_t v : {1, 2, 3, 4, 5, 6}) const_length_list_push_back(list, &v);
    g_seen.clear();
    const_length_list_foreach_back(list, record_and_remove);
    // The backward walk still visits 6 down to 1 even though the even values are removed during
    // their own visits.
    EXPECT_EQ(g_seen, (std::vector<int32_t>{6, 5, 4, 3, 2, 1, -1}));
    EXPECT_EQ(contents(list), (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(list->cur_length, 3);
    const_length_list_delete(list, counting_free);
}

// Random adds, removals and erase-while-iterating against std::list; the count,
// the order in both directions and the free-slot count must match after every step.
TEST_F(ConstLengthListTest, MatchesStdListUnderRandomOperations) {
    std::mt19937 rng(2024);
    // Small capacities such as 1 and 2 make the full-list path frequent, and values cycle through
    // 0 to 6.
    for (uint32_t cap : {1u, 2u, 5u, 16u}) {
        ConstLengthList* list = const_length_list_creat(cap, sizeof(int32_t), counting_alloc);
        std::list<int32_t> model;
        int32_t next_value = 0;
        for (int step = 0; step < 3000; ++step) {
            const int32_t v = next_value++ % 7;  // repeats, so value searches matter
            // Picks a random index k and returns the model iterator and the list position reached
            // by k steps. It is only called when the model is not empty, since k is taken modulo
            // its size.
            auto pick = [&]() -> std::pair<std::list<int32_t>::iterator, ConstListIter> {
                const long k = static_cast<long>(rng() % model.size());
                ConstListIter it = const_length_list_begin(list);
                for (long i = 0; i < k; ++i) it = const_length_list_next(it);
                return {std::next(model.begin(), k), it};
            };
            const int op = static_cast<int>(rng() % 9);
            // full is taken before the operation. On a full list every add must return disable and
            // the model stays as it was.
            const bool full = model.size() == cap;
            if (op <= 2) {
                E_KqFuncStatus st;
                // With an empty model there is no position to pick, so inserts fall back to
                // push_back.
                if (op == 0 || model.empty()) {
                    st = const_length_list_push_back(list, &v);
                    if (!full) model.push_back(v);
                } else {
                    auto [m, it] = pick();
                    if (op == 1) {
                        st = const_length_list_insert_prev(list, it, &v);
                        if (!full) model.insert(m, v);
                    } else {
                        st = const_length_list_insert_next(list, it, &v);
                        if (!full) model.insert(std::next(m), v);
                    }
                }
                ASSERT_EQ(st, full ? e_func_status_disable : e_func_status_ok);
            } else if (model.empty()) {
                ASSERT_EQ(const_length_list_pop_back(list), e_func_status_disable);
            } else if (op == 3) {
                auto [m, it] = pick();
                // erase returns the position after the removed element, or end when it was last.
                ConstListIter after = const_length_list_erase(it);
                m = model.erase(m);
                if (m == model.end()) {
                    ASSERT_EQ(after, const_length_list_end(list));
                } else {
                    ASSERT_EQ(0, memcmp(after, &*m, sizeof(int32_t)));
                }
            } else if (op == 4) {
                int32_t out = -1;
                if (rng() % 2) {
                    ASSERT_EQ(const_length_list_get_front(list, &out), e_func_status_ok);
                    ASSERT_EQ(out, model.front());
                    model.pop_front();
                } else {
                    ASSERT_EQ(const_length_list_get_back(list, &out), e_func_status_ok);
                    ASSERT_EQ(out, model.back());
                    model.pop_back();
                }
            } else if (op == 5) {
                const E_KqFuncStatus st = const_length_list_remove_cmp(list, &v);
                // Removing by a copy of the value takes the occurrence nearest the back, so the
                // model is searched in reverse. std::next(hit).base() turns the reverse iterator
                // into the forward iterator for the same element.
                auto hit = std::find(model.rbegin(), model.rend(), v);
                if (hit == model.rend()) {
                    ASSERT_EQ(st, e_func_status_invalid_argument);
                } else {
                    ASSERT_EQ(st, e_func_status_ok);
                    model.erase(std::next(hit).base());
                }
            } else if (op == 6) {
                // Erase every element equal to v while iterating.
                for (ConstListIter it = const_length_list_begin(list); it != const_length_list_end(list);) {
                    it = memcmp(it, &v, sizeof v) == 0 ? const_length_list_erase(it) : const_length_list_next(it);
                }
                model.remove(v);
            } else if (op == 7) {
                ASSERT_EQ(const_length_list_pop_front(list), e_func_status_ok);
                model.pop_front();
            } else if (rng() % 20 == 0) {
                const_length_list_cls(list);
                model.clear();
            }
            ASSERT_EQ(contents(list), std::vector<int32_t>(model.begin(), model.end()));
            ASSERT_EQ(list->cur_length, static_cast<int32_t>(model.size()));
            std::vector<int32_t> backward;
            // Walks the prev links from the header. An element's bytes sit 16 bytes after its
            // link, which is at slot offset 8 with the element at 24.
            for (list_head* p = list->header.prev; p != &list->header; p = p->prev) {
                int32_t x;
                memcpy(&x, reinterpret_cast<uint8_t*>(p) + 16, sizeof x);
                backward.push_back(x);
            }
            ASSERT_EQ(backward, std::vector<int32_t>(model.rbegin(), model.rend()));
            uint32_t used = 0;
            // Counts the slots flagged 1. This must equal the element count, so every freed slot
            // has had its flag cleared.
            for (uint32_t i = 0; i < cap; ++i) {
                uint64_t flag;
                memcpy(&flag, reinterpret_cast<uint8_t*>(list) + 32 + 32 * i, 8);
                used += flag == 1;
            }
            ASSERT_EQ(used, model.size());
        }
        const_length_list_delete(list, counting_free);
    }
}

}  // namespace
