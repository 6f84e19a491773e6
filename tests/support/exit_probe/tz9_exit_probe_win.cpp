// A child process loads this DLL twice over, as two builds: the "last" one after the
// library, the "first" one before it. The loader tells the DLLs of the process exit in
// the reverse order of their loading, so the last one's line shows that the exit got
// as far as the DLL notifications, and the first one's that the library's own
// notification has returned.
#include <windows.h>

namespace {

template <size_t N>
void say(const char (&line)[N]) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, N - 1, &written, nullptr);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
#ifdef TZ9_EXIT_PROBE_FIRST
    if (reason == DLL_PROCESS_ATTACH) say("TZ9:exit-probe-first-loaded\n");
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) say("TZ9:detach-finished\n");
#else
    if (reason == DLL_PROCESS_ATTACH) say("TZ9:exit-probe-loaded\n");
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) say("TZ9:detach-begun\n");
#endif
    return TRUE;
}
