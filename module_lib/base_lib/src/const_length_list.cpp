/*
 * A doubly linked list of fixed-size elements kept inside one buffer, with no allocation per
 * element. A 32-byte list record is followed by max_length slots, each an 8-byte in-use flag, a
 * list_head link and the element bytes rounded up to 8. Inserts take the lowest free slot and link
 * it into the ring that starts at the record's header, so ring order and slot order can differ.
 * Iterators are element data addresses; the link lies 16 bytes before one and the flag 8 bytes
 * before that. The buffer comes from an allocator (creat, delete) or from the caller
 * (creat_Static, delete_static).
 */
#include "base_lib/const_length_list.h"

#include <cstring>

#include "kq_log.h"

// Assertion lines of this module name a fixed file text and line, whatever the source.
#define CLL_FILE "module_lib/base_lib/src/const_length_list"

namespace {

constexpr uint32_t k_record_size = 32;
constexpr uint32_t k_slot_head = 24;  // in-use flag + element link
constexpr uint32_t k_flag_size = 8;
// The distance from a link to its element bytes, and from an iterator back to its link.
constexpr uint32_t k_link_size = sizeof(list_head);
static_assert(sizeof(ConstLengthList) == k_record_size, "record layout");
static_assert(sizeof(list_head) == 16, "link layout");

uint8_t* slots(const ConstLengthList* list) {
    return reinterpret_cast<uint8_t*>(const_cast<ConstLengthList*>(list)) + k_record_size;
}

list_head* header(const ConstLengthList* list) { return const_cast<list_head*>(&list->header); }

// The in-use flag sits just before the link: 1 for an element, 0 for a free slot.
uint64_t* slot_flag(list_head* node) {
    return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(node) - k_flag_size);
}

uint8_t* node_data(list_head* node) { return reinterpret_cast<uint8_t*>(node) + k_link_size; }

void set_length(ConstLengthList* list, int32_t n) { list->cur_length = n; }

// The shape is set before clearing because const_length_list_cls sizes its memset from max_length
// and node_size.
void init_list(ConstLengthList* list, uint32_t max_length, uint32_t node_size) {
    list->max_length = max_length;
    list->node_size = node_size;
    const_length_list_cls(list);
}

}  // namespace

static list_head* const_length_list_get_node(ConstListIter iter) {
    return reinterpret_cast<list_head*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(iter)) - k_link_size);
}

// Takes the lowest free slot; null when every slot is in use.
static list_head* const_length_list_malloc(ConstLengthList* in_list) {
    // Slot stride: node_size 12 gives 24 + 16 = 40 bytes.
    const uint64_t slot = const_length_list_get_node_size(in_list->node_size);
    uint8_t* p = slots(in_list);
    for (uint32_t i = 0; i < in_list->max_length; ++i, p += slot) {
        auto* flag = reinterpret_cast<uint64_t*>(p);
        if (*flag == 0) {
            *flag = 1;
            return reinterpret_cast<list_head*>(p + k_flag_size);
        }
    }
    return nullptr;
}

// Releases an in-use slot; a free one is left as it is and refused.
static bool const_length_list_free(list_head* node) {
    uint64_t* p = slot_flag(node);
    KQ_ASSERT_RETURN_AT(CLL_FILE, 112, *p == 1, false);
    *p = 0;
    return true;
}

// Unlinks an element whose slot is in use; the count drops by one.
static bool unlink_element(ConstLengthList* list, list_head* node) {
    // The slot is freed first, so a slot that is already free is refused before list_del touches
    // its links.
    if (!const_length_list_free(node)) return false;
    list_del(node);
    set_length(list, list->cur_length - 1);
    return true;
}

// The element nearest the back whose bytes equal data's, else null.
static list_head* const_length_list_get_node_by_cmp(const ConstLengthList* in_list, const void* data) {
    list_head* head = header(in_list);
    for (list_head* p = head->prev; p != head; p = p->prev) {
        if (memcmp(node_data(p), data, in_list->node_size) == 0) return p;
    }
    return nullptr;
}

