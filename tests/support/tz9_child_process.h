// Runs this test executable again as a child process that executes one test
// (normally a DISABLED_ one that only makes sense as a child), with a pipe to
// its standard input and one from its standard output.
#pragma once

#include <memory>
#include <string>

#include "support/tz9_wait.h"

namespace tz9test {

class ChildProcess {
public:
    // `test` is the full gtest name, e.g. "LeaseChild.DISABLED_HoldCom3". With
    // with_stderr the child's standard error joins its output (sanitizer reports).
    explicit ChildProcess(const std::string& test, bool with_stderr = false);
    ~ChildProcess();  // closes its input and waits for the end
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits (up to limit_ms) for an output line "TZ9:" + tag (see end_of_tag_line);
    // false if the child ended or the time passed first.
    bool wait_for(const std::string& tag, int limit_ms = k_generous_ms);
    // Closes the child's input: a child waiting in child_wait_for_parent() goes on.
    void release();
    // Waits for the end, collecting the child's output meanwhile (a child that writes
    // more than the pipe holds would otherwise wait for a reader for good); the exit
    // code.
    int wait();
    // Waits up to limit_ms for the end, collecting the child's output; false (and the
    // child killed) when it is still running then.
    bool ends_within(int limit_ms, int* code);
    // The same, but a child still running is left running.
    bool ended_within(int limit_ms, int* code);
    // The child's process id.
    unsigned long id() const;
    // What the child wrote to its standard output and no wait_for consumed yet.
    const std::string& output() const { return pending_; }
    // Whether the running child has the file at path open (on Windows: whether any
    // process has, as the file then refuses an exclusive open).
    bool holds_file(const std::string& path) const;
    // Ends the child at once, as SIGKILL does: nothing of it runs any more.
    void kill();

private:
    // Waits for the end of a child whose output needs no more reading; the exit code.
    int reap();
    struct Os;
    Os* os_;
    std::string pending_;
};

// Starts a ChildProcess running `test` and waits for its line "TZ9:" + tag. A child
// that Wine could not set up (see tz9_wine.h) is started again, a few times at most;
// null when no child said the tag.
std::unique_ptr<ChildProcess> start_child_saying(const std::string& test, const std::string& tag);

// Where the line "TZ9:" + tag ends in a child's output (past its line end); npos
// while no whole line says it. A tag counts only as a line of its own: the same text
// inside another line, or cut by one, is not the child saying it.
size_t end_of_tag_line(const std::string& output, const std::string& tag);

// Child side: writes the line "TZ9:" + tag to standard output at once, in one write
// past the C runtime's stream (after what that stream holds), so that no line another
// thread writes meanwhile lands inside it.
void child_say(const std::string& tag);
// Child side: writes text to standard output in one system call, past the C runtime's
// buffer: a thread cut short by the process exit leaves nothing half-flushed that the
// runtime would write a second time.
void child_write_now(const std::string& text);
// Child side: blocks until the parent releases it (its standard input closes).
void child_wait_for_parent();
// Child side: fills the pipe of standard output (the C runtime's buffer is flushed
// first) until it takes not one byte more, so that the next write to it waits until
// the parent reads again; meant for a parent that has stopped reading (it releases
// the child first). False when standard output is no pipe that can be filled so.
bool child_fill_stdout_pipe();
// Child side: ends the process at once, skipping destructors and cleanup.
[[noreturn]] void child_exit_now(int code);

}  // namespace tz9test
