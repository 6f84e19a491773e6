#include "base_lib/mem_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "base_lib/base_abort.h"
#include "kq_log.h"

namespace {

bool by_address(const MemPoolObject& a, const MemPoolObject& b) { return std::less<uint8_t*>()(a.addr, b.addr); }

// Index of p among the pool's objects, or -1.
int32_t find_object(const MemPool* pool, const void* p) {
    if (!pool->objects || !p) return -1;
    const MemPoolObject key{static_cast<uint8_t*>(const_cast<void*>(p)), false, false};
    const MemPoolObject* end = pool->objects + pool->object_count;
    const MemPoolObject* begin = pool->objects;
    const MemPoolObject* hit = std::lower_bound(begin, end, key, by_address);
    return hit != end && hit->addr == key.addr ? static_cast<int32_t>(hit - begin) : -1;
}

void set_level(MemPool* pool, int32_t level) { kq_container_update_size(&pool->container, level); }

uint8_t* new_object(MemPool* pool) {
    auto* p = static_cast<uint8_t*>(pool->ins_alloc.alloc_func(static_cast<size_t>(pool->user_in_per_size)));
    BASE_LIB_ABORT_UNLESS(p);
    return p;
}

bool push_idle(MemPool* pool, uint8_t* p) { return c_stack_push(pool->idle_stack, &p, sizeof p) == sizeof p; }

uint8_t* pop_idle(MemPool* pool) {
    uint8_t* p = nullptr;
    return c_stack_pop(pool->idle_stack, &p, sizeof p) == sizeof p ? p : nullptr;
}

// Makes room for `count` entries in the objects array (the first `keep` are kept).
void reserve_objects(MemPool* pool, int32_t count, int32_t keep) {
    if (count <= pool->object_room) return;
    auto* objects = static_cast<MemPoolObject*>(pool->ins_alloc.alloc_func(sizeof(MemPoolObject) * count));
    BASE_LIB_ABORT_UNLESS(objects);
    if (keep > 0) memcpy(objects, pool->objects, sizeof(MemPoolObject) * keep);
    if (pool->objects) pool->ins_alloc.free_func(pool->objects);
    pool->objects = objects;
    pool->object_room = count;
}

// Frees `count` idle objects, then drops them from the objects array.
void free_idle(MemPool* pool, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        uint8_t* p = pop_idle(pool);
        if (!p) base_lib_abort("0", __FILE__, __LINE__);
        // Marked, not cleared: the table must stay sorted for the next look-up.
        pool->objects[find_object(pool, p)].dropped = true;
        pool->ins_alloc.free_func(p);
    }
    MemPoolObject* end = pool->objects + pool->object_count;
    // Stable, so the kept objects stay sorted.
    std::remove_if(pool->objects, end, [](const MemPoolObject& o) { return o.dropped; });
    pool->object_count -= count;
}

// Allocates objects up to `count` in all, each idle.
void add_idle(MemPool* pool, int32_t count) {
    const int32_t have = pool->object_count;
    reserve_objects(pool, count, have);
    for (int32_t k = have; k < count; ++k) {
        uint8_t* p = new_object(pool);
        push_idle(pool, p);
        pool->objects[k] = MemPoolObject{p, false, false};
    }
    pool->object_count = count;
    std::sort(pool->objects, pool->objects + count, by_address);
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
    if (c_stack_max_size(p) != stack_bytes) base_lib_abort("p", __FILE__, __LINE__);
    pool->idle_stack = p;
    add_idle(pool, capacity);
    kq_container_init(&pool->container, capacity, false);
    return e_func_status_ok;
}

void* mem_pool_alloc(MemPool* pool) {
    KQ_ASSERT_RETURN(pool, nullptr);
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
        free_idle(pool, capacity - new_capacity);
        c_stack_resize(pool->idle_stack, sizeof(void*) * static_cast<size_t>(new_capacity));
    } else {
        // Grow only as far as the idle stack could.
        const size_t room = c_stack_resize(pool->idle_stack, sizeof(void*) * static_cast<size_t>(new_capacity));
        target = static_cast<int32_t>(std::min<size_t>(room / sizeof(void*), static_cast<size_t>(new_capacity)));
        if (target <= capacity) return capacity;
        add_idle(pool, target);
    }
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
    if (func_free) mem_pool_set_free_func(pool, func_free);
    FuncFree release = pool->ins_alloc.free_func;
    KQ_ASSERT_RETURN(release, e_func_status_invalid_argument);
    const int32_t level = pool->container.size;
    if (pool->idle_stack) {
        // The idle objects go whatever the level; objects in use stay the caller's.
        for (uint8_t* p = pop_idle(pool); p; p = pop_idle(pool)) release(p);
        c_stack_delete(pool->idle_stack, release);
    }
    if (level != 0) printf("mem_pool_has last data %ld\n", static_cast<long>(level));
    if (pool->objects) release(pool->objects);
    kq_container_deinit(&pool->container);
    *pool = MemPool{};
    return e_func_status_ok;
}
