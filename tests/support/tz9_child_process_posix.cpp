/*
 * Starts another run of this same test executable, limited to one test and wired to two pipes. The
 * parent writes the child's stdin and reads its stdout, and its stderr too when asked, into
 * pending_. wait_for and ended_within both append to pending_, so text one of them leaves
 * unconsumed stays there for the next call. The exit status is collected once and kept in Os,
 * which kill, reap and the destructor all check. The free functions act on the calling process's
 * own stdout, for use inside a child.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>

#include "tz9_child_process.h"

namespace tz9test {

namespace {
// One read of what the child wrote, appended to into: its size, 0 at the pipe's end.
ssize_t read_into(int fd, std::string& into) {
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    // Callers tell 0 (every writer closed) apart from a negative error: wait_for stops on either,
    // while ended_within treats only 0 as the end.
    return n;
}
}  // namespace

struct ChildProcess::Os {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    bool reaped = false;
    int status = 0;
};

ChildProcess::ChildProcess(const std::string& test, bool with_stderr) : os_(new Os) {
    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of exec'd programs; the copies dup2 makes in the child do not
    // carry the flag, so only descriptors 0, 1 and 2 reach the test run.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string filter = "--gtest_filter=" + test;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) throw std::runtime_error("no exe");
    exe[n] = 0;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (with_stderr) dup2(out[1], 2);
        execl(exe, exe, filter.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        // Reached only when execl failed; _exit keeps the child from running the parent's atexit
        // handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // Unless the parent closes these, it still holds a writer of its own output pipe, and reads
    // there would never see end of file.
    close(in[0]);
    close(out[1]);
    os_->pid = pid;
    os_->to_child = in[1];
    os_->from_child = out[0];
}

ChildProcess::~ChildProcess() {
    release();
    wait();
    if (os_->from_child >= 0) close(os_->from_child);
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
        // The remaining time is recomputed on each pass, so all the polls together stay within
        // limit_ms; a poll timeout or error only loops back here.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p {os_->from_child, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (read_into(os_->from_child, pending_) <= 0) return false;
    }
}

void ChildProcess::release() {
    if (os_->to_child >= 0) close(os_->to_child);
    os_->to_child = -1;
}

int ChildProcess::reap() {
    if (!os_->reaped && os_->pid > 0) {
        while (waitpid(os_->pid, &os_->status, 0) < 0 && errno == EINTR) {
        }
        os_->reaped = true;
    }
    return WIFEXITED(os_->status) ? WEXITSTATUS(os_->status) : -1;
}

// Example: limit_ms 100 gives about five 20 ms polls. If the pipe is still open after them, a
// non-blocking waitpid decides, and a running child gives false with code left untouched.
bool ChildProcess::ended_within(int limit_ms, int* code) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    bool open = os_->from_child >= 0;
    while (open && std::chrono::steady_clock::now() < end) {
        struct pollfd p {os_->from_child, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (read_into(os_->from_child, pending_) == 0) open = false;  // every writer is gone: the child has ended
    }
    // Still running (or a grandchild holds the pipe)?
    if (open && !os_->reaped) {
        if (waitpid(os_->pid, &os_->status, WNOHANG) != os_->pid) return false;
        os_->reaped = true;
    }
    // What the ended child wrote and the time above left unread is in the pipe already:
    // read up to its end, or to what a grandchild that still holds it has written so far.
    while (open) {
        struct pollfd p {os_->from_child, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        if (read_into(os_->from_child, pending_) <= 0) break;
    }
    *code = reap();
    return true;
}

unsigned long ChildProcess::id() const { return static_cast<unsigned long>(os_->pid); }

bool ChildProcess::holds_file(const std::string& path) const {
    char wanted[PATH_MAX];
    if (realpath(path.c_str(), wanted) == nullptr) return false;
    const std::string fds = "/proc/" + std::to_string(os_->pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool held = false;
    while (dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        held = held || std::string(target) == wanted;
    }
    closedir(dir);
    return held;
}

// Only while unreaped: after waitpid the pid may belong to another process.
void ChildProcess::kill() {
    if (!os_->reaped && os_->pid > 0) ::kill(os_->pid, SIGKILL);
}

void child_exit_now(int code) { _exit(code); }

void child_write_now(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) done += static_cast<size_t>(n);
    }
}

bool stdout_pipe_never_waits(bool on) {
    const int flags = fcntl(1, F_GETFL);
    return flags >= 0 && fcntl(1, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// 0 means a non-blocking pipe is full. Partial counts are returned as they come, and interrupted
// writes are retried.
long stdout_write_what_fits(const char* data, size_t len) {
    for (;;) {
        const ssize_t n = write(1, data, len);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace tz9test
