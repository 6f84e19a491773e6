/*
 * Keeps a doubly linked list of fixed-size elements whose nodes come from a mem pool, each node a
 * list_head followed by the element's bytes. Iterators hold the list and a pointer to element
 * data; the end position is the address just past the header sentinel, which no element can have,
 * so stepping off either end of the ring lands on it. Elements are copied in and out by node_size,
 * the pool's container tracks the fill level, and the pool grows on demand only after
 * auto-expansion is enabled.
 */
#include "base_lib/c_list.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "base_lib/base_abort.h"
#include "kq_log.h"

namespace {

constexpr int32_t k_max_node = 32767;  // the pool's object size is 16-bit signed
// The end position is therefore the pool's address inside the record, distinct from every node's
// data.
static_assert(offsetof(CList, pool) == sizeof(list_head), "the end position is just past the sentinel");

// This is also what iter_at gives for the sentinel itself, so c_list_next from the last element
// and c_list_begin on an empty list both yield it.
uint8_t* end_position(const CList* in_list) {
    return reinterpret_cast<uint8_t*>(const_cast<list_head*>(&in_list->header)) + sizeof(list_head);
}

list_head* node_of(const void* data) {
    return reinterpret_cast<list_head*>(static_cast<uint8_t*>(const_cast<void*>(data)) - sizeof(list_head));
}

CListIter iter_at(const CList* in_list, list_head* node) {
    return CListIter{in_list, reinterpret_cast<uint8_t*>(node) + sizeof(list_head)};
}

CListIter no_match(const CList* in_list) { return CListIter{in_list, nullptr}; }

int32_t level(const CList* in_list) { return in_list->pool.container.size; }

}  // namespace

// A node from the pool, growing it when allowed; `func` names the caller in the lines.
static list_head* c_list_malloc(CList* in_list, const char* func) {
    void* p = mem_pool_alloc(&in_list->pool);
    if (p || !in_list->auto_expend) return static_cast<list_head*>(p);
    const int32_t capacity = in_list->pool.object_count;
    // Growth is about 1.5 times plus 3: capacity 10 becomes 18, capacity 0 becomes 3; the 64-bit
    // result is clamped to the int32 range.
    const int64_t grown = (int64_t{capacity} * 3 + 6) / 2;
    const int32_t want = grown > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(grown);
    // A resize that adds no room fails the allocation and is logged under the caller's name.
    if (mem_pool_resize(&in_list->pool, want) <= capacity) {
        kq_log_out("(%lld) %s: mem_pool_expand fail\n", static_cast<long long>(get_cur_time_ms_stamp()), func);
        return nullptr;
    }
    p = mem_pool_alloc(&in_list->pool);
    if (!p) kq_log_out("(%lld) %s: c_list_malloc fail\n", static_cast<long long>(get_cur_time_ms_stamp()), func);
    return static_cast<list_head*>(p);
}

static void c_list_free(CList* in_list, list_head* node) { mem_pool_free(&in_list->pool, node); }

// The node of a position, or null for the end position.
static list_head* c_list_get_node(const CList* in_list, const void* data) {
    return data == end_position(in_list) ? nullptr : node_of(data);
}

CList* c_list_creat(uint32_t length, uint32_t element_size, FuncAlloc alloc) {
    KQ_ASSERT_RETURN(alloc, nullptr);
    // Each node carries a list_head in front of the element, and the two must fit the pool's
    // 16-bit object size.
    KQ_ASSERT_RETURN(element_size <= k_max_node - sizeof(list_head), nullptr);
    KQ_ASSERT_RETURN(length <= 0x7FFFFFFF, nullptr);
    void* block = alloc(sizeof(CList));
    KQ_ASSERT_RETURN(block, nullptr);
    // Placement new constructs the record in the caller's block; c_list_delete runs the destructor
    // before freeing it.
    auto* in_list = new (block) CList();
    INIT_LIST_HEAD(&in_list->header);
    mem_pool_init(&in_list->pool, static_cast<int16_t>(element_size + sizeof(list_head)), static_cast<int>(length),
                  alloc);
    in_list->node_size = element_size;
    // A full pool fails inserts until c_list_set_auto_expend enables growth.
    in_list->auto_expend = false;
    return in_list;
}

void c_list_set_free_func(CList* in_list, FuncFree func_free) {
    KQ_ASSERT_RETURN_VOID(in_list);
    mem_pool_set_free_func(&in_list->pool, func_free);
}