// In 64 bits: the room of an element size near 2^32 is 2^32, which 32 bits would wrap
// to a slot too small for the element. Size 0 keeps a room of 0.
uint64_t const_length_list_get_node_data_size(uint32_t node_size) {
    // Rounds up to a multiple of 8: 1 and 8 give 8, 9 gives 16.
    return node_size == 0 ? 0 : ((uint64_t{node_size} - 1) & ~uint64_t{7}) + 8;
}

uint64_t const_length_list_get_node_size(uint32_t node_size) {
    return k_slot_head + const_length_list_get_node_data_size(node_size);
}

// Bytes for the record plus length slots, or -1 past INT32_MAX: length 10 and node_size 12 give 32
// + 10 × 40 = 432.
int32_t const_length_list_get_need_size(uint32_t length, uint32_t node_size) {
    constexpr uint64_t k_max_need = 0x7FFFFFFF;
    const uint64_t slot = const_length_list_get_node_size(node_size);
    // Compared before multiplying, which could wrap even in 64 bits.
    if (length != 0 && slot > (k_max_need - k_record_size) / length) return -1;
    return static_cast<int32_t>(k_record_size + uint64_t{length} * slot);
}

// Whole slots that fit after the record, or 0 when not even one does: 500 bytes with node_size 12
// give (500 − 32) / 40 = 11.
int32_t const_length_list_get_max_size(uint32_t buffer_size, uint32_t node_size) {
    const int32_t one = const_length_list_get_need_size(1, node_size);
    if (one < 0 || buffer_size < static_cast<uint32_t>(one)) {
        kq_assert_return_out(__func__, CLL_FILE, 53, "buffer_size >= const_length_list_get_need_size(1, node_size )",
                             "0");
        return 0;
    }
    const uint64_t fit = (buffer_size - k_record_size) / const_length_list_get_node_size(node_size);
    return fit > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(fit);
}

// True only for the exact data address of one of the max_length slots, in use or free; an address
// inside an element or past the last slot gives false.
bool const_length_list_is_node(const ConstLengthList* in_list, const void* data) {
    KQ_ASSERT_RETURN_AT(CLL_FILE, 73, data, false);
    KQ_ASSERT_RETURN(in_list, false);
    const uintptr_t first = reinterpret_cast<uintptr_t>(slots(in_list)) + k_slot_head;
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    const uintptr_t slot = const_length_list_get_node_size(in_list->node_size);
    if (at < first) return false;
    const uintptr_t offset = at - first;
    // With a 40-byte slot, an offset of 80 is slot 2, while 84 falls inside a slot and gives
    // false.
    return offset % slot == 0 && offset / slot < in_list->max_length;
}

ConstLengthList* const_length_list_creat(uint32_t length, uint32_t node_size, FuncAlloc alloc) {
    const int32_t need = const_length_list_get_need_size(length, node_size);
    // need is -1 when the size overflows, so that case is refused here too.
    KQ_ASSERT_RETURN(need > 0 && alloc, nullptr);
    auto* buffer = static_cast<ConstLengthList*>(alloc(static_cast<size_t>(need)));
    KQ_ASSERT_RETURN_AT(CLL_FILE, 120, buffer, nullptr);
    init_list(buffer, length, node_size);
    return buffer;
}

ConstLengthList* const_length_list_creat_Static(uint8_t* buffer, uint32_t buffer_size, uint32_t node_size) {
    KQ_ASSERT_RETURN_AT(CLL_FILE, 132, buffer, nullptr);
    // The record and the slots hold pointers and 64-bit flags: start on 8 bytes.
    const uint32_t skip = static_cast<uint32_t>((8 - reinterpret_cast<uintptr_t>(buffer) % 8) % 8);
    const uint32_t usable = buffer_size > skip ? buffer_size - skip : 0;
    // Checked before anything is written: the buffer may be shorter than the record.
    const int32_t max_length = const_length_list_get_max_size(usable, node_size);
    if (max_length <= 0) {
        kq_assert_return_out(__func__, CLL_FILE, 136, "list->max_length > 0", "nullptr");
        return nullptr;
    }
    auto* list = reinterpret_cast<ConstLengthList*>(buffer + skip);
    init_list(list, static_cast<uint32_t>(max_length), node_size);
    return list;
}

