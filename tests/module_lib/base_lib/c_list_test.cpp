/*
 * Checks the pooled doubly linked list on its own terms and against std::list. Lists get a fixed
 * node count and the counting allocator from the test support, and int_list also sets the free
 * hook that growth and hook-less deletes need. Helpers walk forward from begin or backward from
 * tail until c_list_end, copying each element out as raw bytes of the configured size. The tests
 * cover growth, pops on an empty list, finds and updates, cache shrinking, stale and end
 * positions, creation limits and the iterator function table. A seeded random run is compared step
 * by step with std::list, and a death test covers deleting with the wrong free hook.
 */
#include "base_lib/c_list.h"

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
using CListTest = tz9test::CountingAllocTest;

// Copies the value out instead of casting it.data, so the read does not depend on how the stored
// bytes are aligned.
int32_t value_at(CListIter it) {
    int32_t v;
    memcpy(&v, it.data, sizeof v);
    return v;
}

std::vector<int32_t> contents(const CList* list) {
    std::vector<int32_t> out;
    for (CListIter it = c_list_begin(list); !c_list_end(it); it = c_list_next(it)) out.push_back(value_at(it));
    return out;
}

// Walks from the tail with prev. Comparing it with the forward walk checks that the back links
// agree with the forward ones.
std::vector<int32_t> contents_backward(const CList* list) {
    std::vector<int32_t> out;
    for (CListIter it = c_list_tail(list); !c_list_end(it); it = c_list_prev(it)) out.push_back(value_at(it));
    return out;
}

// The list gets a pool of `length` int32 nodes plus the free hook. With the hook set, auto-expand
// can be turned on and c_list_delete accepts a null hook.
CList* int_list(uint32_t length) {
    CList* list = c_list_creat(length, sizeof(int32_t), counting_alloc);
    c_list_set_free_func(list, counting_free);
    return list;
}

// With one element, begin and tail are the same node, and both next and prev reach the end. The
// end position is the address just past the list_head at the start of the list object.
TEST_F(CListTest, OneElementIsFirstAndLast) {
    CList* list = int_list(4);
    EXPECT_TRUE(c_list_empty(list));
    EXPECT_TRUE(c_list_end(c_list_begin(list)));
    EXPECT_TRUE(c_list_end(c_list_tail(list)));
    const int32_t v = 42;
    ASSERT_EQ(c_list_push_back(list, &v), e_func_status_ok);
    CListIter first = c_list_begin(list);
    EXPECT_EQ(first.data, c_list_tail(list).data);
    EXPECT_EQ(value_at(first), 42);
    EXPECT_TRUE(c_list_end(c_list_next(first)));
    EXPECT_TRUE(c_list_end(c_list_prev(first)));
    // The end position lies just past the sentinel.
    EXPECT_EQ(c_list_next(first).data, reinterpret_cast<uint8_t*>(list) + sizeof(list_head));
    EXPECT_EQ(c_list_get_container(list)->size, 1);
    EXPECT_EQ(c_list_delete(list, nullptr), e_func_status_ok);
}

// The third push into a two-node pool returns disable. Auto-expand is refused until a free hook
// exists. The pool then grows by (3 × old + 6) / 2, which gives 6 here.
TEST_F(CListTest, ExhaustedPoolGrowsOnlyWhenAllowed) {
    CList* list = c_list_creat(2, sizeof(int32_t), counting_alloc);
    const int32_t v[3] = {1, 2, 3};
    ASSERT_EQ(c_list_push_back(list, &v[0]), e_func_status_ok);
    ASSERT_EQ(c_list_push_back(list, &v[1]), e_func_status_ok);
    EXPECT_EQ(c_list_push_back(list, &v[2]), e_func_status_disable);
    EXPECT_FALSE(c_list_set_auto_expend(list, true));  // no free hook yet
    EXPECT_EQ(c_list_push_back(list, &v[2]), e_func_status_disable);
    c_list_set_free_func(list, counting_free);
    EXPECT_TRUE(c_list_set_auto_expend(list, true));
    ASSERT_EQ(c_list_push_back(list, &v[2]), e_func_status_ok);
    EXPECT_EQ(c_list_get_container(list)->max_size, 6);  // (2 * 3 + 6) / 2
    EXPECT_EQ(contents(list), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(c_list_delete(list, counting_free), e_func_status_ok);
}

// The same formula explains the sequence: 16 → (48+6)/2 = 27 → 43 → 67 → 103. When growth fails,
// the list's contents are left as they were.
TEST_F(CListTest, GrowthSequenceAndItsFailureLine) {
    tz9test::LogCapture log;
    CList* list = int_list(16);
    c_list_set_auto_expend(list, true);
    std::vector<int32_t> capacities;
    for (int32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(c_list_push_back(list, &i), e_func_status_ok);
        const int32_t cap = c_list_get_container(list)->max_size;
        if (capacities.empty() || capacities.back() != cap) capacities.push_back(cap);
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{16, 27, 43, 67, 103}));
    c_list_cls(list);
    c_list_resize(list, 1);
    // With events on the pool keeps its capacity, so growth fails with a line.
    int32_t x = 5;
    ASSERT_EQ(c_list_push_back(list, &x), e_func_status_ok);
    ASSERT_EQ(c_list_enable_container(list), e_func_status_ok);
    EXPECT_EQ(c_list_push_front(list, &x), e_func_status_disable);
    EXPECT_TRUE(log.contains(": mem_pool_expand fail\n"));
    EXPECT_EQ(contents(list), (std::vector<int32_t>{5}));
    c_list_delete(list, nullptr);
}

