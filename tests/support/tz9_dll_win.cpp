/*
 * Helpers for tests that load and free the DLL under Windows. Each round runs on a thread of its
 * own, so a hang is caught by a wait limit, and the thread's exit code is the verdict, with 0
 * meaning success. expect_timed_free and free_with_loader_lock_held share a TimedFree: the body
 * signals its freeing event just before FreeLibrary, which switches the waiting side from the
 * generous limit to the FreeLibrary limit. The other functions count this process's thread and
 * event handles, or list a process's threads.
 */
#include "support/tz9_dll_win.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support/tz9_wait.h"

namespace tz9test {

void expect_load_unload_rounds(LPTHREAD_START_ROUTINE body) {
    for (int round = 0; round < 2; ++round) {
        HANDLE worker = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
        ASSERT_NE(worker, nullptr);
        // An ASSERT failure returns from this function, so a hang in the first round skips the
        // second.
        ASSERT_EQ(WaitForSingleObject(worker, 60000), WAIT_OBJECT_0) << "FreeLibrary hung";
        // 99 stays if GetExitCodeThread fails, so a code that cannot be read also fails the check.
        DWORD code = 99;
        GetExitCodeThread(worker, &code);
        CloseHandle(worker);
        EXPECT_EQ(code, 0u) << "round " << round;
    }
}

void expect_timed_free(LPTHREAD_START_ROUTINE body, TimedFree& timed, DWORD free_limit_ms) {
    // The event is manual-reset, so it must be cleared here; otherwise an earlier round's signal
    // would end the first wait at once.
    ResetEvent(timed.freeing);
    HANDLE worker = CreateThread(nullptr, 0, body, &timed, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    HANDLE waits[2] = {worker, timed.freeing};
    // What comes before FreeLibrary may hold several waits, each with a generous limit of
    // its own that reports its failure through the body's result: this limit only
    // catches a round that hangs.
    const DWORD first = WaitForMultipleObjects(2, waits, FALSE, 4 * k_generous_ms);
    // Index 1 means the body reached FreeLibrary. If the worker ended first, the wait returns
    // index 0 and the second wait is skipped.
    const bool freeing = first == WAIT_OBJECT_0 + 1;
    if (first == WAIT_TIMEOUT || (freeing && WaitForSingleObject(worker, free_limit_ms) != WAIT_OBJECT_0)) {
        std::fprintf(stderr, "round %d: %s\n", timed.round,
                     freeing ? "FreeLibrary has not returned in time" : "the round before FreeLibrary hung");
        std::fflush(stderr);
        // Ends the whole process with exit code 3, without any further unwinding.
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
    // Because this thread takes the lock first, FreeLibrary on this same thread can take it again,
    // while library threads that need it wait until release.
    loader.take();
    SetEvent(timed.freeing);
    const ULONGLONG began = GetTickCount64();
    const BOOL freed = FreeLibrary(lib);
    const ULONGLONG took = GetTickCount64() - began;
    loader.release();
    std::fprintf(stderr, "FreeLibrary %s took %llu ms\n", what, took);
    return freed != FALSE;
}

namespace {

// The system's list of every open handle, and the type of one handle (the layouts the
// system gives them in).
constexpr ULONG k_extended_handle_information = 64;
constexpr ULONG k_object_type_information = 2;
constexpr LONG k_length_mismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT backtrace;
    USHORT type_index;
    ULONG attributes;
    ULONG reserved;
};
struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
struct TypeName {
    USHORT length;
    USHORT capacity;
    PWSTR text;
};

using QuerySystemFn = LONG(NTAPI*)(ULONG what, PVOID into, ULONG length, PULONG needed);
using QueryObjectFn = LONG(NTAPI*)(HANDLE handle, ULONG what, PVOID into, ULONG length, PULONG needed);

}  // namespace

bool own_handle_counts(HandleCounts* counts) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query_system = dll_export<QuerySystemFn>(ntdll, "NtQuerySystemInformation");
    auto query_object = dll_export<QueryObjectFn>(ntdll, "NtQueryObject");
    if (query_system == nullptr || query_object == nullptr) return false;
    // Starts at 64 KiB and grows to at least double, or to the reported need plus slack, while the
    // system answers with a length mismatch. Handles opened between calls can raise the need
    // again, hence up to eight tries.
    std::vector<unsigned char> list(1 << 16);
    LONG status = k_length_mismatch;
    for (int tries = 0; tries < 8 && status == k_length_mismatch; ++tries) {
        ULONG needed = 0;
        status = query_system(k_extended_handle_information, list.data(), static_cast<ULONG>(list.size()), &needed);
        if (status == k_length_mismatch) list.resize(std::max<size_t>(list.size() * 2, needed + 4096));
    }
    if (status != 0) return false;
    const auto* handles = reinterpret_cast<const HandleList*>(list.data());
    const ULONG_PTR self = GetCurrentProcessId();
    *counts = HandleCounts();
    // Aligned for the pointer inside the type name structure read from it.
    alignas(8) unsigned char type[1024];
    for (ULONG_PTR i = 0; i < handles->count; ++i) {
        const HandleEntry& entry = handles->entries[i];
        if (entry.process_id != self) continue;
        // A handle closed since the list was made has no type any more: not counted.
        if (query_object(reinterpret_cast<HANDLE>(entry.handle), k_object_type_information, type, sizeof type,
                         nullptr) != 0)
            continue;
        const auto* name = reinterpret_cast<const TypeName*>(type);
        // length is in bytes, hence the division to get a count of wide characters.
        const std::wstring kind(name->text, name->length / sizeof(wchar_t));
        if (kind == L"Thread") ++counts->threads;
        if (kind == L"Event") ++counts->events;
    }
    return true;
}

int thread_count(DWORD process_id) {
    std::vector<unsigned long> ids;
    // -1 when the snapshot cannot be made, so a failure is not mistaken for a process with no
    // threads.
    return thread_ids(process_id, &ids) ? static_cast<int>(ids.size()) : -1;
}

bool thread_ids(DWORD process_id, std::vector<unsigned long>* ids) {
    // A thread snapshot covers every process in the system, so entries are filtered by owner
    // below.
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