bool c_list_set_auto_expend(CList* in_list, bool enable) {
    KQ_ASSERT_RETURN(in_list, false);
    // Enabling needs a pool free function; without one the request is refused and the setting is
    // unchanged.
    if (enable && !in_list->pool.ins_alloc.free_func) return false;
    in_list->auto_expend = enable;
    return true;
}

int32_t c_list_resize(CList* in_list, int32_t new_capacity) {
    KQ_ASSERT_RETURN(in_list, 0);
    return mem_pool_resize(&in_list->pool, new_capacity);
}

bool c_list_clear_cache(CList* in_list) {
    KQ_ASSERT_RETURN(in_list, false);
    const int32_t used = level(in_list);
    // 10 elements give (130 + 5) / 10 = 13; an empty list gives 0.
    int64_t target = (int64_t{used} * 13 + 5) / 10;  // 1.3 times, rounded
    // When the margin would exceed the current capacity only the used count is kept: capacity 12
    // with 10 used shrinks to 10.
    if (target > in_list->pool.object_count) target = used;
    // The resize result is not checked; the call returns true either way.
    mem_pool_resize(&in_list->pool, static_cast<int32_t>(target));
    return true;
}

T_Container* c_list_get_container(CList* in_list) {
    KQ_ASSERT_RETURN(in_list, nullptr);
    return &in_list->pool.container;
}

E_KqFuncStatus c_list_enable_container(CList* in_list) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    kq_container_event_enable(&in_list->pool.container);
    return e_func_status_ok;
}

bool c_list_empty(const CList* in_list) {
    KQ_ASSERT_RETURN(in_list, true);
    return list_empty(&in_list->header);
}

CListIter c_list_begin(const CList* in_list) {
    KQ_ASSERT_RETURN(in_list, (CListIter{nullptr, nullptr}));
    return iter_at(in_list, in_list->header.next);
}

CListIter c_list_tail(const CList* in_list) {
    KQ_ASSERT_RETURN(in_list, (CListIter{nullptr, nullptr}));
    return iter_at(in_list, in_list->header.prev);
}

// A null list or null data counts as the end, so no_match results end loops at once.
bool c_list_end(CListIter iter) { return !iter.data || !iter.ins || iter.data == end_position(iter.ins); }

CListIter c_list_next(CListIter iter) {
    if (c_list_end(iter)) return iter;
    // From the last element this reaches the header, which iter_at turns into the end position; at
    // the end, next and prev return the iterator unchanged.
    return iter_at(iter.ins, node_of(iter.data)->next);
}

CListIter c_list_prev(CListIter iter) {
    if (c_list_end(iter)) return iter;
    return iter_at(iter.ins, node_of(iter.data)->prev);
}

// Links a copy of data next to the iterator's element (or the sentinel at the end).
static E_KqFuncStatus insert_at(CList* in_list, CListIter iter, const void* data, bool before, const char* func) {
    KQ_ASSERT_RETURN(in_list && data, e_func_status_invalid_argument);
    KQ_ASSERT_RETURN(iter.ins == in_list && iter.data, e_func_status_invalid_argument);
    list_head* at = c_list_get_node(in_list, iter.data);
    // A stale position (its element erased) is no place to link to.
    KQ_ASSERT_RETURN(!at || mem_pool_is_in_use(&in_list->pool, at), e_func_status_invalid_argument);
    // At the end position the sentinel is the anchor: before it is the back of the list, after it
    // the front, which is how push_back and push_front work.
    if (!at) at = &in_list->header;
    list_head* node = c_list_malloc(in_list, func);
    // The pool was full and could not grow.
    if (!node) return e_func_status_disable;
    // Exactly node_size bytes are copied, so data must hold a whole element.
    memcpy(reinterpret_cast<uint8_t*>(node) + sizeof(list_head), data, in_list->node_size);
    if (before) {
        list_add_tail(node, at);
    } else {
        list_add(node, at);
    }
    return e_func_status_ok;
}

E_KqFuncStatus c_list_insert_prev(CList* in_list, CListIter iter, const void* data) {
    return insert_at(in_list, iter, data, true, __func__);
}

E_KqFuncStatus c_list_insert_next(CList* in_list, CListIter iter, const void* data) {
    return insert_at(in_list, iter, data, false, __func__);
}

E_KqFuncStatus c_list_push_back(CList* in_list, const void* data) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    return insert_at(in_list, CListIter{in_list, end_position(in_list)}, data, true, __func__);
}

E_KqFuncStatus c_list_push_front(CList* in_list, const void* data) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    return insert_at(in_list, CListIter{in_list, end_position(in_list)}, data, false, __func__);
}