// The list is emptied, then the whole buffer, record and slots together, goes to free.
E_KqFuncStatus const_length_list_delete(ConstLengthList* in_list, FuncFree free) {
    KQ_ASSERT_RETURN_AT(CLL_FILE, 145, in_list, e_func_status_invalid_argument);
    KQ_ASSERT_RETURN(free, e_func_status_invalid_argument);
    const_length_list_cls(in_list);
    free(in_list);
    return e_func_status_ok;
}

// The caller's buffer is not released; the list is only emptied in place.
E_KqFuncStatus const_length_list_delete_static(ConstLengthList* in_list) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    return const_length_list_cls(in_list);
}

// Zeroed slots are all free with null links, which const_length_list_erase uses to tell a free
// slot from an element.
E_KqFuncStatus const_length_list_cls(ConstLengthList* in_list) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    set_length(in_list, 0);
    INIT_LIST_HEAD(&in_list->header);
    memset(slots(in_list), 0, size_t{in_list->max_length} * const_length_list_get_node_size(in_list->node_size));
    return e_func_status_ok;
}

// Same capacity and element size, the shape that const_length_list_copy requires.
bool const_length_list_is_similar(const ConstLengthList* a, const ConstLengthList* b) {
    KQ_ASSERT_RETURN(a && b, false);
    return a->max_length == b->max_length && a->node_size == b->node_size;
}

// Appends copies of src's elements, in order, to dst (which has room for them all).
static void append_all(const ConstLengthList* src, ConstLengthList* dst) {
    const list_head* head = header(src);
    for (list_head* p = head->next; p != head; p = p->next) const_length_list_push_back(dst, node_data(p));
}

// Only elements are copied, in list order, so the copy may hold them in other slots than the
// source.
ConstLengthList* const_length_list_get_copy(const ConstLengthList* in_list, FuncAlloc alloc) {
    KQ_ASSERT_RETURN(in_list && alloc, nullptr);
    // A list in a caller's buffer of over 2 GiB has no copy: its size fits no int32.
    const int32_t need = const_length_list_get_need_size(in_list->max_length, in_list->node_size);
    KQ_ASSERT_RETURN(need > 0, nullptr);
    auto* buffer = static_cast<ConstLengthList*>(alloc(static_cast<size_t>(need)));
    KQ_ASSERT_RETURN_AT(CLL_FILE, 175, buffer, nullptr);
    init_list(buffer, in_list->max_length, in_list->node_size);
    append_all(in_list, buffer);
    return buffer;
}

E_KqFuncStatus const_length_list_copy(const ConstLengthList* in_list, ConstLengthList* out_list) {
    const ConstLengthList* list = in_list;
    ConstLengthList* ret_list = out_list;
    KQ_ASSERT_RETURN(list && ret_list, e_func_status_invalid_argument);
    KQ_ASSERT_RETURN_AT(CLL_FILE, 194, list->max_length == ret_list->max_length, e_func_status_invalid_argument);
    KQ_ASSERT_RETURN_AT(CLL_FILE, 195, list->node_size == ret_list->node_size, e_func_status_invalid_argument);
    if (list == ret_list) return e_func_status_ok;  // clearing first would lose the source
    const_length_list_cls(ret_list);
    append_all(list, ret_list);
    return e_func_status_ok;
}

// Copies data into a free slot and links it between prev and next.
static E_KqFuncStatus add_between(ConstLengthList* in_list, const void* data, bool before, list_head* at) {
    KQ_ASSERT_RETURN(data, e_func_status_invalid_argument);
    list_head* node = const_length_list_malloc(in_list);
    if (!node) return e_func_status_disable;
    memcpy(node_data(node), data, in_list->node_size);
    if (before) {
        list_add_tail(node, at);
    } else {
        list_add(node, at);
    }
    set_length(in_list, in_list->cur_length + 1);
    return e_func_status_ok;
}

E_KqFuncStatus const_length_list_push_back(ConstLengthList* in_list, const void* data) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    return add_between(in_list, data, true, &in_list->header);
}

// An insert position must be an element in use: a free slot has no place in the ring.
static bool is_element(ConstListIter iter) { return *slot_flag(const_length_list_get_node(iter)) == 1; }

