// Runs a function on a thread of its own with a small, fixed stack, as an application
// thread may have (1 MB is the Windows default; many runtimes give less).
#pragma once

#include <cstddef>
#include <functional>

namespace tz9test {

// Runs work on a new thread with a stack of stack_bytes and waits for it; false when
// no such thread could be made.
bool run_on_small_stack(size_t stack_bytes, const std::function<void()>& work);

}  // namespace tz9test
