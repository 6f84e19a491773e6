// One name suffix per test run: every process of the run (the test executable
// and the children it starts) uses it, so parallel runs on one machine never
// share a scan service or a port lease.
#pragma once

#include <string>

namespace tz9test {

// The environment variable that hands the suffix to children.
extern const char kRunSuffixVariable[];
// The variable by which the test script tags every suffix of its run:
// "test.<tag>.<...>".
extern const char kRunTagVariable[];

// Makes up the run's suffix, or takes the parent's in a child.
std::string test_run_suffix();

// Hands the run's suffix to the scan service's name seam and returns it. Call
// before the scan service starts.
std::string use_private_scan_service();

}  // namespace tz9test
