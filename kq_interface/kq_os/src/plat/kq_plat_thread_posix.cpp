#include <atomic>
#include <thread>

#include "kq_plat_thread.h"

struct KqPlatThread::Impl {
    std::thread thread;
};

KqPlatThread::KqPlatThread() : impl_(new Impl) {}
KqPlatThread::~KqPlatThread() { join_at_unload(); }

void KqPlatThread::start(std::function<void()> fn) { impl_->thread = std::thread(std::move(fn)); }

bool KqPlatThread::join_at_unload() {
    if (!impl_->thread.joinable()) return true;
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        impl_->thread.detach();
        return false;
    }
    impl_->thread.join();
    return true;
}

// Registered for this shared object (not for the process, as atexit may be under a
// sanitizer), so it also runs when the library is unloaded.
extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);

namespace {
void call_plain(void* fn) { reinterpret_cast<void (*)()>(fn)(); }
}  // namespace

void kq_plat_call_at_unload(void (*fn)()) { __cxa_atexit(call_plain, reinterpret_cast<void*>(fn), &__dso_handle); }

namespace {
enum Ending { e_running, e_exiting, e_unloading };
std::atomic<int> ending{e_running};

// The object's own finalisers: an unload runs them before the calls registered above
// (and the static destructors); a process exit runs every registered call first and
// these only at the very end. So the first of the two to ask decides, for good: an
// object first made while the process exits is still never destroyed under the
// threads that go on running.
__attribute__((destructor)) void mark_unloading() {
    int was = e_running;
    ending.compare_exchange_strong(was, e_unloading);
}
}  // namespace

bool kq_plat_unloading() {
    int was = e_running;
    ending.compare_exchange_strong(was, e_exiting);
    return ending.load() == e_unloading;
}
