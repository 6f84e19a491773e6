#include "support/tz9_dll_win.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <cstdio>

#include "support/tz9_wait.h"

namespace tz9test {

void expect_load_unload_rounds(LPTHREAD_START_ROUTINE body) {
    for (int round = 0; round < 2; ++round) {
        HANDLE worker = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
        ASSERT_NE(worker, nullptr);
        ASSERT_EQ(WaitForSingleObject(worker, 60000), WAIT_OBJECT_0) << "FreeLibrary hung";
        DWORD code = 99;
        GetExitCodeThread(worker, &code);
        CloseHandle(worker);
        EXPECT_EQ(code, 0u) << "round " << round;
    }
}

void expect_timed_free(LPTHREAD_START_ROUTINE body, TimedFree& timed, DWORD free_limit_ms) {
    ResetEvent(timed.freeing);
    HANDLE worker = CreateThread(nullptr, 0, body, &timed, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    HANDLE waits[2] = {worker, timed.freeing};
    // What comes before FreeLibrary may hold several waits, each with a generous limit of
    // its own that reports its failure through the body's result: this limit only
    // catches a round that hangs.
    const DWORD first = WaitForMultipleObjects(2, waits, FALSE, 4 * k_generous_ms);
    const bool freeing = first == WAIT_OBJECT_0 + 1;
    if (first == WAIT_TIMEOUT || (freeing && WaitForSingleObject(worker, free_limit_ms) != WAIT_OBJECT_0)) {
        std::fprintf(stderr, "round %d: %s\n", timed.round,
                     freeing ? "FreeLibrary has not returned in time" : "the round before FreeLibrary hung");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    DWORD code = 99;
    GetExitCodeThread(worker, &code);
    CloseHandle(worker);
    EXPECT_EQ(code, 0u) << "round " << timed.round;
}

LoaderLock::LoaderLock()
    : lock_(dll_export<LockFn>(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock")),
      unlock_(dll_export<UnlockFn>(GetModuleHandleA("ntdll.dll"), "LdrUnlockLoaderLock")) {}

bool free_with_loader_lock_held(HMODULE lib, LoaderLock& loader, TimedFree& timed, const char* what) {
    loader.take();
    SetEvent(timed.freeing);
    const ULONGLONG began = GetTickCount64();
    const BOOL freed = FreeLibrary(lib);
    const ULONGLONG took = GetTickCount64() - began;
    loader.release();
    std::fprintf(stderr, "FreeLibrary %s took %llu ms\n", what, took);
    return freed != FALSE;
}

int thread_count(DWORD process_id) {
    std::vector<unsigned long> ids;
    return thread_ids(process_id, &ids) ? static_cast<int>(ids.size()) : -1;
}

bool thread_ids(DWORD process_id, std::vector<unsigned long>* ids) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    ids->clear();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process_id) ids->push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return true;
}

}  // namespace tz9test
