// Object pool: a number of equal-sized objects allocated up front and handed out and
// taken back through a stack of idle object pointers; the last object given back is
// the next one handed out. Its fill-level record counts the objects in use (level)
// and the objects owned (capacity). Growing, shrinking and ending the pool need a
// free hook. Single-threaded: no lock.
#pragma once

#include <cstdint>

#include "base_lib/c_stack.h"
#include "base_lib/kq_container.h"
#include "kq_alloc.h"
#include "public.h"

// One owned object and whether it is handed out; a null addr is an empty entry.
typedef struct MemPoolObject {
    uint8_t* addr;
    bool in_use;
} MemPoolObject;

typedef struct MemPool {
    int32_t user_in_per_size;  // object size in bytes (1 to 32767)
    CStack* idle_stack;        // pointers of the idle objects
    AllocFuncs ins_alloc;
    T_Container container;  // size = objects in use, max_size = objects owned; no events
    // Every owned object in an open-addressing table keyed by address, so a give-back
    // can be checked in constant time.
    MemPoolObject* objects;
    int32_t object_count;  // objects owned
    int32_t object_room;   // table entries: 0, or a power of two above twice the count
} MemPool;

// e_func_status_invalid_argument for a size below 1, a negative capacity or no hook.
// A failed allocation stops the process.
E_KqFuncStatus mem_pool_init(MemPool* pool, int16_t size, int capacity, FuncAlloc alloc);
// An idle object, or null when none is idle.
void* mem_pool_alloc(MemPool* pool);
// Gives an object back. A pointer that is not an object of this pool in use (a double
// free, a foreign pointer) is refused with an assertion line and changes nothing.
void mem_pool_free(MemPool* pool, void* p);
// True when p is an object of this pool that is handed out.
bool mem_pool_is_in_use(const MemPool* pool, const void* p);
// Needs a free hook; never below the level; refused while the container has events
// on (its capacity is what waiters see as full). Returns the capacity afterwards.
int32_t mem_pool_resize(MemPool* pool, int32_t new_capacity);
E_KqFuncStatus mem_pool_set_free_func(MemPool* pool, FuncFree func_free);
// Frees every idle object and the pool's own memory. Objects still in use stay the
// caller's; their number is reported on standard output.
E_KqFuncStatus mem_pool_deinit(MemPool* pool, FuncFree func_free);
