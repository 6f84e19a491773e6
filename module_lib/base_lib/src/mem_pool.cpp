/*
 * Hands out fixed-size objects and takes them back; each object is allocated on its own through
 * the pool's alloc function. Idle object pointers sit on a CStack. Every object, idle or not, also
 * has an entry in an open-addressing hash table keyed by address, and its in_use flag lets a free
 * be checked before it is accepted. The count of objects in use is kept as the size of the
 * embedded container, which is created with events off. mem_pool_init comes first, and resizing
 * needs a free function from mem_pool_set_free_func.
 */
#include "base_lib/mem_pool.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base_lib/base_abort.h"
#include "kq_log.h"

namespace {

constexpr int32_t k_min_room = 8;

// Finds the smallest power of two, at least 8, that is also at least twice count, so the table is
// at most half full: 4 gives 8, 5 gives 16 and 0 gives no table. The power of two lets home_of and
// next_entry wrap with a mask.
int32_t room_for(int32_t count) {
    if (count == 0) return 0;
    int64_t room = k_min_room;
    while (room < 2 * int64_t{count}) room *= 2;
    // Beyond 2^30 entries the table cannot stay half empty in 32-bit counts.
    BASE_LIB_ABORT_UNLESS(room <= (int64_t{1} << 30));
    return static_cast<int32_t>(room);
}

// Home entry of an address: Fibonacci hashing spreads the aligned addresses.
uint32_t home_of(const void* p, int32_t room) {
    // The high 32 bits of the product are the best mixed, and masking then picks an entry in
    // 0..room-1.
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32) & static_cast<uint32_t>(room - 1);
}

uint32_t next_entry(uint32_t i, int32_t room) { return (i + 1) & static_cast<uint32_t>(room - 1); }

// Entry of p among the pool's objects, or -1.
int32_t find_object(const MemPool* pool, const void* p) {
    if (!pool->objects || !p) return -1;
    // Probes linearly from the home entry until it finds the address or an empty entry. The
    // half-empty table always has an empty entry, so the loop ends.
    for (uint32_t i = home_of(p, pool->object_room);; i = next_entry(i, pool->object_room)) {
        if (pool->objects[i].addr == p) return static_cast<int32_t>(i);
        if (!pool->objects[i].addr) return -1;
    }
}

// Takes the first free entry from the home onward. The address must not be present yet, and room
// must be nonzero.
void insert_object(MemPoolObject* table, int32_t room, MemPoolObject object) {
    uint32_t i = home_of(object.addr, room);
    while (table[i].addr) i = next_entry(i, room);
    table[i] = object;
}

// Empties entry i, moving later entries of its probe run back so every object stays
// reachable from its home entry.
void erase_object(MemPool* pool, uint32_t i) {
    MemPoolObject* table = pool->objects;
    const int32_t room = pool->object_room;
    for (uint32_t j = next_entry(i, room); table[j].addr; j = next_entry(j, room)) {
        const uint32_t home = home_of(table[j].addr, room);
        // Entry j stays when its home lies cyclically in (i, j], because moving it to i would put
        // it before its home. Example with room 8, hole at i = 6 and j = 1: home 7 stays, while
        // home 5 moves to 6 and the hole moves to 1.
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        table[i] = table[j];
        i = j;
    }
    table[i] = MemPoolObject{nullptr, false};
}

// Moves the table to `room` entries; false (nothing changed) without the memory.
bool rehash(MemPool* pool, int32_t room) {
    MemPoolObject* table = nullptr;
    if (room > 0) {
        // The new table is filled before the old one is freed, so a failed allocation leaves the
        // pool unchanged. Room 0 just drops the table.
        table = static_cast<MemPoolObject*>(pool->ins_alloc.alloc_func(sizeof(MemPoolObject) * room));
        if (!table) return false;
        memset(table, 0, sizeof(MemPoolObject) * room);
        for (int32_t k = 0; k < pool->object_room; ++k) {
            if (pool->objects[k].addr) insert_object(table, room, pool->objects[k]);
        }
    }
    if (pool->objects) pool->ins_alloc.free_func(pool->objects);
    pool->objects = table;
    pool->object_room = room;
    return true;
}

void set_level(MemPool* pool, int32_t level) { kq_container_update_size(&pool->container, level); }

uint8_t* new_object(MemPool* pool) {
    auto* p = static_cast<uint8_t*>(pool->ins_alloc.alloc_func(static_cast<size_t>(pool->user_in_per_size)));
    BASE_LIB_ABORT_UNLESS(p);
    return p;
}

// The stack stores the pointer value itself; success means all of its bytes were pushed.
bool push_idle(MemPool* pool, uint8_t* p) { return c_stack_push(pool->idle_stack, &p, sizeof p) == sizeof p; }

uint8_t* pop_idle(MemPool* pool) {
    uint8_t* p = nullptr;
    return c_stack_pop(pool->idle_stack, &p, sizeof p) == sizeof p ? p : nullptr;
}

// Frees `count` idle objects.
void free_idle(MemPool* pool, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        uint8_t* p = pop_idle(pool);
        if (!p) base_lib_abort("0", __FILE__, __LINE__);
        erase_object(pool, static_cast<uint32_t>(find_object(pool, p)));
        pool->ins_alloc.free_func(p);
    }
    pool->object_count -= count;
    // A smaller table is only a saving: without the memory the large one serves.
    if (room_for(pool->object_count) < pool->object_room) rehash(pool, room_for(pool->object_count));
}