// All five removal and read calls return disable on an empty list. get_front removes what it
// returns, while front only copies it.
TEST_F(CListTest, FrontGetFrontAndPops) {
    CList* list = int_list(4);
    int32_t out = 0;
    EXPECT_EQ(c_list_front(list, &out), e_func_status_disable);
    EXPECT_EQ(c_list_get_front(list, &out), e_func_status_disable);
    EXPECT_EQ(c_list_pop_front(list), e_func_status_disable);
    EXPECT_EQ(c_list_pop_back(list), e_func_status_disable);
    EXPECT_EQ(c_list_pop(list), e_func_status_disable);
    const int32_t a = 10, b = 20, c = 30;
    c_list_push_back(list, &b);
    c_list_push_front(list, &a);
    c_list_push_back(list, &c);
    ASSERT_EQ(c_list_get_front(list, &out), e_func_status_ok);
    EXPECT_EQ(out, 10);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{20, 30}));
    ASSERT_EQ(c_list_front(list, &out), e_func_status_ok);
    EXPECT_EQ(out, 20);
    EXPECT_EQ(c_list_pop_back(list), e_func_status_ok);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{20}));
    c_list_delete(list, nullptr);
}

// Predicate for c_list_find_cb: an element matches when it is twice the key, so key 3 finds 6.
bool twice(const void* key, const void* data) {
    int32_t k, d;
    memcpy(&k, key, sizeof k);
    memcpy(&d, data, sizeof d);
    return d == 2 * k;
}

// remove_cmp removes only the first match and returns invalid_argument when nothing matches.
// update overwrites in place, turning 6 into 9. Afterwards the only 4 left is the tail.
TEST_F(CListTest, FindRemoveAndUpdate) {
    CList* list = int_list(4);
    for (int32_t v : {1, 4, 6, 4}) c_list_push_back(list, &v);
    const int32_t missing = 9, four = 4, three = 3;
    EXPECT_EQ(c_list_find(list, &missing).data, nullptr);
    EXPECT_EQ(c_list_remove_cmp(list, &missing), e_func_status_invalid_argument);
    CListIter hit = c_list_find_cb(list, &three, twice);
    ASSERT_NE(hit.data, nullptr);
    EXPECT_EQ(value_at(hit), 6);
    EXPECT_EQ(c_list_find_cb(list, &missing, twice).data, nullptr);
    c_list_update(hit, &missing);
    EXPECT_EQ(c_list_remove_cmp(list, &four), e_func_status_ok);  // the first 4
    EXPECT_EQ(contents(list), (std::vector<int32_t>{1, 9, 4}));
    EXPECT_EQ(c_list_find(list, &four).data, c_list_tail(list).data);
    c_list_delete(list, nullptr);
}

