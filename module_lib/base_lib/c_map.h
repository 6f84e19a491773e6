// Hash map from byte-string keys to values that the map copies into its own storage:
// each entry is one block holding the link, the key (NUL-terminated) and the value, so
// a lookup returns a pointer to the map's copy. A map's users pass the value size with
// every set. A zero-filled map_base_t is an empty map. No lock: users guard a shared map.
#pragma once

#include <cstdint>

#include "base_lib/c_str_view.h"
#include "kq_alloc.h"

// One entry block: this record, then the key length (int32), the key bytes, a NUL,
// padding to a multiple of 8 from the length field, then the value bytes.
typedef struct map_node_t {
    uint32_t hash;
    void* value;         // the value copy inside this block
    map_node_t* next;    // next entry of the same bucket
    int32_t value_room;  // bytes the value copy can hold
} map_node_t;

typedef struct map_base_t {
    // Memory comes from the runtime heap unless both hook slots are set.
    FuncAlloc ins_alloc;
    FuncFree ins_free;
    map_node_t** buckets;  // null before the first insert
    uint32_t nbuckets;     // 0, then 16, then doubled
    uint32_t nnodes;
} map_base_t;

typedef struct map_iter_t {
    uint32_t bucketidx;
    map_node_t** next;  // the link that points at the current entry
    CStrView first;     // the current key (NUL-terminated)
    void* second;       // the current value; null at the end
} map_iter_t;

// Stores a copy of value_size bytes under the key; false when memory is short (the map
// is then unchanged). An existing key's value is overwritten in place when it fits;
// a larger value moves the entry to a new block.
bool map_set_(map_base_t* m, CStrView key, const void* value, int32_t value_size);
void* map_get_(map_base_t* m, CStrView key);
void map_remove_(map_base_t* m, CStrView key);
// Frees every entry and the buckets and leaves an empty map (the hook slots are kept).
void map_deinit_(map_base_t* m);

map_iter_t map_begin_(map_base_t* m);
map_iter_t map_next_(map_base_t* m, map_iter_t iter);
// Removes the current entry; the result is the following one, usable to go on.
map_iter_t map_erase_(map_base_t* m, map_iter_t iter);

uint32_t map_hash(CStrView key);
