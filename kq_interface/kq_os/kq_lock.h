// Lock hooks: modules take a lock as four function pointers, so a caller can hand
// them real mutexes (g_lib_lock) or no locking at all (g_lib_none_lock).
#pragma once

#include <mutex>

typedef std::mutex* (*FuncCreatLock)();
typedef void (*FuncDelLock)(std::mutex* lock);
typedef bool (*FuncLock)(std::mutex* lock);
typedef bool (*FuncUnLock)(std::mutex* lock);

typedef struct LibLock {
    FuncCreatLock creat;
    FuncDelLock del;
    FuncLock lock;
    FuncUnLock un_lock;
} LibLock;

// A new heap mutex, or null when memory is short.
std::mutex* kq_lock_creat();
// Destroys a mutex of kq_lock_creat; null is ignored.
void kq_lock_del(std::mutex* lock);
// Take and release; false (with an assertion line) only for a null lock.
bool kq_lock_lock(std::mutex* lock);
bool kq_lock_unlock(std::mutex* lock);

// The do-nothing set: no lock is made and every call succeeds.
std::mutex* kq_none_lock_creat();
void kq_none_lock_del(std::mutex* lock);
bool kq_none_lock_lock(std::mutex* lock);
bool kq_none_lock_unlock(std::mutex* lock);

// Power-aware lock: while any caller holds one of these locks, role 0 forbids
// power-down and low-power mode. After the shutdown has begun a caller gives its
// hold back and is parked for ever, so the shutdown is not kept waiting by it.
bool kq_lock_lock_pwr(std::mutex* lock);
bool kq_lock_unlock_pwr(std::mutex* lock);

extern const LibLock g_lib_lock;
extern const LibLock g_lib_none_lock;
