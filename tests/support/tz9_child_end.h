// Watches a child process end, telling a child stuck inside Wine's own exit, or one
// Wine could not start (see tz9_wine.h), which say nothing about the library, apart
// from one that hung.
#pragma once

#include "support/tz9_child_process.h"

namespace tz9test {

enum class ChildEnd { in_time, hung, wine_exit_lock, wine_no_start };

// Such a child is run again, a few times at most.
inline bool ran_into_wine(ChildEnd end) { return end == ChildEnd::wine_exit_lock || end == ChildEnd::wine_no_start; }

// Waits up to limit_ms for the child's end (its exit code in *code). A child still
// running then, or sitting in Wine's exit lock for ten seconds, is killed.
ChildEnd watch_child_end(ChildProcess& child, int limit_ms, int* code);

}  // namespace tz9test
