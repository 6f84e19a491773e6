/*
 * Starts the test executable again with a gtest filter for one test, with its stdin and stdout on
 * anonymous pipes. Output is found with PeekNamedPipe, and only as much as is waiting is read, so
 * a read does not block. wait_for sleeps 5 ms between empty peeks, and ended_within waits on the
 * process handle in 20 ms slices while draining output. reap waits on the handle and returns the
 * raw exit code, which kill sets to 137.
 */
#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "tz9_child_process.h"

namespace tz9test {

struct ChildProcess::Os {
    HANDLE process = nullptr;
    HANDLE to_child = nullptr;
    HANDLE from_child = nullptr;
};

ChildProcess::ChildProcess(const std::string& test, bool with_stderr) : os_(new Os) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    if (!CreatePipe(&in_read, &in_write, &sa, 0) || !CreatePipe(&out_read, &out_write, &sa, 0))
        throw std::runtime_error("pipe");
    // The pipes are created inheritable as a whole, and then the parent's own ends are excluded,
    // so the child inherits only its read end of stdin and its write end of stdout.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_also_run_disabled_tests --gtest_filter=";
    // Each char is widened on its own, so only ASCII test names come through unchanged.
    for (char c : test) cmd.push_back(static_cast<wchar_t>(c));

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    // Without with_stderr, the child shares this process's own standard error.
    si.hStdError = with_stderr ? out_write : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // Wine on a heavily loaded machine has now and then refused to start a process
    // with an internal error (1359); the child never ran, so it is tried again.
    DWORD error = ERROR_SUCCESS;
    for (int tries = 0; tries < 5; ++tries) {
        if (tries > 0) Sleep(200);
        if (CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            error = ERROR_SUCCESS;
            break;
        }
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        for (HANDLE h : {in_read, in_write, out_read, out_write}) CloseHandle(h);
        delete os_;
        throw std::runtime_error("CreateProcess: error " + std::to_string(error));
    }
    CloseHandle(pi.hThread);
    // The child's ends are closed here so that they live only in the child.
    CloseHandle(in_read);
    CloseHandle(out_write);
    os_->process = pi.hProcess;
    os_->to_child = in_write;
    os_->from_child = out_read;
}

ChildProcess::~ChildProcess() {
    release();
    wait();
    CloseHandle(os_->from_child);
    CloseHandle(os_->process);
    delete os_;
}

bool ChildProcess::wait_for(const std::string& tag, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        const size_t said = end_of_tag_line(pending_, tag);
        if (said != std::string::npos) {
            pending_.erase(0, said);
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        DWORD avail = 0;
        // ReadFile below asks for at most what the peek saw, so it does not wait past the
        // deadline; a failed peek gives false.
        if (!PeekNamedPipe(os_->from_child, nullptr, 0, nullptr, &avail, nullptr)) return false;
        if (avail == 0) {
            Sleep(5);
            continue;
        }
        char buf[512];
        DWORD n = 0;
        if (!ReadFile(os_->from_child, buf, avail < sizeof(buf) ? avail : sizeof(buf), &n, nullptr) || n == 0)
            return false;
        pending_.append(buf, n);
    }
}

void ChildProcess::release() {
    if (os_->to_child != nullptr) CloseHandle(os_->to_child);
    os_->to_child = nullptr;
}

int ChildProcess::reap() {
    WaitForSingleObject(os_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(os_->process, &code);
    return static_cast<int>(code);
}

bool ChildProcess::ended_within(int limit_ms, int* code) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        // The process state is sampled before draining, so output written just before the end is
        // still read in the same pass before the loop breaks.
        const bool ended = WaitForSingleObject(os_->process, 20) == WAIT_OBJECT_0;
        DWORD avail = 0;
        while (PeekNamedPipe(os_->from_child, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
            char buf[512];
            DWORD n = 0;
            if (!ReadFile(os_->from_child, buf, avail < sizeof(buf) ? avail : sizeof(buf), &n, nullptr) || n == 0)
                break;
            pending_.append(buf, n);
        }
        if (ended) break;
        if (std::chrono::steady_clock::now() >= end) return false;
    }
    *code = reap();
    return true;
}

unsigned long ChildProcess::id() const { return GetProcessId(os_->process); }

bool ChildProcess::holds_file(const std::string& path) const {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // With no sharing allowed, a sharing violation means some process has the file open, not
    // necessarily the child.
    if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(file);
    return false;
}

// 137 is then what reap reports.
void ChildProcess::kill() { TerminateProcess(os_->process, 137); }

void child_exit_now(int code) { ExitProcess(static_cast<UINT>(code)); }

// A single WriteFile call on the standard output handle, outside any C runtime buffering.
void child_write_now(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// PIPE_NOWAIT makes writes on the stdout pipe return at once with what fits, and
// stdout_write_what_fits reports that count.
bool stdout_pipe_never_waits(bool on) {
    DWORD mode = on ? PIPE_NOWAIT : PIPE_WAIT;
    return SetNamedPipeHandleState(GetStdHandle(STD_OUTPUT_HANDLE), &mode, nullptr, nullptr) != FALSE;
}

long stdout_write_what_fits(const char* data, size_t len) {
    DWORD written = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data, static_cast<DWORD>(len), &written, nullptr)) return -1;
    return static_cast<long>(written);
}

}  // namespace tz9test
