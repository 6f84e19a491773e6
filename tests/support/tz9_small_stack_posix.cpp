/*
 * Runs work on a pthread made with a chosen stack size and joins it before returning, so the
 * function passed by pointer outlives the thread.
 */
#include "support/tz9_small_stack.h"

#include <pthread.h>

namespace tz9test {

namespace {
void* run(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
}  // namespace

bool run_on_small_stack(size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    // setstacksize rejects sizes below the system minimum; no thread is then made and false comes
    // back.
    const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                      pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (made) pthread_join(thread, nullptr);
    return made;
}

}  // namespace tz9test
