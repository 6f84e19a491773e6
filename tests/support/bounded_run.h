// Runs a body that may hang on a fault (a lost wake-up, a deadlock) under a
// generous time limit, so a hang fails the test with a message instead of
// waiting for the runner's time-out.
#pragma once

#include <functional>

namespace tz9test {

// Runs body on a fresh thread and waits up to limit_s seconds for it. On time-out the
// test fails and the process ends at once (the stuck thread cannot be joined).
void run_bounded(const std::function<void()>& body, int limit_s = 60);

}  // namespace tz9test