// After clear_cache, 10 used of 100 leaves a capacity of 13, 9 of 10 leaves 9, an empty list
// leaves 0 and a full 5 of 5 stays at 5. The elements themselves survive every case.
TEST_F(CListTest, ClearCacheKeepsAboutOnePointThreeTimesTheElements) {
    struct Row {
        int32_t used, capacity, after;
    };
    for (const Row& r : {Row{10, 100, 13}, Row{9, 10, 9}, Row{0, 50, 0}, Row{5, 5, 5}}) {
        CList* list = int_list(static_cast<uint32_t>(r.capacity));
        for (int32_t i = 0; i < r.used; ++i) c_list_push_back(list, &i);
        EXPECT_TRUE(c_list_clear_cache(list));
        EXPECT_EQ(c_list_get_container(list)->max_size, r.after) << r.used << "/" << r.capacity;
        EXPECT_EQ(static_cast<int32_t>(contents(list).size()), r.used);
        c_list_delete(list, nullptr);
    }
}

// erase returns the position after the removed node. A position that has already been erased can
// neither be erased nor have anything inserted after it. Erasing the end position returns it
// unchanged.
TEST_F(CListTest, StaleAndEndPositionsAreRefused) {
    CList* list = int_list(4);
    const int32_t a = 1, b = 2;
    c_list_push_back(list, &a);
    c_list_push_back(list, &b);
    CListIter first = c_list_begin(list);
    CListIter after = c_list_erase(first);
    EXPECT_EQ(value_at(after), 2);
    // The erased position again: its node is idle, so nothing happens.
    EXPECT_EQ(c_list_erase(first).data, nullptr);
    EXPECT_EQ(c_list_insert_next(list, first, &a), e_func_status_invalid_argument);
    EXPECT_EQ(c_list_get_container(list)->size, 1);
    CListIter end = c_list_next(after);
    EXPECT_TRUE(c_list_end(end));
    EXPECT_EQ(c_list_erase(end).data, end.data);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{2}));
    // Inserting at the end position appends (before) or prepends (after).
    c_list_insert_prev(list, end, &a);
    c_list_insert_next(list, end, &a);
    EXPECT_EQ(contents(list), (std::vector<int32_t>{1, 2, 1}));
    c_list_delete(list, nullptr);
}

// An element size of 32767 minus sizeof(list_head) is the largest accepted; one byte more gives
// null. fail_after(0) makes the first allocation fail. A null-hook delete without a free hook
// returns invalid_argument and leaves the list in place, so the later delete can still free it.
TEST_F(CListTest, CreationLimits) {
    EXPECT_EQ(c_list_creat(1, 32767 - sizeof(list_head) + 1, counting_alloc), nullptr);
    CountingAlloc::fail_after(0);
    EXPECT_EQ(c_list_creat(1, 8, counting_alloc), nullptr);
    CList* list = c_list_creat(1, 32767 - sizeof(list_head), counting_alloc);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(c_list_delete(list, nullptr), e_func_status_invalid_argument);  // no hook anywhere
    EXPECT_EQ(c_list_delete(list, counting_free), e_func_status_ok);
}

// Each table entry behaves like the matching free function; update and find_cb are the very same
// functions.
TEST_F(CListTest, IteratorTableHoldsTheListFunctions) {
    const CListIterFunc* f = c_list_get_iter_func();
    ASSERT_NE(f, nullptr);
    CList* list = int_list(3);
    for (int32_t v : {7, 8}) c_list_push_back(list, &v);
    CListIter it = f->begin(list);
    EXPECT_EQ(value_at(it), 7);
    it = f->next(it);
    EXPECT_EQ(it.data, f->tail(list).data);
    EXPECT_EQ(f->prev(it).data, f->begin(list).data);
    const int32_t eight = 8;
    EXPECT_EQ(f->find(list, &eight).data, it.data);
    it = f->erase(it);
    EXPECT_TRUE(f->is_end(it));
    EXPECT_EQ(f->update, c_list_update);
    EXPECT_EQ(f->find_cb, c_list_find_cb);
    c_list_delete(list, nullptr);
}

