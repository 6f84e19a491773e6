// Byte FIFO of fixed capacity kept as one contiguous run of its storage, so the unread
// bytes are always one pointer and one length and a port can read straight into the
// storage. An append that does not fit drops the oldest bytes. Thread-safe exactly
// as far as its lock hooks make it; without hooks one thread uses a ring at a time.
#pragma once

#include <cstdint>
#include <mutex>

#include "base_lib/kq_container.h"
#include "kq_alloc.h"
#include "kq_lock.h"

typedef struct _RingBytes {
    volatile uint32_t end;    // one past the newest stored byte
    volatile uint32_t start;  // the oldest stored byte
    int32_t max_size;
    LibLock lib_lock;
    std::mutex* lock;
    bool use_lock;
    T_Container container;  // fill level, without events
    uint8_t* data;
} RingBytes;

// One block from the hook: record, then storage. Null for a capacity below 1, a null
// hook or hook result, or lock hooks with a missing function.
RingBytes* ring_bytes_creat(int32_t size, FuncAlloc alloc, const LibLock* lib_lock);
// Storage at the buffer's start, the record after it (aligned up); null when the
// buffer is null or too short.
RingBytes* ring_bytes_creat_static(int32_t size, void* addr, int32_t addr_len, const LibLock* lib_lock);

// Appends, dropping the oldest bytes (and, for n > capacity, the first input bytes).
int32_t ring_bytes_put(RingBytes* rb, const void* data, int32_t n);
// Appends what fits, keeping everything stored; 0 when full.
int32_t line_bytes_put(RingBytes* rb, const void* data, int32_t n);
// Puts bytes back in front; 0 when they do not fit.
int32_t ring_bytes_put_front(RingBytes* rb, const void* data, int32_t n);
// Takes up to n bytes (all for negative n) from the front; a null dst discards them.
int32_t ring_bytes_get(RingBytes* rb, void* dst, int32_t n);
// Copies up to n bytes (all for negative n) without consuming them.
int32_t ring_bytes_get_try(RingBytes* rb, void* dst, int32_t n);
int32_t ring_bytes_pop(RingBytes* rb, int32_t n);
void ring_bytes_cls(RingBytes* rb);
// Index of the pattern from the oldest stored byte; -1 when absent or empty.
int32_t ring_bytes_find(RingBytes* rb, const void* pattern, int32_t pattern_len);

// In-place access: *addr = the oldest stored byte; returns the size. Takes no lock.
int32_t line_bytes_get_addr(RingBytes* rb, uint8_t** addr);
// Sets the indices (start <= end <= capacity, else refused with -1); returns the size.
int32_t line_bytes_rejust(RingBytes* rb, uint32_t start, uint32_t end);

int32_t ring_bytes_get_size(const RingBytes* rb);
int32_t ring_bytes_get_max_size(const RingBytes* rb);
T_Container* ring_bytes_get_container(RingBytes* rb);

void ring_bytes_del(RingBytes* rb, FuncFree free_func);
void ring_bytes_del_static(RingBytes* rb);

// Read hook for the frame parser over a ring (ex_arg is the ring).
int32_t ring_bytes_read_cb(void* rb, void* dst, int32_t n);
