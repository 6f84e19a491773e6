#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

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
#include "src/plat/kq_plat_thread_seam.h"

std::atomic<void (*)(KqPlatThreadPoint)> kq_plat_thread_seam{nullptr};

namespace {

void at_seam(KqPlatThreadPoint point) {
    if (void (*seam)(KqPlatThreadPoint) = kq_plat_thread_seam.load()) seam(point);
}

std::atomic<bool> unloading{false};

// Set when FreeLibrary's detach begins. From then on the unload holds the loader lock,
// so a new thread can no longer run its start-up notifications.
struct UnloadEvent {
    HANDLE value = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~UnloadEvent() {
        if (value != nullptr) CloseHandle(value);
    }
} unload_begun;

// A process ends with its last thread, but a library thread that finishes during an
// unload parks instead of ending (see Impl::run). So the threads that can no longer
// keep the process going are noted here: the parked ones and the program's threads
// that are ending. When a thread finds every other thread of the process among them,
// the parked ones are ended, so that the process ends with it.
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

// Whether the calling thread holds the loader lock (an unload, or a DllMain of the
// application's that calls the library). A thread's start-up notifications and its end
// wait for that lock, so this thread cannot wait for either. The lock's place in the
// process block is the same on every 64-bit Windows and under Wine.
bool holds_loader_lock() {
    const auto* peb = reinterpret_cast<const unsigned char*>(NtCurrentTeb()->ProcessEnvironmentBlock);
    const auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0x110);
    return lock != nullptr && static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(lock->OwningThread)) == GetCurrentThreadId();
}

// Who wins when a new thread's start meets an unload: the thread, by passing the gate
// before it runs its function, or its starter, by closing it first.
enum Gate : int { gate_open, gate_passed, gate_closed };

}  // namespace

struct KqPlatThread::Impl {
    std::function<void()> fn;
    HANDLE thread = nullptr;
    HANDLE passed = nullptr;  // set once the thread has passed its gate: it runs fn
    HANDLE done = nullptr;    // set once fn has returned; no library code of the thread runs after it
    HANDLE parked = nullptr;  // never set: a parked thread waits on it in the kernel
    std::atomic<int> gate{gate_open};
    std::atomic<bool> parks{false};  // set before `done` by a thread that parks

    void close_handles() {
        for (HANDLE* handle : {&thread, &passed, &done, &parked}) {
            if (*handle != nullptr) CloseHandle(*handle);
            *handle = nullptr;
        }
    }

    // The thread's body; returns `done`, which the start routine sets as it leaves.
    HANDLE run() {
        at_seam(KqPlatThreadPoint::before_gate);
        int open = gate_open;
        if (!gate.compare_exchange_strong(open, gate_passed)) {
            // Refused by its starter, which ends it: it waits for that in the kernel,
            // holding nothing, and never runs fn.
            for (;;) Sleep(INFINITE);
        }
        SetEvent(passed);
        fn();
        // During an unload the thread cannot end as threads do: its end waits for the
        // loader lock, which the unload holds while it waits for this thread. It parks
        // in one kernel call with the signal, so it never runs library code again, and
        // the unload's join ends it there. The last thread that counts ends, and the
        // process with it: nothing is left that could free the library.
        if (unload_begun.value == nullptr || unloading.load()) {
            if (!end_watch.park_unless_last()) {
                parks = true;
                SignalObjectAndWait(done, parked, INFINITE, FALSE);
            }
            return done;
        }
        // Outside an unload it ends as threads do: the runtime's detach callbacks free
        // what it kept for the thread. An unload that begins from now on lets it go
        // (see join_at_unload).
        at_seam(KqPlatThreadPoint::before_exit);
        return done;
    }
};

// The thread's body, for the start routine below.
extern "C" HANDLE kq_plat_thread_body(void* arg) noexcept { return static_cast<KqPlatThread::Impl*>(arg)->run(); }

// The thread's start routine. Once `done` is set an unload may unmap this library at
// once, so no instruction of it may run after that. So the last call is a jump:
// SignalObjectAndWait(done, done, 0, FALSE) sets the event, finds it set and gives 0,
// returning straight into the system's thread start-up code, which ends the thread with
// code 0 (the process's status when it is the last thread).
extern "C" DWORD WINAPI kq_plat_thread_entry(LPVOID arg);
#if !defined(__x86_64__)
#error "the thread start routine is written for x86-64"
#endif
asm(R"(
    .text
    .p2align 4
    .globl kq_plat_thread_entry
    .def kq_plat_thread_entry; .scl 2; .type 32; .endef
    .seh_proc kq_plat_thread_entry
kq_plat_thread_entry:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    call kq_plat_thread_body
    movq %rax, %rcx
    movq %rax, %rdx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    addq $40, %rsp
    jmp *__imp_SignalObjectAndWait(%rip)
    .seh_endproc
)");

KqPlatThread::KqPlatThread() : impl_(new Impl) {}
KqPlatThread::~KqPlatThread() { join_at_unload(); }

void KqPlatThread::start(std::function<void()> fn) {
    // A thread left running by a join on itself (the process exits from inside it) is
    // only let go.
    impl_->close_handles();
    impl_->fn = std::move(fn);
    impl_->gate = gate_open;
    impl_->parks = false;
    impl_->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->passed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->thread = CreateThread(nullptr, 0, &kq_plat_thread_entry, impl_.get(), 0, nullptr);
    if (impl_->thread == nullptr) {
        // Reported as std::thread reports it, so the caller knows nothing runs.
        const DWORD error = GetLastError();
        impl_->close_handles();
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
    }
    // A new thread first runs the DLL start-up notifications under the loader lock. When
    // this thread holds it, or an unload does (which may be about to stop this thread
    // and wait for it), the new one may never get past them.
    if (!holds_loader_lock()) {
        HANDLE waits[3] = {impl_->passed, impl_->thread, unload_begun.value};
        const DWORD n = unload_begun.value != nullptr ? 3 : 2;
        if (WaitForMultipleObjects(n, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 2) return;
        at_seam(KqPlatThreadPoint::before_refusal);
    }
    // The gate decides. A thread that has passed it runs fn and is joined as any other:
    // it needs the loader lock no more.
    int open = gate_open;
    if (!impl_->gate.compare_exchange_strong(open, gate_closed)) return;
    // It has run none of the library's code and never will: ended where it waits, at
    // the loader lock or behind its closed gate, holding nothing.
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
    if (finished && impl_->parks.load()) {
        // Parked in its kernel wait, it holds nothing, and is ended there (its own end
        // would need the loader lock that the unload holds). An ended thread needs no
        // lock to go, so its end is waited for.
        TerminateThread(impl_->thread, 0);
        WaitForSingleObject(impl_->thread, INFINITE);
    } else if (finished && !holds_loader_lock()) {
        // Past the library's code, it ends as threads do; that end waits for the loader
        // lock. An unload that holds it lets the thread go: it ends once the unload is
        // over, without this library by then.
        HANDLE ends[2] = {impl_->thread, unload_begun.value};
        WaitForMultipleObjects(unload_begun.value != nullptr ? 2 : 1, ends, FALSE, INFINITE);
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
