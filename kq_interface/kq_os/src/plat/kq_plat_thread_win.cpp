#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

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

// A process ends with its last thread, but a finished library thread parks instead of
// ending (see Impl::entry). So the threads that can no longer keep the process going
// are noted here: the parked ones and the program's threads that are ending. When
// a thread finds every other thread of the process among them, the parked ones are
// ended, so that the process ends with it.
class EndWatch {
public:
    // A finished library thread: true when it is the last that counts, and so ends
    // (the parked ones are gone by then); false when it is noted as parked, and parks.
    bool park_unless_last() {
        AcquireSRWLockExclusive(&lock_);
        forget_ended();
        const bool last = others_done();
        if (last) end_parked();
        else note(parked_);
        ReleaseSRWLockExclusive(&lock_);
        return last;
    }

    // A thread that is ending (the DLL's thread-detach notification).
    void thread_ending() {
        AcquireSRWLockExclusive(&lock_);
        forget_ended();
        note(ending_);
        if (!parked_.empty() && others_done()) end_parked();
        ReleaseSRWLockExclusive(&lock_);
    }

    // When the library is freed: the handles go, the watch itself stays usable.
    void release() {
        AcquireSRWLockExclusive(&lock_);
        for (std::vector<HANDLE>* list : {&parked_, &ending_}) {
            for (HANDLE handle : *list) CloseHandle(handle);
            std::vector<HANDLE>().swap(*list);
        }
        ReleaseSRWLockExclusive(&lock_);
    }

private:
    // A handle of the calling thread, so its id stays its own until the handle closes.
    // A thread that cannot be noted counts as running: the process then waits for it.
    static void note(std::vector<HANDLE>& list) {
        HANDLE self = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                             SYNCHRONIZE | THREAD_TERMINATE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0))
            return;
        try {
            list.push_back(self);
        } catch (const std::bad_alloc&) {
            CloseHandle(self);
        }
    }

    void forget_ended() {
        for (std::vector<HANDLE>* list : {&parked_, &ending_}) {
            auto gone = std::remove_if(list->begin(), list->end(), [](HANDLE handle) {
                if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return false;
                CloseHandle(handle);
                return true;
            });
            list->erase(gone, list->end());
        }
    }

    bool noted(DWORD id) const {
        for (const std::vector<HANDLE>* list : {&parked_, &ending_})
            for (HANDLE handle : *list)
                if (GetThreadId(handle) == id) return true;
        return false;
    }

    // Whether every other thread of the process is parked or ending. When the threads
    // cannot be listed, some other thread is taken to run: parking is always safe.
    bool others_done() const {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return false;
        const DWORD process = GetCurrentProcessId();
        const DWORD self = GetCurrentThreadId();
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        bool done = true;
        bool listed = Thread32First(snapshot, &entry) != FALSE;
        if (!listed) done = false;
        for (; listed && done; listed = Thread32Next(snapshot, &entry) != FALSE) {
            if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self) done = noted(entry.th32ThreadID);
        }
        CloseHandle(snapshot);
        return done;
    }

    // A parked thread waits in the kernel and holds nothing. Its end is waited for, so
    // the process ends with the calling thread (and its status) rather than with one
    // of them; the limit only keeps a system that is slow to end threads from hanging.
    void end_parked() {
        for (HANDLE handle : parked_) TerminateThread(handle, 0);
        for (HANDLE handle : parked_) {
            WaitForSingleObject(handle, 2000);
            CloseHandle(handle);
        }
        parked_.clear();
    }

    SRWLOCK lock_ = SRWLOCK_INIT;
    std::vector<HANDLE> parked_;
    std::vector<HANDLE> ending_;
};

// Never destroyed: threads use it while the process exits, and while the library is
// freed a thread whose owner is destroyed after this file's objects may still end.
EndWatch& end_watch = *new EndWatch;
struct EndWatchRelease {
    ~EndWatchRelease() {
        if (kq_plat_unloading()) end_watch.release();
    }
} end_watch_release;

// The threads library's first timed wait of a process looks a system function up,
// which waits for the loader lock (measured under Wine): a library thread doing it
// while the library is freed would never go on. Done at load, by the thread that
// holds that lock, so that no later timed wait needs it.
struct TimedWaitReady {
    TimedWaitReady() {
        std::mutex lock;
        std::condition_variable never;
        std::unique_lock<std::mutex> held(lock);
        never.wait_for(held, std::chrono::microseconds(1));
    }
} timed_wait_ready;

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
        // The last thread that counts ends, and the process with it: nothing is left
        // that could free the library.
        if (end_watch.park_unless_last()) {
            SetEvent(self->done);
            return 0;
        }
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
    // Waited for however long it takes, an unload included: the thread may be running
    // the application's code (a print hook, a callback) or a system call that holds a
    // lock of the C runtime or a resource, and ended there it would keep them for good.
    HANDLE waits[2] = {impl_->done, impl_->thread};
    const bool finished = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
    // A finished thread has left the library's code for good: parked in its kernel wait,
    // or in the system's own thread exit, it holds nothing, and is ended there (its own
    // end would need the loader lock that an unload holds). An ended thread needs no
    // lock to go, so its end is waited for.
    if (finished && WaitForSingleObject(impl_->thread, 0) == WAIT_TIMEOUT) {
        TerminateThread(impl_->thread, 0);
        WaitForSingleObject(impl_->thread, INFINITE);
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
// The loader lock runs a DLL's end on one thread, and a process exit ends every other
// thread first.
bool kq_plat_ends_library() { return true; }
// The DLL's end never runs inside a process exit; a program linked with the library
// lets its runtime order several exits.
bool kq_plat_exiting_here() { return false; }
void kq_plat_call_at_exit_of_this_thread(void (*)()) {}

// The DLL entry point's thread-detach notification.
void kq_plat_thread_ending() { end_watch.thread_ending(); }
