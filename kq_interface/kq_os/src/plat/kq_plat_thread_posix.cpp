#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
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
// So the first to ask decides, for good and for every thread: an exit on one thread
// and an unload on another run the library's calls on both at once, and only one of
// them may tear the library down.
// Constant-initialised, as an exit may ask while the library is still being loaded.
std::atomic<int> decided{e_running};
std::atomic<std::size_t> decider{0};  // the deciding thread's key, 0 for none

std::size_t thread_key() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

void decide(Ending mine) {
    int was = e_running;
    if (decided.compare_exchange_strong(was, mine)) decider = thread_key();
}

__attribute__((destructor)) void mark_unloading() {
    decide(ending_on_this_stack() == e_exiting ? e_exiting : e_unloading);
}
}  // namespace

bool kq_plat_unloading() {
    if (decided.load() == e_running) {
        const Ending mine = ending_on_this_stack();
        decide(mine == e_running ? e_exiting : mine);
    }
    return decided.load() == e_unloading;
}

bool kq_plat_ends_library() {
    kq_plat_unloading();
    return decider.load() == thread_key();
}

bool kq_plat_exiting_here() { return ending_on_this_stack() == e_exiting; }

// A C++ thread_local destructor of this library would keep the library loaded while
// any thread that made one still runs (its threads end only as it is unloaded), so the
// call is registered for the program: named by an address inside no loaded module.
extern "C" int __cxa_thread_atexit_impl(void (*fn)(void*), void* arg, void* dso);

namespace {
thread_local void (*t_at_exit)() = nullptr;
thread_local bool t_at_exit_registered = false;
}  // namespace

void kq_plat_call_at_exit_of_this_thread(void (*fn)()) {
    t_at_exit = fn;
    if (fn == nullptr || t_at_exit_registered) return;
    // Once an unload (or an exit) has begun, nothing more is asked of the loader: the
    // unload holds its lock and waits for this thread.
    if (decided.load() != e_running) return;
    int outside_every_module = 0;
    // Runs when the thread ends, or first thing when it calls exit(). A thread that has
    // cleared its call meanwhile is ending: it does not look at its stack (an unload
    // waiting for it holds the loader's lock, which that needs).
    if (__cxa_thread_atexit_impl(
            [](void*) {
                if (t_at_exit != nullptr && kq_plat_exiting_here()) t_at_exit();
            },
            nullptr, &outside_every_module) == 0)
        t_at_exit_registered = true;
}
