#include <windows.h>

#include "tz9_dll_win.h"
#include "tz9_wine.h"

namespace tz9test {

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void report_process_detach() {
    if (running_under_wine()) LoadLibraryA(TZ9_EXIT_PROBE_LIBRARY);
}

bool in_wine_exit_lock(unsigned long process_id, const std::string& output) {
    return running_under_wine() && output.find("TZ9:exit-probe-loaded") != std::string::npos &&
           output.find("TZ9:detach-begun") == std::string::npos &&
           thread_count(static_cast<DWORD>(process_id)) == 1;
}

bool wine_failed_to_start(int code, const std::string& output) {
    // A test program that reached its main has said so before anything else.
    return running_under_wine() && static_cast<unsigned>(code) == 0xC0000142u &&
           output.find("[==========]") == std::string::npos;
}

}  // namespace tz9test
