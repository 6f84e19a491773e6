#include "kq_lock.h"

#include <new>

#include "kq_log.h"

const LibLock g_lib_lock = {kq_lock_creat, kq_lock_del, kq_lock_lock, kq_lock_unlock};
const LibLock g_lib_none_lock = {kq_none_lock_creat, kq_none_lock_del, kq_none_lock_lock, kq_none_lock_unlock};

std::mutex* kq_lock_creat() { return new (std::nothrow) std::mutex(); }

void kq_lock_del(std::mutex* lock) { delete lock; }

bool kq_lock_lock(std::mutex* lock) {
    KQ_ASSERT_RETURN(lock != nullptr, false);
    lock->lock();
    return true;
}

bool kq_lock_unlock(std::mutex* lock) {
    KQ_ASSERT_RETURN(lock != nullptr, false);
    lock->unlock();
    return true;
}

std::mutex* kq_none_lock_creat() { return nullptr; }

void kq_none_lock_del(std::mutex*) {}

bool kq_none_lock_lock(std::mutex*) { return true; }

bool kq_none_lock_unlock(std::mutex*) { return true; }
