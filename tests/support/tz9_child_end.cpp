/*
 * Polls a child in 250 ms steps until it exits, it sits in Wine's exit lock for ten seconds, or
 * the limit passes, killing and reaping it in the latter two cases.
 */
#include "support/tz9_child_end.h"

#include <chrono>

#include "support/tz9_wine.h"

namespace tz9test {

namespace {
constexpr int k_wine_exit_lock_ms = 10000;  // that long in that state: no slow exit
}

ChildEnd watch_child_end(ChildProcess& child, int limit_ms, int* code) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::milliseconds(limit_ms);
    // Read only after a poll has set locked, which sets this too.
    auto locked_since = give_up;
    bool locked = false;
    while (Clock::now() < give_up) {
        if (child.ended_within(250, code))
            return wine_failed_to_start(*code, child.output()) ? ChildEnd::wine_no_start : ChildEnd::in_time;
        if (!in_wine_exit_lock(child.id(), child.output())) {
            // Any poll that finds the child out of the lock restarts the ten seconds.
            locked = false;
        } else if (!locked) {
            locked = true;
            locked_since = Clock::now();
        } else if (Clock::now() - locked_since >= std::chrono::milliseconds(k_wine_exit_lock_ms)) {
            child.kill();
            child.wait();
            return ChildEnd::wine_exit_lock;
        }
    }
    child.kill();
    child.wait();
    return ChildEnd::hung;
}

}  // namespace tz9test
