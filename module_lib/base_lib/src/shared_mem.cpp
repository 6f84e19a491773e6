/*
 * Shares one growable scratch buffer among users that take turns through an authentication token.
 * shared_mem_alloc only records the largest size requested so far. The buffer is allocated or
 * replaced in shared_mem_lock, which also records the token, and shared_mem_unlock with the same
 * token releases it. While the buffer is held, the ring_get calls cut consecutive chunks from it
 * through the get_size cursor and start over at the front when the rest is too short. These calls
 * take no lock. Each lock hook is optional on its own.
 */
#include "base_lib/shared_mem.h"

#include <cstring>
#include <new>

#include "kq_log.h"

namespace {

constexpr uint32_t k_need_margin = 8;

// Runs fn under the lock hooks when there are any; a refused lock refuses the call.
template <typename Fn>
bool under_lock(SharedMem* mem, Fn fn) {
    // A missing lock hook means unlocked access. A hook that refuses makes the whole call return
    // false without running fn.
    if (mem->lib_lock.lock && !mem->lib_lock.lock(mem->lock)) return false;
    const bool result = fn();
    if (mem->lib_lock.un_lock) mem->lib_lock.un_lock(mem->lock);
    return result;
}

// Example: at 13 with alignn 4 gives 16, and a value that is already aligned stays as it is.
uintptr_t align_up(uintptr_t at, uintptr_t alignn) { return (at + alignn - 1) / alignn * alignn; }

}  // namespace

// The first address in the buffer that is a multiple of alignn.
static uint8_t* shared_mem_get_alignn(SharedMem* mem, int32_t alignn) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(mem->buffer);
    return mem->buffer + (align_up(start, static_cast<uintptr_t>(alignn)) - start);
}

SharedMem* shared_mem_init(FuncAlloc alloc_cb, FuncFree free_cb, const LibLock* lib_lock) {
    KQ_ASSERT_RETURN(alloc_cb, nullptr);
    void* block = alloc_cb(sizeof(SharedMem));
    KQ_ASSERT_RETURN(block, nullptr);
    auto* mem = new (block) SharedMem();
    mem->max_size = 0;
    mem->auth = 0;
    mem->alloc_cb = alloc_cb;
    mem->free_cb = free_cb;
    mem->lock_flag = false;
    mem->buffer = nullptr;
    mem->buffer_size = 0;
    mem->get_size = 0;
    mem->lib_lock = LibLock{nullptr, nullptr, nullptr, nullptr};
    mem->lock = nullptr;
    if (lib_lock) {
        mem->lib_lock = *lib_lock;
        if (mem->lib_lock.creat) mem->lock = mem->lib_lock.creat();
    }
    return mem;
}

void shared_mem_del(SharedMem* mem) {
    KQ_ASSERT_RETURN_VOID(mem);
    if (mem->lib_lock.del) mem->lib_lock.del(mem->lock);
    FuncFree free_cb = mem->free_cb;
    KQ_ASSERT_RETURN_VOID(free_cb);
    if (mem->buffer) free_cb(mem->buffer);
    mem->~SharedMem();
    free_cb(mem);
}

bool shared_mem_alloc(SharedMem* mem, uint32_t size) {
    KQ_ASSERT_RETURN(mem, false);
    KQ_ASSERT_RETURN(size <= UINT32_MAX - k_need_margin, false);
    return under_lock(mem, [&] {
        // Keeps a maximum. With k_need_margin at 8, requests of 100 and then 50 leave max_size at
        // 108.
        if (size + k_need_margin > mem->max_size) mem->max_size = size + k_need_margin;
        return true;
    });
}

bool shared_mem_lock(SharedMem* mem, SharedMemAuth authentication) {
    KQ_ASSERT_RETURN(mem, false);
    return under_lock(mem, [&] {
        // A second lock fails, even with the same token, until shared_mem_unlock.
        if (mem->lock_flag) return false;
        // A new buffer is needed only when the recorded size differs from the allocated one, and
        // the cursor then restarts at 0.
        if (mem->max_size > 0 && (!mem->buffer || mem->buffer_size != mem->max_size)) {
            // The new buffer comes first: when it cannot be had, nothing is taken and
            // the old one stays as it was.
            auto* buffer = static_cast<uint8_t*>(mem->alloc_cb(mem->max_size));
            if (!buffer) return false;
            if (mem->buffer) mem->free_cb(mem->buffer);
            mem->buffer = buffer;
            mem->buffer_size = mem->max_size;
            mem->get_size = 0;
        }
        mem->auth = authentication;
        mem->lock_flag = true;
        return true;
    });
}

bool shared_mem_unlock(SharedMem* mem, SharedMemAuth authentication) {
    KQ_ASSERT_RETURN(mem, false);
    return under_lock(mem, [&] {
        if (!mem->lock_flag || mem->auth != authentication) return false;
        mem->get_size = 0;
        mem->lock_flag = false;
        return true;
    });
}

bool shared_mem_authenticated(SharedMem* mem, SharedMemAuth authentication) {
    KQ_ASSERT_RETURN(mem, false);
    return mem->lock_flag && mem->auth == authentication;
}

uint8_t* shared_mem_ring_get(SharedMem* mem, uint32_t size) {
    KQ_ASSERT_RETURN(mem, nullptr);
    // A size larger than the whole buffer gives nullptr, and so does any nonzero size when there
    // is no buffer. Example: buffer_size 100, get_size 70, size 40: only 30 bytes remain, so the
    // chunk starts at 0 and get_size becomes 40.
    if (size > mem->buffer_size) return nullptr;
    const uint32_t at = mem->get_size;
    if (mem->buffer_size - at >= size) {
        mem->get_size = at + size;
        return mem->buffer + at;
    }
    mem->get_size = size;  // a new pass: earlier chunks may be overwritten
    return mem->buffer;
}

uint8_t* shared_mem_ring_get_alignn(SharedMem* mem, uint32_t size, int32_t alignn) {
    KQ_ASSERT_RETURN(mem, nullptr);
    KQ_ASSERT_RETURN(alignn > 0, nullptr);
    const uint32_t at = mem->get_size;
    const uint32_t rest = mem->buffer_size - at;
    if (rest >= size && mem->buffer) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(mem->buffer) + at;
        const uintptr_t move = align_up(start, static_cast<uintptr_t>(alignn)) - start;
        // Example: a buffer at an address ending in 2, with at 0 and alignn 4, gives move 2. The
        // chunk fits if 2 plus size stays within the rest.
        if (move <= rest - size) {
            mem->get_size = at + static_cast<uint32_t>(move) + size;
            return mem->buffer + at + move;
        }
    }
    if (!mem->buffer) return nullptr;
    // Otherwise the chunk restarts at the first aligned address of the buffer, the same fallback
    // shared_mem_ring_get makes at offset 0.
    uint8_t* first = shared_mem_get_alignn(mem, alignn);
    const uintptr_t offset = static_cast<uintptr_t>(first - mem->buffer);
    if (offset > mem->buffer_size || mem->buffer_size - offset < size) return nullptr;
    mem->get_size = static_cast<uint32_t>(offset) + size;
    return first;
}

uint8_t* shared_mem_ring_get_align4(SharedMem* mem, uint32_t size) { return shared_mem_ring_get_alignn(mem, size, 4); }

uint32_t shared_mem_get_shared_size(const SharedMem* mem) {
    KQ_ASSERT_RETURN(mem, 0);
    // Reports the allocated size. It lags sizes recorded by shared_mem_alloc until the next
    // shared_mem_lock.
    return mem->buffer_size;
}
