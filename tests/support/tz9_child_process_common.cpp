#include <cstdio>
#include <cstring>
#include <iostream>

#include "tz9_child_process.h"
#include "tz9_wine.h"

namespace tz9test {

// The platform's part of child_fill_stdout_pipe: standard output's pipe switched to
// writes that never wait (on) and back, and one such write: the bytes it took, 0 when
// the pipe is full, -1 on an error.
bool stdout_pipe_never_waits(bool on);
long stdout_write_what_fits(const char* data, size_t len);

int ChildProcess::wait() {
    int code = 0;
    while (!ended_within(k_generous_ms, &code)) {
    }
    return code;
}

bool ChildProcess::ends_within(int limit_ms, int* code) {
    if (ended_within(limit_ms, code)) return true;
    kill();
    wait();
    return false;
}

std::unique_ptr<ChildProcess> start_child_saying(const std::string& test, const std::string& tag) {
    const int k_starts = 3;
    for (int start = 0; start < k_starts; ++start) {
        auto child = std::make_unique<ChildProcess>(test);
        if (child->wait_for(tag)) return child;
        int code = 0;
        if (!child->ends_within(k_generous_ms, &code) || !wine_failed_to_start(code, child->output())) return nullptr;
    }
    return nullptr;
}

size_t end_of_tag_line(const std::string& output, const std::string& tag) {
    const std::string line = "TZ9:" + tag;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        if (at != 0 && output[at - 1] != '\n') continue;
        size_t end = at + line.size();
        if (end < output.size() && output[end] == '\r') ++end;
        if (end < output.size() && output[end] == '\n') return end + 1;
    }
    return std::string::npos;
}

void child_say(const std::string& tag) {
    std::fflush(stdout);
    child_write_now("\nTZ9:" + tag + "\n");
}

void child_wait_for_parent() {
    while (std::fgetc(stdin) != EOF) {
    }
}

bool child_fill_stdout_pipe() {
    std::fflush(stdout);
    if (!stdout_pipe_never_waits(true)) return false;
    // Smaller and smaller writes: a pipe may refuse a large one while a byte still fits.
    char filler[4096];
    std::memset(filler, '~', sizeof filler);
    bool full = false;
    for (size_t size = sizeof filler; size > 0 && !full; size /= 2) {
        long taken = 0;
        while ((taken = stdout_write_what_fits(filler, size)) > 0) {
        }
        full = taken == 0 && size == 1;
        if (taken < 0) break;
    }
    return stdout_pipe_never_waits(false) && full;
}

}  // namespace tz9test
