// A child process loads this DLL after the library. The loader tells the DLLs of the
// process exit in the reverse order of their loading, so its line on standard output
// shows that the exit got as far as the DLL notifications, the library's among them.
#include <windows.h>

namespace {

template <size_t N>
void say(const char (&line)[N]) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, N - 1, &written, nullptr);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) say("TZ9:exit-probe-loaded\n");
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) say("TZ9:detach-begun\n");
    return TRUE;
}