E_KqFuncStatus const_length_list_insert_prev(ConstLengthList* in_list, ConstListIter iter, const void* in_data) {
    KQ_ASSERT_RETURN(in_list && iter, e_func_status_invalid_argument);
    KQ_ASSERT_RETURN_AT(CLL_FILE, 487, const_length_list_is_node(in_list, iter), e_func_status_invalid_argument);
    // A free slot at a valid address passes const_length_list_is_node, so the flag is checked as
    // well.
    KQ_ASSERT_RETURN(is_element(iter), e_func_status_invalid_argument);
    return add_between(in_list, in_data, true, const_length_list_get_node(iter));
}

E_KqFuncStatus const_length_list_insert_next(ConstLengthList* in_list, ConstListIter iter, const void* in_data) {
    KQ_ASSERT_RETURN(in_list && iter, e_func_status_invalid_argument);
    KQ_ASSERT_RETURN_AT(CLL_FILE, 505, const_length_list_is_node(in_list, iter), e_func_status_invalid_argument);
    KQ_ASSERT_RETURN(is_element(iter), e_func_status_invalid_argument);
    return add_between(in_list, in_data, false, const_length_list_get_node(iter));
}

static E_KqFuncStatus copy_out(const ConstLengthList* in_list, const list_head* node, void* data) {
    KQ_ASSERT_RETURN(data, e_func_status_invalid_argument);
    memcpy(data, node_data(const_cast<list_head*>(node)), in_list->node_size);
    return e_func_status_ok;
}

// Copies the first element out and leaves it linked; an empty list gives e_func_status_disable.
E_KqFuncStatus const_length_list_front(const ConstLengthList* in_list, void* data) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    if (const_length_list_empty(in_list)) return e_func_status_disable;
    return copy_out(in_list, in_list->header.next, data);
}

E_KqFuncStatus const_length_list_back(const ConstLengthList* in_list, void* data) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    if (const_length_list_empty(in_list)) return e_func_status_disable;
    return copy_out(in_list, in_list->header.prev, data);
}

static E_KqFuncStatus take(ConstLengthList* in_list, list_head* node, void* data) {
    if (data) {
        const E_KqFuncStatus st = copy_out(in_list, node, data);
        if (st != e_func_status_ok) return st;
    }
    return unlink_element(in_list, node) ? e_func_status_ok : e_func_status_invalid_argument;
}

// Copies, then unlinks; data must not be null here, while pop_front discards the element.
E_KqFuncStatus const_length_list_get_front(ConstLengthList* in_list, void* data) {
    KQ_ASSERT_RETURN(in_list && data, e_func_status_invalid_argument);
    if (const_length_list_empty(in_list)) return e_func_status_disable;
    return take(in_list, in_list->header.next, data);
}

E_KqFuncStatus const_length_list_get_back(ConstLengthList* in_list, void* data) {
    KQ_ASSERT_RETURN(in_list && data, e_func_status_invalid_argument);
    if (const_length_list_empty(in_list)) return e_func_status_disable;
    return take(in_list, in_list->header.prev, data);
}

E_KqFuncStatus const_length_list_pop_front(ConstLengthList* in_list) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    if (const_length_list_empty(in_list)) return e_func_status_disable;
    return take(in_list, in_list->header.next, nullptr);
}

E_KqFuncStatus const_length_list_pop_back(ConstLengthList* in_list) {
    KQ_ASSERT_RETURN(in_list, e_func_status_invalid_argument);
    if (const_length_list_empty(in_list)) return e_func_status_disable;
    return take(in_list, in_list->header.prev, nullptr);
}

// The same as const_length_list_pop_front.
E_KqFuncStatus const_length_list_pop(ConstLengthList* in_list) { return const_length_list_pop_front(in_list); }

bool const_length_list_empty(const ConstLengthList* in_list) {
    // A null list counts as empty.
    KQ_ASSERT_RETURN(in_list, true);
    return list_empty(&in_list->header);
}

// data is either the address of an element in this list, which removes that very slot, or a value
// whose bytes are matched from the back. Either way one element at most is removed.
E_KqFuncStatus const_length_list_remove_cmp(ConstLengthList* in_list, const void* data) {
    KQ_ASSERT_RETURN(in_list && data, e_func_status_invalid_argument);
    list_head* node = const_length_list_is_node(in_list, data) ? const_length_list_get_node(data)
                                                               : const_length_list_get_node_by_cmp(in_list, data);
    if (!node) return e_func_status_invalid_argument;
    return unlink_element(in_list, node) ? e_func_status_ok : e_func_status_invalid_argument;
}

