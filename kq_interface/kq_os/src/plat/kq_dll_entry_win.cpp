// The DLL's entry point, ahead of the C runtime's.
//
// When the process exits, Windows ends every other thread (wherever it was, holding
// whatever locks) before it tells the DLL it is detaching. The runtime would then run
// the library's destructors, which stop and join threads that are already gone and
// take locks that dead threads may hold. So on that detach only the log lines not yet
// written out go to standard output, without a lock or the heap, and the rest is left
// to the system. Every other notification, FreeLibrary's detach included, goes to the runtime;
// a thread's detach is noted first, as a process ends with its last thread.
#include <windows.h>

#include "cpp_log.h"

void kq_plat_mark_unloading();  // the platform thread file's unload flag
void kq_plat_thread_ending();   // and its note of the threads that end
void kq_dll_runtime_attach();   // what the runtime keeps per load (kq_dll_runtime_win.cpp)
void kq_dll_runtime_give_back();

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE dll, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI Tz9DllEntry(HANDLE dll, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        AsyncLogger::write_out_at_process_exit();
        return TRUE;
    }
    if (reason == DLL_PROCESS_ATTACH) kq_dll_runtime_attach();
    if (reason == DLL_PROCESS_DETACH) kq_plat_mark_unloading();
    if (reason == DLL_THREAD_DETACH) kq_plat_thread_ending();
    const BOOL result = DllMainCRTStartup(dll, reason, reserved);
    // Once the runtime has detached, nothing of the DLL runs any more.
    if (reason == DLL_PROCESS_DETACH) kq_dll_runtime_give_back();
    return result;
}
