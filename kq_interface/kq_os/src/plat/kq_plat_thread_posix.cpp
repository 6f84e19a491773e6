#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>
#include <cstring>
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

// Which of the two the calling thread is running: the innermost call of exit() or
// dlclose() on its stack (an application may unload the library from its own exit
// handler), found by name in the C library; e_running when the stack shows neither.
// The order of the calls cannot tell them apart: an exit that begins while another
// thread is still loading the library (a plugin host, a language binding) reaches
// the library's own finalisers before any of its registered calls, as an unload does.
struct StackSearch {
    Ending found = e_running;
};

_Unwind_Reason_Code look_at_frame(_Unwind_Context* context, void* arg) {
    int before_instruction = 0;
    uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
    if (ip == 0) return _URC_END_OF_STACK;
    // A return address may lie past the end of a call that does not return (exit's).
    if (before_instruction == 0) --ip;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(ip), &info) == 0 || info.dli_sname == nullptr) return _URC_NO_REASON;
    auto* search = static_cast<StackSearch*>(arg);
    if (std::strcmp(info.dli_sname, "exit") == 0) search->found = e_exiting;
    if (std::strcmp(info.dli_sname, "dlclose") == 0) search->found = e_unloading;
    return search->found == e_running ? _URC_NO_REASON : _URC_END_OF_STACK;
}

Ending ending_on_this_stack() {
    StackSearch search;
    _Unwind_Backtrace(look_at_frame, &search);
    return search.found;
}

// For a stack that shows neither: the static destructors are called through start-up
// code without unwind information, so their own search finds nothing. The library's
// finaliser is called by the C library itself, before those destructors, and its
// stack does show exit() or dlclose(): it decides for them. An exit that began once
// the library was loaded asks through a registered call before that finaliser runs.
// So the first of the two to ask decides, for good.
std::atomic<int> first_asked{e_running};

__attribute__((destructor)) void mark_unloading() {
    int was = e_running;
    first_asked.compare_exchange_strong(was, ending_on_this_stack() == e_exiting ? e_exiting : e_unloading);
}
}  // namespace

bool kq_plat_unloading() {
    switch (ending_on_this_stack()) {
        case e_exiting:
            return false;
        case e_unloading:
            return true;
        case e_running:
            break;
    }
    int was = e_running;
    first_asked.compare_exchange_strong(was, e_exiting);
    return first_asked.load() == e_unloading;
}
