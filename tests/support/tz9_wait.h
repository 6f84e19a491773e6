// Waits on a condition with a generous limit instead of sleeping a guessed time.
#pragma once

#include <functional>

namespace tz9test {

// Polls done every few milliseconds; false when it is still false after limit_ms.
bool wait_until(const std::function<bool()>& done, int limit_ms = 10000);

}  // namespace tz9test
