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
    HANDLE done = nullptr;    // set once fn has returned; the thread then ends on its own

    void close_handles() {
        for (HANDLE* handle : {&thread, &started, &done}) {
            if (*handle != nullptr) CloseHandle(*handle);
            *handle = nullptr;
        }
    }
};

// The thread's body: returns the event that tells the joiner fn has returned.
extern "C" HANDLE kq_plat_thread_body(void* arg) noexcept {
    auto* self = static_cast<KqPlatThread::Impl*>(arg);
    SetEvent(self->started);
    self->fn();
    return self->done;
}

// The thread's start routine. The thread must really end (a process whose other
// threads have ended lives as long as it does), but once `done` is set an unload may
// unmap this library at once, so no instruction of it may run after that. So the last
// call is a jump: SignalObjectAndWait(done, done, 0, FALSE) sets the event, finds it
// set and gives 0, returning straight into the system's thread start-up code, which
// ends the thread with code 0 (the process's status when it is the last thread). That
// end waits for the loader lock, which an unload holds while it waits for `done` only.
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
    impl_->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->thread = CreateThread(nullptr, 0, &kq_plat_thread_entry, impl_.get(), 0, nullptr);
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
    const bool finished = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
    // Not the thread's end: while the library is freed, that end waits for the unload.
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
