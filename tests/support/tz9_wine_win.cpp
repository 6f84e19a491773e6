/*
 * Detects Wine and adds the child-side probes that make a Wine process exit show in its output. It
 * also holds the parent-side checks that excuse a child stuck in Wine's exit or one that failed to
 * start.
 */
#include <windows.h>

#include "tz9_child_process.h"
#include "tz9_dll_win.h"
#include "tz9_wine.h"

namespace tz9test {

bool running_under_wine() {
    // ntdll exports wine_get_version only under Wine.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void report_library_detach_end() {
    // The handle is never freed, so the probe stays loaded until the process ends.
    if (running_under_wine()) LoadLibraryA(TZ9_EXIT_PROBE_FIRST_LIBRARY);
}

void report_process_detach() {
    if (running_under_wine()) LoadLibraryA(TZ9_EXIT_PROBE_LIBRARY);
}

void report_exiting_thread() {
    // The leading newline keeps the line separate even after output that ended mid-line; the
    // parser takes the id only when a CR or LF follows it.
    if (running_under_wine())
        child_write_now("\nTZ9:exiting-thread " + std::to_string(GetCurrentThreadId()) + "\n");
}

bool in_wine_exit_lock(unsigned long process_id, const std::string& output) {
    if (!running_under_wine()) return false;
    std::vector<unsigned long> threads;
    // When the child's threads cannot be listed, it is not excused.
    return thread_ids(static_cast<DWORD>(process_id), &threads) && wine_exit_stall(output, threads);
}

bool wine_failed_to_start(int code, const std::string& output) {
    // A test program that reached its main has said so before anything else.
    return running_under_wine() && static_cast<unsigned>(code) == 0xC0000142u &&
           output.find("[==========]") == std::string::npos;
}

}  // namespace tz9test
