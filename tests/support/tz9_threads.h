// The threads of the test process, for tests that check that a library leaves none
// behind.
#pragma once

namespace tz9test {

// How many threads this process has now (-1 when they cannot be listed).
int own_thread_count();

}  // namespace tz9test
