// Pooled list: a doubly linked list of fixed-size elements, each copied into a node
// taken from the list's own object pool, so inserting and erasing allocate nothing
// once the pool is filled. An exhausted pool can grow by about half again when
// auto-expansion is on (which needs a free hook). Elements are reached through
// iterators that carry their list. Single-threaded: no lock.
#pragma once

#include <cstdint>

#include "base_lib/linux_list.h"
#include "base_lib/mem_pool.h"
#include "kq_alloc.h"
#include "public.h"

typedef struct mCList {
    list_head header;    // sentinel of the element list
    MemPool pool;        // one pool object per node; directly follows header
    uint32_t node_size;  // element size in bytes
    bool auto_expend;
} CList;

// A node: the link, then the element's node_size bytes.
typedef struct mCListNode {
    list_head node;
} mCListNode;

// data null or at the list's end position (just past the sentinel) means "end".
typedef struct CListIter {
    const CList* ins;
    void* data;
} CListIter;

typedef bool (*FuncCListIterCmp)(const void* key, const void* data);

typedef struct CListIterFunc {
    CListIter (*begin)(const CList* in_list);
    CListIter (*tail)(const CList* in_list);
    CListIter (*find)(const CList* in_list, const void* key);
    CListIter (*find_cb)(const CList* in_list, const void* key, FuncCListIterCmp cmp);
    bool (*is_end)(CListIter iter);
    CListIter (*update)(CListIter iter, const void* data);
    CListIter (*next)(CListIter iter);
    CListIter (*prev)(CListIter iter);
    CListIter (*erase)(CListIter iter);
} CListIterFunc;

// Null when the record cannot be allocated or a node would exceed 32767 bytes.
CList* c_list_creat(uint32_t length, uint32_t element_size, FuncAlloc alloc);
void c_list_set_free_func(CList* in_list, FuncFree func_free);
// Turning growth on needs a free hook: false without one.
bool c_list_set_auto_expend(CList* in_list, bool enable);
int32_t c_list_resize(CList* in_list, int32_t new_capacity);
// Shrinks the pool to about 1.3 times the elements held.
bool c_list_clear_cache(CList* in_list);
T_Container* c_list_get_container(CList* in_list);
// Turns the pool's fill-level events on, so others can wait for non-empty, empty or
// full; the pool then keeps its capacity.
E_KqFuncStatus c_list_enable_container(CList* in_list);
bool c_list_empty(const CList* in_list);

CListIter c_list_begin(const CList* in_list);
CListIter c_list_tail(const CList* in_list);
// The end position stays where it is; past either end is the end position.
CListIter c_list_next(CListIter iter);
CListIter c_list_prev(CListIter iter);
bool c_list_end(CListIter iter);

// Before / after the iterator's element; at the end position these append / prepend.
// e_func_status_disable when no node can be had.
E_KqFuncStatus c_list_insert_prev(CList* in_list, CListIter iter, const void* data);
E_KqFuncStatus c_list_insert_next(CList* in_list, CListIter iter, const void* data);
E_KqFuncStatus c_list_push_back(CList* in_list, const void* data);
E_KqFuncStatus c_list_push_front(CList* in_list, const void* data);
// Returns the position after the erased element; an end or stale iterator is refused.
CListIter c_list_erase(CListIter iter);
CListIter c_list_update(CListIter iter, const void* data);
// Null data when nothing matches.
CListIter c_list_find(const CList* in_list, const void* key);
CListIter c_list_find_cb(const CList* in_list, const void* key, FuncCListIterCmp cmp);

// e_func_status_disable on an empty list.
E_KqFuncStatus c_list_front(const CList* in_list, void* data);
E_KqFuncStatus c_list_get_front(CList* in_list, void* data);
E_KqFuncStatus c_list_pop_front(CList* in_list);
E_KqFuncStatus c_list_pop_back(CList* in_list);
E_KqFuncStatus c_list_pop(CList* in_list);
// e_func_status_invalid_argument when no element equals the key.
E_KqFuncStatus c_list_remove_cmp(CList* in_list, const void* key);
E_KqFuncStatus c_list_cls(CList* in_list);
// Null func_free means the pool's hook (-1 when it has none); a different one than
// the pool's stops the process.
E_KqFuncStatus c_list_delete(CList* in_list, FuncFree func_free);
const CListIterFunc* c_list_get_iter_func();
