// Fixed-capacity list: a doubly linked list of fixed-size elements whose record and
// every element slot live in one buffer (from an allocation hook or the caller), so
// nothing is allocated after creation. Elements are copies of the caller's bytes and
// never move, so an iterator stays valid until its element is removed.
// Single-threaded: no lock.
//
// Buffer layout: the 32-byte record, then max_length slots. A slot is an in-use flag
// (uint64: 1 in use, 0 free), the element's list link, then the element bytes rounded
// up to a multiple of 8.
#pragma once

#include <cstdint>

#include "base_lib/linux_list.h"
#include "kq_alloc.h"
#include "public.h"

typedef struct mConstLengthList {
    list_head header;  // elements in list order, next towards the back
    uint32_t max_length;
    volatile int32_t cur_length;
    uint32_t node_size;
} ConstLengthList;

// The element node inside a slot; the element bytes follow the link.
typedef struct mConstLengthListNode {
    list_head node;
} ConstLengthListNode;

// Pointer to an element's bytes inside its slot; the end position is the address of
// the record's max_length field.
typedef const void* ConstListIter;

typedef void (*FuncConstLengthListForeachCallback)(ConstLengthList* list, void* data);

// Sizes. The element room and slot size are exact (64 bits): a room can reach 2^32.
uint64_t const_length_list_get_node_data_size(uint32_t node_size);
uint64_t const_length_list_get_node_size(uint32_t node_size);
// -1 when the size does not fit in 32 signed bits.
int32_t const_length_list_get_need_size(uint32_t length, uint32_t node_size);
int32_t const_length_list_get_max_size(uint32_t buffer_size, uint32_t node_size);

// Life.
ConstLengthList* const_length_list_creat(uint32_t length, uint32_t node_size, FuncAlloc alloc);
// Built at the first 8-byte aligned address of the buffer, with as many slots as fit.
ConstLengthList* const_length_list_creat_Static(uint8_t* buffer, uint32_t buffer_size, uint32_t node_size);
E_KqFuncStatus const_length_list_delete(ConstLengthList* in_list, FuncFree free);
E_KqFuncStatus const_length_list_delete_static(ConstLengthList* in_list);
E_KqFuncStatus const_length_list_cls(ConstLengthList* in_list);

// Copies.
bool const_length_list_is_similar(const ConstLengthList* a, const ConstLengthList* b);
// Null, with nothing allocated, for a list whose buffer size does not fit an int32 (one
// built in a caller's buffer of over 2 GiB).
ConstLengthList* const_length_list_get_copy(const ConstLengthList* in_list, FuncAlloc alloc);
E_KqFuncStatus const_length_list_copy(const ConstLengthList* in_list, ConstLengthList* out_list);

// Adding: e_func_status_disable when every slot is in use.
E_KqFuncStatus const_length_list_push_back(ConstLengthList* in_list, const void* data);
E_KqFuncStatus const_length_list_insert_prev(ConstLengthList* in_list, ConstListIter iter, const void* in_data);
E_KqFuncStatus const_length_list_insert_next(ConstLengthList* in_list, ConstListIter iter, const void* in_data);

// Reading and removing: e_func_status_disable on an empty list.
E_KqFuncStatus const_length_list_front(const ConstLengthList* in_list, void* data);
E_KqFuncStatus const_length_list_back(const ConstLengthList* in_list, void* data);
E_KqFuncStatus const_length_list_get_front(ConstLengthList* in_list, void* data);
E_KqFuncStatus const_length_list_get_back(ConstLengthList* in_list, void* data);
E_KqFuncStatus const_length_list_pop_front(ConstLengthList* in_list);
E_KqFuncStatus const_length_list_pop_back(ConstLengthList* in_list);
E_KqFuncStatus const_length_list_pop(ConstLengthList* in_list);
bool const_length_list_empty(const ConstLengthList* in_list);
// Removes the element at data when data is an element position of this list, else
// the element nearest the back whose bytes equal data's; -1 when none matches.
E_KqFuncStatus const_length_list_remove_cmp(ConstLengthList* in_list, const void* data);

// Walking.
ConstListIter const_length_list_begin(const ConstLengthList* in_list);
ConstListIter const_length_list_end(const ConstLengthList* in_list);
ConstListIter const_length_list_next(ConstListIter iter);
ConstListIter const_length_list_find(const ConstLengthList* in_list, const void* data);
ConstListIter const_length_list_find_next(const ConstLengthList* in_list, ConstListIter iter, const void* data);
// Removes the element and returns the following position. The list's count is kept
// right. Refused (null) for a free slot; the end position is returned unchanged.
ConstListIter const_length_list_erase(ConstListIter iter);
// cb(list, element) for each element, then cb(list, NULL); cb may remove the element
// it was given (and no other).
E_KqFuncStatus const_length_list_foreach_front(ConstLengthList* in_list, FuncConstLengthListForeachCallback cb);
E_KqFuncStatus const_length_list_foreach_back(ConstLengthList* in_list, FuncConstLengthListForeachCallback cb);
bool const_length_list_is_node(const ConstLengthList* in_list, const void* data);
