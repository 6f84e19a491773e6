/*
 * ThreadSlot as a pthread key with no destructor, the key itself kept in index_. On a failed
 * create, index_ is 0 and taken_ false.
 */
#include <pthread.h>

#include "support/tz9_thread_slot.h"

namespace tz9test {

namespace {
// index_ holds the key as an unsigned long, so the key type must fit in it.
static_assert(sizeof(pthread_key_t) <= sizeof(unsigned long), "a key fits the index");
}

ThreadSlot::ThreadSlot() : taken_(false), index_(0) {
    pthread_key_t key{};
    taken_ = pthread_key_create(&key, nullptr) == 0;
    index_ = taken_ ? static_cast<unsigned long>(key) : 0;
}

ThreadSlot::~ThreadSlot() {
    // Only a key this object created is deleted.
    if (taken_) pthread_key_delete(static_cast<pthread_key_t>(index_));
}

void* ThreadSlot::value() const { return taken_ ? pthread_getspecific(static_cast<pthread_key_t>(index_)) : nullptr; }

}  // namespace tz9test
