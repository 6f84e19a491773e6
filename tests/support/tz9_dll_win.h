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

// How many threads the process has now (-1 when they cannot be listed).
int thread_count(DWORD process_id);
// The ids of the threads the process has now; false when they cannot be listed.
bool thread_ids(DWORD process_id, std::vector<unsigned long>* ids);

}  // namespace tz9test
