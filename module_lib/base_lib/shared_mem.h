// Shared scratch buffer: one heap buffer that several users take in turn. Each user
// registers the largest size it needs; a user takes the buffer with an owner token,
// carves consecutive chunks out of it and gives it back with the same token. The
// buffer is sized to the largest need (+8) and (re)allocated only when taken.
//
// With lock hooks, registering, taking and giving back are safe between threads; the
// chunk calls are for the holder and take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kq_alloc.h"
#include "kq_lock.h"

typedef uint64_t SharedMemAuth;

typedef struct SharedMem {
    uint32_t max_size;                // largest registered need + 8
    std::atomic<SharedMemAuth> auth;  // token of the current holder
    FuncAlloc alloc_cb;
    FuncFree free_cb;
    std::atomic<bool> lock_flag;  // taken
    uint8_t* buffer;              // null until first taken
    uint32_t buffer_size;
    volatile uint32_t get_size;  // hand-out position in the current pass
    LibLock lib_lock;            // copy of the caller's hooks, or all empty
    std::mutex* lock;            // made by lib_lock.creat
} SharedMem;

// Null when the record cannot be allocated.
SharedMem* shared_mem_init(FuncAlloc alloc_cb, FuncFree free_cb, const LibLock* lib_lock);
void shared_mem_del(SharedMem* mem);
// Registers a need of size bytes; takes effect at the next take.
bool shared_mem_alloc(SharedMem* mem, uint32_t size);
// False when already taken (by anyone) or when the buffer cannot be (re)allocated;
// the buffer is then left free.
bool shared_mem_lock(SharedMem* mem, SharedMemAuth authentication);
bool shared_mem_unlock(SharedMem* mem, SharedMemAuth authentication);
bool shared_mem_authenticated(SharedMem* mem, SharedMemAuth authentication);
// Next chunk of size bytes; a chunk that does not fit in the rest starts a new pass
// at the beginning. Null when larger than the buffer.
uint8_t* shared_mem_ring_get(SharedMem* mem, uint32_t size);
// As shared_mem_ring_get, starting at a multiple of alignn (above 0).
uint8_t* shared_mem_ring_get_alignn(SharedMem* mem, uint32_t size, int32_t alignn);
uint8_t* shared_mem_ring_get_align4(SharedMem* mem, uint32_t size);
uint32_t shared_mem_get_shared_size(const SharedMem* mem);