CListIter c_list_erase(CListIter iter) {
    if (c_list_end(iter)) return iter;
    auto* in_list = const_cast<CList*>(iter.ins);
    list_head* node = node_of(iter.data);
    // Erasing twice through one position would give its node back twice.
    KQ_ASSERT_RETURN(mem_pool_is_in_use(&in_list->pool, node), no_match(in_list));
    // Read before the node goes back to the pool; the result is the following element, or the end
    // position after the last one.
    list_head* next = node->next;
    list_del(node);
    c_list_free(in_list, node);
    return iter_at(in_list, next);
}

CListIter c_list_update(CListIter iter, const void* data) {
    KQ_ASSERT_RETURN(!c_list_end(iter) && data, iter);
    // Overwrites the element in place; the iterator stays valid.
    memcpy(iter.data, data, iter.ins->node_size);
    return iter;
}

CListIter c_list_find_cb(const CList* in_list, const void* key, FuncCListIterCmp cmp) {
    KQ_ASSERT_RETURN(in_list && key && cmp, no_match(in_list));
    for (CListIter it = c_list_begin(in_list); !c_list_end(it); it = c_list_next(it)) {
        // cmp receives the key first and the element second; the first match from the front wins.
        if (cmp(key, it.data)) return it;
    }
    return no_match(in_list);
}

CListIter c_list_find(const CList* in_list, const void* key) {
    KQ_ASSERT_RETURN(in_list && key, no_match(in_list));
    for (CListIter it = c_list_begin(in_list); !c_list_end(it); it = c_list_next(it)) {
        // Compares the whole element bytewise, so the key must be a full element, padding bytes
        // included.
        if (memcmp(it.data, key, in_list->node_size) == 0) return it;
    }
    return no_match(in_list);
}

E_KqFuncStatus c_list_front(const CList* in_list, void* data) {
    KQ_ASSERT_RETURN(in_list && data, e_func_status_invalid_argument);
    if (c_list_empty(in_list)) return e_func_status_disable;
    memcpy(data, c_list_begin(in_list).data, in_list->node_size);
    return e_func_status_ok;
}

E_KqFuncStatus c_list_get_front(CList* in_list, void* data) {
    const E_KqFuncStatus st = c_list_front(in_list, data);
    // Copied before the erase, so data holds the removed element.
    if (st == e_func_status_ok) c_list_erase(c_list_begin(in_list));
    return st;
}

E_KqFuncStatus c_list_pop_front(CList* in_list) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    if (c_list_empty(in_list)) return e_func_status_disable;
    c_list_erase(c_list_begin(in_list));
    return e_func_status_ok;
}

E_KqFuncStatus c_list_pop_back(CList* in_list) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    if (c_list_empty(in_list)) return e_func_status_disable;
    c_list_erase(c_list_tail(in_list));
    return e_func_status_ok;
}

E_KqFuncStatus c_list_pop(CList* in_list) { return c_list_pop_front(in_list); }

E_KqFuncStatus c_list_remove_cmp(CList* in_list, const void* key) {
    const CListIter hit = c_list_find(in_list, key);
    // No match, or a null list, gives invalid_argument; only the first equal element is removed.
    if (!hit.data) return e_func_status_invalid_argument;
    c_list_erase(hit);
    return e_func_status_ok;
}

E_KqFuncStatus c_list_cls(CList* in_list) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    // Each node goes back to the pool; the pool's capacity is kept.
    for (CListIter it = c_list_begin(in_list); !c_list_end(it);) it = c_list_erase(it);
    return e_func_status_ok;
}

E_KqFuncStatus c_list_delete(CList* in_list, FuncFree func_free) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    if (func_free && in_list->pool.ins_alloc.free_func) {
        // A given free function must be the one the pool holds, or the process aborts.
        BASE_LIB_ABORT_UNLESS(func_free == in_list->pool.ins_alloc.free_func);
    }
    if (!func_free) func_free = in_list->pool.ins_alloc.free_func;
    // With no free function anywhere nothing is released and the list stays usable.
    if (!func_free) return e_func_status_invalid_argument;
    // Nodes go back to the pool, the pool's storage is released, the record is destroyed, and only
    // then is its block freed.
    c_list_cls(in_list);
    mem_pool_deinit(&in_list->pool, func_free);
    in_list->~CList();
    func_free(in_list);
    return e_func_status_ok;
}

const CListIterFunc* c_list_get_iter_func() {
    // Entries follow the field order of CListIterFunc.
    static const CListIterFunc table = {c_list_begin,  c_list_tail, c_list_find, c_list_find_cb, c_list_end,
                                        c_list_update, c_list_next, c_list_prev, c_list_erase};
    return &table;
}
