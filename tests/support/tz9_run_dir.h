// The test run's own private directory: the port leases, the scan service's
// election and socket of every process of the run live below it, never in the
// user's home, runtime directory or the shared temporary directory.
#pragma once

namespace tz9test {

// The environment variable that names the folder the test script made for its
// run; when unset, a process makes one in the temporary directory itself.
extern const char kRunRootVariable[];

// Hands the library's private-directory seams the run's roots (made on the
// first call of the run's first process). Tests that try other roots call it
// again when done, instead of restoring the system's. No-op where the library
// keeps nothing on disk.
void use_run_private_dir();

// Both at once: the run's name suffix for this process's port leases, and the
// run's private directory. Every test executable does this before its first
// test; a benchmark that leases ports or runs the scan service does it itself.
void enter_private_run();

// Removes what the process that made the run's directory made, with whatever
// its children left there (killed ones too). Only that process does.
void remove_run_private_dir();

// enter_private_run() for as long as it lives, then the directory removed: for
// a benchmark, which has no test environment.
class PrivateRun {
public:
    PrivateRun() { enter_private_run(); }
    ~PrivateRun() { remove_run_private_dir(); }
    PrivateRun(const PrivateRun&) = delete;
    PrivateRun& operator=(const PrivateRun&) = delete;
};

}  // namespace tz9test
