#include <windows.h>

#include "tz9_dll_win.h"
#include "tz9_wine.h"

namespace tz9test {

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void report_library_detach_end() {
    if (running_under_wine()) LoadLibraryA(TZ9_EXIT_PROBE_FIRST_LIBRARY);
}

void report_process_detach() {
    if (running_under_wine()) LoadLibraryA(TZ9_EXIT_PROBE_LIBRARY);
}

bool in_wine_exit_lock(unsigned long process_id, const std::string& output) {
    if (!running_under_wine() || output.find("TZ9:exit-probe-loaded") == std::string::npos) return false;
    const size_t begun = output.find("TZ9:detach-begun");
    const size_t finished = output.find("TZ9:detach-finished");
    if (begun == std::string::npos)
        return finished == std::string::npos && thread_count(static_cast<DWORD>(process_id)) == 1;
    // The library's notification came between the two lines: nothing of it runs after
    // the second.
    return finished != std::string::npos && finished > begun;
}

bool wine_failed_to_start(int code, const std::string& output) {
    // A test program that reached its main has said so before anything else.
    return running_under_wine() && static_cast<unsigned>(code) == 0xC0000142u &&
           output.find("[==========]") == std::string::npos;
}

}  // namespace tz9test
