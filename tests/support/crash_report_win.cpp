// Linked into every Windows test executable (and so into the children its tests start,
// which run the same executable): a crash fails the process, every time.
//
// Wine gives a process that dies of an unhandled exception a status of its own
// choosing: a write through a null pointer ended with status 0 about one time in
// three, a stack overflow on a second thread every time. So the earliest constructor
// of the program installs an unhandled-exception filter and an abort handler that
// report the crash on standard error and end the process at once with a failure
// status: the exception code (as Windows would give) or 3 for an abort. An uncaught
// C++ exception or std::terminate reaches the abort through the C++ runtime's own
// report of it.
//
// The constructor also leaves the mark that the Wine runner (cmake/wine-run.sh.in)
// asks for in TZ9_WINE_RUN_STARTED: the program's own code ran, so a failed run is
// the program's and is never run again.
#include <windows.h>

#include <csignal>
#include <cstdlib>

namespace {

// The report is put together without the C runtime: the crashed thread may hold its
// locks, and a stack overflow leaves little room.
class Line {
public:
    Line& text(const char* s) {
        while (*s != '\0' && used_ < sizeof(buf_)) buf_[used_++] = *s++;
        return *this;
    }
    Line& hex(unsigned long long value) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        text("0x");
        while (n > 0 && used_ < sizeof(buf_)) buf_[used_++] = digits[--n];
        return *this;
    }
    Line& number(unsigned long value) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && used_ < sizeof(buf_)) buf_[used_++] = digits[--n];
        return *this;
    }
    // A line of its own on standard error, in one write.
    void say() {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), buf_, static_cast<DWORD>(used_), &written, nullptr);
    }

private:
    char buf_[256];
    size_t used_ = 0;
};

[[noreturn]] void end_as_failed(DWORD status) {
    // TerminateProcess runs nothing more of the program: no DLL notification waits
    // for a lock the crashed thread holds.
    for (;;) TerminateProcess(GetCurrentProcess(), status);
}

// libgcc raises a C++ exception as this code and, when no frame takes it, lets the
// C++ runtime call std::terminate once the search is continued (as the C runtime's
// own filter, which this one replaces, does).
bool is_continuable_cxx_throw(const EXCEPTION_RECORD& record) {
    const DWORD gcc_magic = (DWORD{'G'} << 16) | (DWORD{'C'} << 8) | DWORD{'C'} | (DWORD{1} << 29);
    return (record.ExceptionCode & 0x20FFFFFFu) == gcc_magic && (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    if (is_continuable_cxx_throw(record)) return EXCEPTION_CONTINUE_EXECUTION;
    Line line;
    line.text("\nTZ9 crash: unhandled exception ").hex(record.ExceptionCode);
    line.text(" at ").hex(reinterpret_cast<ULONG_PTR>(record.ExceptionAddress));
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
        const ULONG_PTR access = record.ExceptionInformation[0];
        line.text(access == 0 ? " (read of " : access == 1 ? " (write to " : " (execution of ");
        line.hex(record.ExceptionInformation[1]).text(")");
    }
    line.text(" in thread ").number(GetCurrentThreadId()).text("; the process ends as failed\n").say();
    // A status whose low byte is 0 would reach Wine's caller as 0.
    end_as_failed((record.ExceptionCode & 0xFFu) != 0 ? record.ExceptionCode : 0xE0000001u);
}

// Wine dispatches a stack overflow on what is left of the thread's stack, about a page:
// too little to reach the unhandled-exception filter (it ended the thread alone, and the
// process went on), but enough for a vectored handler. No test handles one.
LONG WINAPI on_stack_overflow(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
    return on_unhandled_exception(info);
}

void on_abort(int) {
    Line().text("\nTZ9 crash: abort in thread ").number(GetCurrentThreadId()).text("; the process ends as failed\n").say();
    end_as_failed(3);  // the C runtime's own status for an abort
}

// The runner's mark: an empty file at the path it gave; the variable goes, so the
// children of the program do not leave it too.
void leave_started_mark() {
    const wchar_t name[] = L"TZ9_WINE_RUN_STARTED";
    wchar_t path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(name, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    _putenv_s("TZ9_WINE_RUN_STARTED", "");
    SetEnvironmentVariableW(name, nullptr);
}

__attribute__((constructor(101))) void fail_every_crash() {
    SetUnhandledExceptionFilter(on_unhandled_exception);
    AddVectoredExceptionHandler(1, on_stack_overflow);
    std::signal(SIGABRT, on_abort);
    leave_started_mark();
}

}  // namespace