// Random inserts anywhere, erases, erase-while-iterating, updates, pops and cache
// clears against std::list; the pool's level must equal the element count.
TEST_F(CListTest, MatchesStdListUnderRandomOperations) {
    // The fixed seed makes a failing step repeat on every run.
    std::mt19937 rng(4711);
    // One pass keeps the capacity at 3, so an insert into a full pool must return disable and the
    // model stays unchanged. The other pass grows.
    for (bool grow : {false, true}) {
        CList* list = int_list(3);
        c_list_set_auto_expend(list, grow);
        std::list<int32_t> model;
        int32_t next_value = 0;
        for (int step = 0; step < 4000; ++step) {
            const int32_t v = next_value++ % 11;
            const int32_t capacity = c_list_get_container(list)->max_size;
            const bool room = static_cast<int32_t>(model.size()) < capacity || grow;
            auto pick = [&]() -> std::pair<std::list<int32_t>::iterator, CListIter> {
                // k runs from 0 to size, and k equal to size selects the end position, which then
                // gets the end-position rules.
                const long k = static_cast<long>(rng() % (model.size() + 1));  // may be the end
                CListIter it = c_list_begin(list);
                for (long i = 0; i < k; ++i) it = c_list_next(it);
                return {std::next(model.begin(), k), it};
            };
            // The eight-way choice: 0–1 insert, 2 erase, 3 erase every v while iterating, 4
            // update, 5 pop back, 6 get front, and 7 an occasional cache clear.
            switch (rng() % 8) {
                case 0:
                case 1: {
                    auto [m, it] = pick();
                    const bool before = rng() % 2;
                    const E_KqFuncStatus st =
                        before ? c_list_insert_prev(list, it, &v) : c_list_insert_next(list, it, &v);
                    ASSERT_EQ(st, room ? e_func_status_ok : e_func_status_disable);
                    if (room) {
                        // At the end position, insert_prev appends and insert_next prepends, and
                        // the model does the same.
                        if (m == model.end()) {
                            before ? model.push_back(v) : model.push_front(v);
                        } else {
                            model.insert(before ? m : std::next(m), v);
                        }
                    }
                    break;
                }
                case 2: {
                    auto [m, it] = pick();
                    // Erasing the end position is allowed and changes nothing, so only a real
                    // element is removed from the model.
                    CListIter after = c_list_erase(it);
                    if (m != model.end()) {
                        m = model.erase(m);
                        ASSERT_EQ(c_list_end(after), m == model.end());
                        if (m != model.end()) {
                            ASSERT_EQ(value_at(after), *m);
                        }
                    }
                    break;
                }
                case 3:
                    for (CListIter it = c_list_begin(list); !c_list_end(it);) {
                        // Taking the position erase returns lets the walk go on without calling
                        // next on a node that was just freed.
                        it = value_at(it) == v ? c_list_erase(it) : c_list_next(it);
                    }
                    model.remove(v);
                    break;
                case 4: {
                    auto [m, it] = pick();
                    if (m != model.end()) {
                        c_list_update(it, &v);
                        *m = v;
                    }
                    break;
                }
                case 5: {
                    const E_KqFuncStatus st = c_list_pop_back(list);
                    ASSERT_EQ(st, model.empty() ? e_func_status_disable : e_func_status_ok);
                    if (!model.empty()) model.pop_back();
                    break;
                }
                case 6: {
                    int32_t out = -1;
                    const E_KqFuncStatus st = c_list_get_front(list, &out);
                    ASSERT_EQ(st, model.empty() ? e_func_status_disable : e_func_status_ok);
                    if (!model.empty()) {
                        ASSERT_EQ(out, model.front());
                        model.pop_front();
                    }
                    break;
                }
                default:
                    // clear_cache runs on about one default step in ten, and it must never change
                    // the contents.
                    if (rng() % 10 == 0) c_list_clear_cache(list);
            }
            ASSERT_EQ(contents(list), std::vector<int32_t>(model.begin(), model.end()));
            ASSERT_EQ(contents_backward(list), std::vector<int32_t>(model.rbegin(), model.rend()));
            // The container's element count must match the model after every step, which checks
            // that pool bookkeeping follows each insert and erase.
            ASSERT_EQ(c_list_get_container(list)->size, static_cast<int32_t>(model.size()));
            ASSERT_EQ(c_list_empty(list), model.empty());
        }
        c_list_delete(list, counting_free);
    }
}

// Deleting with a free hook other than the one that was set fails an assertion and aborts. The
// expected text names the failed comparison, and the threadsafe style re-runs the binary for the
// death check.
TEST(CListDeathTest, DeletingWithAnotherFreeHookAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CList* list = c_list_creat(2, 4, counting_alloc);
            c_list_set_free_func(list, counting_free);
            c_list_delete(list, tz9test::counting_free_other);
        },
        "Assertion failed: func_free == in_list->pool.ins_alloc.free_func, file module_lib/base_lib/src/c_list.cpp");
}

}  // namespace
