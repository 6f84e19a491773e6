// Waits on a condition with a generous limit instead of sleeping a guessed time.
#pragma once

#include <functional>

namespace tz9test {

// How long a test waits for something that must come: long enough for a machine
// busy with other builds, and only ever spent when the thing never comes.
constexpr int k_generous_ms = 60000;

// Polls done every pause_ms (a few milliseconds unless said); false when it is
// still false after limit_ms.
bool wait_until(const std::function<bool()>& done, int limit_ms = k_generous_ms, int pause_ms = 2);

}  // namespace tz9test
