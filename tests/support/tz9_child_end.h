// Watches a child process end, telling a child stuck inside Wine's own exit (see
// tz9_wine.h), which says nothing about the library, apart from one that hung.
#pragma once

#include "support/tz9_child_process.h"

namespace tz9test {

enum class ChildEnd { in_time, hung, wine_exit_lock };

// Waits up to limit_ms for the child's end (its exit code in *code). A child still
// running then, or sitting in Wine's exit lock for ten seconds, is killed.
ChildEnd watch_child_end(ChildProcess& child, int limit_ms, int* code);

}  // namespace tz9test
