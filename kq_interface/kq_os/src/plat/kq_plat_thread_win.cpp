#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "kq_plat_thread.h"

struct KqPlatThread::Impl {
    std::function<void()> fn;
    HANDLE thread = nullptr;
    HANDLE started = nullptr; // set once the thread runs: its start-up notifications are over
    HANDLE done = nullptr;    // set once fn has returned
    HANDLE parked = nullptr;  // never set: the finished thread waits on it in the kernel

    static DWORD WINAPI entry(LPVOID arg) {
        auto* self = static_cast<Impl*>(arg);
        SetEvent(self->started);
        self->fn();
        // Signal and park in one kernel call, so the thread never runs library code
        // again; join_at_unload then ends it without needing the loader lock.
        SignalObjectAndWait(self->done, self->parked, INFINITE, FALSE);
        return 0;
    }
};

KqPlatThread::KqPlatThread() : impl_(new Impl) {}
KqPlatThread::~KqPlatThread() { join_at_unload(); }

void KqPlatThread::start(std::function<void()> fn) {
    impl_->fn = std::move(fn);
    impl_->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->thread = CreateThread(nullptr, 0, &Impl::entry, impl_.get(), 0, nullptr);
    if (impl_->thread == nullptr) {
        // Reported as std::thread reports it, so the caller knows nothing runs.
        const DWORD error = GetLastError();
        for (HANDLE* event : {&impl_->started, &impl_->done, &impl_->parked}) {
            CloseHandle(*event);
            *event = nullptr;
        }
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
    }
    // A new thread first runs the DLL start-up notifications under the loader lock; an
    // unload right after start would hold that lock while waiting for the thread.
    HANDLE waits[2] = {impl_->started, impl_->thread};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
}

bool KqPlatThread::join_at_unload() {
    if (!impl_->thread) return true;
    if (GetThreadId(impl_->thread) == GetCurrentThreadId()) return false;
    HANDLE waits[2] = {impl_->done, impl_->thread};
    DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    bool finished = which == WAIT_OBJECT_0;
    if (finished && WaitForSingleObject(impl_->thread, 0) == WAIT_TIMEOUT) {
        TerminateThread(impl_->thread, 0);  // parked in a kernel wait: holds nothing
    }
    CloseHandle(impl_->thread);
    CloseHandle(impl_->started);
    CloseHandle(impl_->done);
    CloseHandle(impl_->parked);
    impl_->thread = nullptr;
    return finished;
}

// In a DLL the runtime keeps its own exit list, run when the DLL is freed.
void kq_plat_call_at_unload(void (*fn)()) { atexit(fn); }

namespace {
std::atomic<bool> unloading{false};
}  // namespace

// Only FreeLibrary's detach reaches the runtime's exit list of the DLL (the DLL entry
// point says so); a program linked with the library runs the list at its exit.
void kq_plat_mark_unloading() { unloading = true; }
bool kq_plat_unloading() { return unloading.load(); }
