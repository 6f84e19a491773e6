// Waits on a condition with a generous limit instead of sleeping a guessed time.
#pragma once

#include <chrono>
#include <functional>

namespace tz9test {

// How long a test waits for something that must come: long enough for a machine
// busy with other builds, and only ever spent when the thing never comes.
constexpr int k_generous_ms = 60000;

// Polls done every pause_ms (a few milliseconds unless said); false when it is
// still false after limit_ms.
bool wait_until(const std::function<bool()>& done, int limit_ms = k_generous_ms, int pause_ms = 2);

// Whole milliseconds until `end`, rounded up and never below 0: a wait of 0 still looks
// at what has arrived, and a limit shorter than the clock's step is not lost.
int ms_left(std::chrono::steady_clock::time_point end);

}  // namespace tz9test
