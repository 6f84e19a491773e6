// Loading the DLL as an application does, for the Windows unload tests.
#pragma once

#include <windows.h>

#include <vector>

namespace tz9test {

// An export of the loaded DLL, through the one function type GCC accepts casts from.
template <typename Fn>
Fn dll_export(HMODULE lib, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(lib, name)));
}

// Runs `body` (load, use, FreeLibrary) twice on threads of its own; fails the test when
// a round hangs for a minute or returns other than 0.
void expect_load_unload_rounds(LPTHREAD_START_ROUTINE body);

// How long a FreeLibrary may take: generous against a loaded machine, and still far
// below "for ever".
constexpr DWORD k_free_limit_ms = 20000;

// A round whose FreeLibrary is timed: the body sets `freeing` right before it calls
// FreeLibrary and returns 0 when all went well.
struct TimedFree {
    HANDLE freeing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int round = 0;
    ~TimedFree() { CloseHandle(freeing); }
};
// Runs body(&timed) on a thread of its own: what comes before FreeLibrary gets a
// generous limit, FreeLibrary itself free_limit_ms. A FreeLibrary that has not
// returned by then holds the loader lock for good, and nothing of this process could
// end cleanly any more: the test process is ended, failing, with the reason.
void expect_timed_free(LPTHREAD_START_ROUTINE body, TimedFree& timed, DWORD free_limit_ms);

// The loader lock, which a test takes a step before FreeLibrary takes it again, so
// that whatever a library thread does that needs it meets it for sure.
class LoaderLock {
public:
    LoaderLock();
    bool usable() const { return lock_ != nullptr && unlock_ != nullptr; }
    void take() { lock_(0, nullptr, &cookie_); }
    void release() { unlock_(0, cookie_); }

private:
    using LockFn = LONG(NTAPI*)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
    using UnlockFn = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
    LockFn lock_;
    UnlockFn unlock_;
    ULONG_PTR cookie_ = 0;
};

// Frees lib with the loader lock taken a step before FreeLibrary takes it again (so
// that whatever a library thread does that needs it meets it for sure), telling
// timed that FreeLibrary begins; prints how long it took under `what` (a figure, not
// a check). Whether FreeLibrary succeeded.
bool free_with_loader_lock_held(HMODULE lib, LoaderLock& loader, TimedFree& timed, const char* what);

// The handles of two kinds that this process has open now.
struct HandleCounts {
    int threads = 0;
    int events = 0;
};
// Counts them by the system's own list of handles and the type of each; false when
// they cannot be listed.
bool own_handle_counts(HandleCounts* counts);

// How many threads the process has now (-1 when they cannot be listed).
int thread_count(DWORD process_id);
// The ids of the threads the process has now; false when they cannot be listed.
bool thread_ids(DWORD process_id, std::vector<unsigned long>* ids);

}  // namespace tz9test