ConstListIter const_length_list_begin(const ConstLengthList* in_list) {
    KQ_ASSERT_RETURN(in_list, nullptr);
    // On an empty list header.next is the header itself, so this equals the end position and loops
    // stop at once.
    return node_data(in_list->header.next);
}

ConstListIter const_length_list_end(const ConstLengthList* in_list) {
    KQ_ASSERT_RETURN(in_list, nullptr);
    // Walks stop when const_length_list_next, stepping from the last element onto the header,
    // returns this address.
    return &in_list->max_length;
}

ConstListIter const_length_list_next(ConstListIter iter) {
    KQ_ASSERT_RETURN(iter, nullptr);
    return node_data(const_length_list_get_node(iter)->next);
}

// Compares node_size bytes from iter onward, iter included. The result is null when nothing up to
// the end matches or iter is null.
ConstListIter const_length_list_find_next(const ConstLengthList* in_list, ConstListIter iter, const void* data) {
    KQ_ASSERT_RETURN(in_list && data, nullptr);
    const ConstListIter end = const_length_list_end(in_list);
    for (; iter && iter != end; iter = const_length_list_next(iter)) {
        if (memcmp(iter, data, in_list->node_size) == 0) return iter;
    }
    return nullptr;
}

ConstListIter const_length_list_find(const ConstLengthList* in_list, const void* data) {
    KQ_ASSERT_RETURN(in_list, nullptr);
    return const_length_list_find_next(in_list, const_length_list_begin(in_list), data);
}

// The list record that a linked element belongs to: the record lies before all of its
// slots in the one buffer, so it is the lowest address on the element's ring.
static ConstLengthList* owner_of(list_head* node) {
    list_head* lowest = node;
    // Walks the whole ring, so finding the owner costs time in proportion to the list's length.
    for (list_head* p = node->next; p != node; p = p->next) {
        if (reinterpret_cast<uintptr_t>(p) < reinterpret_cast<uintptr_t>(lowest)) lowest = p;
    }
    return reinterpret_cast<ConstLengthList*>(lowest);
}

ConstListIter const_length_list_erase(ConstListIter iter) {
    KQ_ASSERT_RETURN(iter, nullptr);
    list_head* node = const_length_list_get_node(iter);
    // A free slot is not on any ring (its links are null): refuse it through the
    // slot check, which logs.
    if (!node->next) {
        const_length_list_free(node);
        return nullptr;
    }
    ConstLengthList* list = owner_of(node);
    if (&list->header == node) return iter;  // the end position: nothing to erase
    // Taken before unlinking: the result is the following element's position, or the end position
    // after the last element.
    list_head* next = node->next;
    if (!unlink_element(list, node)) return nullptr;
    return node_data(next);
}

// Walks one way; the following element is fetched before cb runs.
static E_KqFuncStatus foreach_dir(ConstLengthList* in_list, FuncConstLengthListForeachCallback cb, bool forward) {
    list_head* head = &in_list->header;
    for (list_head* p = forward ? head->next : head->prev; p != head;) {
        // Because the link is fetched early, cb may unlink the element it is given without cutting
        // the walk.
        list_head* following = forward ? p->next : p->prev;
        cb(in_list, node_data(p));
        p = following;
    }
    // A last call with null tells cb that the walk has ended, even on an empty list.
    cb(in_list, nullptr);
    return e_func_status_ok;
}

E_KqFuncStatus const_length_list_foreach_front(ConstLengthList* in_list, FuncConstLengthListForeachCallback cb) {
    KQ_ASSERT_RETURN(in_list && cb, e_func_status_invalid_argument);
    return foreach_dir(in_list, cb, true);
}

E_KqFuncStatus const_length_list_foreach_back(ConstLengthList* in_list, FuncConstLengthListForeachCallback cb) {
    KQ_ASSERT_RETURN(in_list && cb, e_func_status_invalid_argument);
    return foreach_dir(in_list, cb, false);
}
