#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "kq_plat_thread.h"

namespace {

std::atomic<bool> unloading{false};

// Set when FreeLibrary's detach begins. From then on the unload holds the loader lock,
// so a new thread can no longer run its start-up notifications.
struct UnloadEvent {
    HANDLE value = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~UnloadEvent() {
        if (value != nullptr) CloseHandle(value);
    }
} unload_begun;

}  // namespace

struct KqPlatThread::Impl {
    std::function<void()> fn;
    HANDLE thread = nullptr;
    HANDLE started = nullptr; // set once the thread runs: its start-up notifications are over
    HANDLE done = nullptr;    // set once fn has returned
    HANDLE parked = nullptr;  // never set: the finished thread waits on it in the kernel

    void close_handles() {
        for (HANDLE* handle : {&thread, &started, &done, &parked}) {
            if (*handle != nullptr) CloseHandle(*handle);
            *handle = nullptr;
        }
    }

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
    // A thread left running by a join on itself (the process exits from inside it) is
    // only let go.
    impl_->close_handles();
    impl_->fn = std::move(fn);
    impl_->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->thread = CreateThread(nullptr, 0, &Impl::entry, impl_.get(), 0, nullptr);
    if (impl_->thread == nullptr) {
        // Reported as std::thread reports it, so the caller knows nothing runs.
        const DWORD error = GetLastError();
        impl_->close_handles();
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
    }
    // A new thread first runs the DLL start-up notifications under the loader lock; an
    // unload right after start would hold that lock while waiting for the thread.
    HANDLE waits[3] = {impl_->started, impl_->thread, unload_begun.value};
    const DWORD n = unload_begun.value != nullptr ? 3 : 2;
    if (WaitForMultipleObjects(n, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 2) return;
    // Started while the library is being freed (say by a thread the unload is about to
    // stop): it would wait for the loader lock for ever, and so would the unload for it.
    // It has run none of the library's code, so it is ended where it waits.
    TerminateThread(impl_->thread, 0);
    WaitForSingleObject(impl_->thread, INFINITE);
    impl_->close_handles();
    throw std::system_error(static_cast<int>(ERROR_DLL_INIT_FAILED), std::system_category(),
                            "CreateThread while the library is freed");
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
    impl_->close_handles();
    return finished;
}

// In a DLL the runtime keeps its own exit list, run when the DLL is freed.
void kq_plat_call_at_unload(void (*fn)()) { atexit(fn); }

// Only FreeLibrary's detach reaches the runtime's exit list of the DLL (the DLL entry
// point says so); a program linked with the library runs the list at its exit.
void kq_plat_mark_unloading() {
    unloading = true;
    if (unload_begun.value != nullptr) SetEvent(unload_begun.value);
}
bool kq_plat_unloading() { return unloading.load(); }