// Allocates objects up to `count` in all, each idle.
void add_idle(MemPool* pool, int32_t count) {
    // The table grows before any insert so it never goes past half full; the pool aborts if that
    // memory is missing.
    const int32_t room = room_for(count);
    if (room > pool->object_room) {
        const bool table = rehash(pool, room);
        BASE_LIB_ABORT_UNLESS(table);
    }
    // Only objects beyond object_count are new, so count must not be below it.
    for (int32_t k = pool->object_count; k < count; ++k) {
        uint8_t* p = new_object(pool);
        push_idle(pool, p);
        insert_object(pool->objects, pool->object_room, MemPoolObject{p, false});
    }
    pool->object_count = count;
}

}  // namespace

E_KqFuncStatus mem_pool_init(MemPool* pool, int16_t size, int capacity, FuncAlloc alloc) {
    KQ_ASSERT_RETURN(pool, e_func_status_invalid_argument);
    *pool = MemPool{};
    KQ_ASSERT_RETURN(size > 0 && capacity >= 0 && alloc, e_func_status_invalid_argument);
    pool->user_in_per_size = size;
    pool->ins_alloc.alloc_func = alloc;
    const size_t stack_bytes = sizeof(void*) * static_cast<size_t>(capacity);
    CStack* p = c_stack_creat(stack_bytes, alloc);
    BASE_LIB_ABORT_UNLESS(p);
    // The stack must hold exactly capacity pointers, so every object fits on it while idle.
    if (c_stack_max_size(p) != stack_bytes) base_lib_abort("p", __FILE__, __LINE__);
    pool->idle_stack = p;
    add_idle(pool, capacity);
    // The container max is the capacity, the level starts at 0 and events are off.
    kq_container_init(&pool->container, capacity, false);
    return e_func_status_ok;
}

void* mem_pool_alloc(MemPool* pool) {
    KQ_ASSERT_RETURN(pool, nullptr);
    // Returns nullptr when every object is in use.
    uint8_t* p = pop_idle(pool);
    if (!p) return nullptr;
    pool->objects[find_object(pool, p)].in_use = true;
    set_level(pool, pool->container.size + 1);
    return p;
}

bool mem_pool_is_in_use(const MemPool* pool, const void* p) {
    KQ_ASSERT_RETURN(pool, false);
    const int32_t i = find_object(pool, p);
    return i >= 0 && pool->objects[i].in_use;
}

void mem_pool_free(MemPool* pool, void* p) {
    KQ_ASSERT_RETURN_VOID(pool);
    // Taking back an idle or foreign pointer would hand one object out twice.
    KQ_ASSERT_RETURN_VOID(mem_pool_is_in_use(pool, p));
    // The in_use mark and the level change only after the push succeeds, so if the push fails the
    // object stays recorded as in use.
    if (!push_idle(pool, static_cast<uint8_t*>(p))) return;
    pool->objects[find_object(pool, p)].in_use = false;
    set_level(pool, pool->container.size - 1);
}

int32_t mem_pool_resize(MemPool* pool, int32_t new_capacity) {
    KQ_ASSERT_RETURN(pool, 0);
    const int32_t capacity = pool->object_count;
    const int32_t level = pool->container.size;
    // While events are on the capacity stays what waiters were told.
    if (!pool->ins_alloc.free_func || new_capacity < level || new_capacity == capacity ||
        pool->container.is_need_event) {
        return capacity;
    }
    int32_t target = new_capacity;
    if (new_capacity < capacity) {
        // There are capacity - level idle objects, which is at least capacity - new_capacity
        // because new_capacity >= level. For example, capacity 10, level 3 and new 5 frees 5 of
        // the 7 idle objects.
        free_idle(pool, capacity - new_capacity);
        c_stack_resize(pool->idle_stack, sizeof(void*) * static_cast<size_t>(new_capacity));
    } else {
        // Grow only as far as the idle stack could.
        const size_t room = c_stack_resize(pool->idle_stack, sizeof(void*) * static_cast<size_t>(new_capacity));
        // c_stack_resize reports the size it reached, so a stack that grew only partly limits the
        // target.
        target = static_cast<int32_t>(std::min<size_t>(room / sizeof(void*), static_cast<size_t>(new_capacity)));
        if (target <= capacity) return capacity;
        add_idle(pool, target);
    }
    // Events are off here, so the new max takes effect.
    kq_container_update_max_size(&pool->container, target);
    return pool->object_count;
}

E_KqFuncStatus mem_pool_set_free_func(MemPool* pool, FuncFree func_free) {
    KQ_ASSERT_RETURN(pool, e_func_status_invalid_argument);
    pool->ins_alloc.free_func = func_free;
    c_stack_set_free_func(pool->idle_stack, func_free);
    return e_func_status_ok;
}

E_KqFuncStatus mem_pool_deinit(MemPool* pool, FuncFree func_free) {
    KQ_ASSERT_RETURN(pool, e_func_status_invalid_argument);
    // A given func_free replaces the stored one for the pool and its stack.
    if (func_free) mem_pool_set_free_func(pool, func_free);
    FuncFree release = pool->ins_alloc.free_func;
    KQ_ASSERT_RETURN(release, e_func_status_invalid_argument);
    const int32_t level = pool->container.size;
    if (pool->idle_stack) {
        // The idle objects go whatever the level; objects in use stay the caller's.
        for (uint8_t* p = pop_idle(pool); p; p = pop_idle(pool)) release(p);
        c_stack_delete(pool->idle_stack, release);
    }
    // Only reports the level; the table that tracked those objects is freed next.
    if (level != 0) printf("mem_pool_has last data %ld\n", static_cast<long>(level));
    if (pool->objects) release(pool->objects);
    kq_container_deinit(&pool->container);
    *pool = MemPool{};
    return e_func_status_ok;
}
