/*
 * Polling and deadline helpers on steady_clock.
 */
#include "support/tz9_wait.h"

#include <chrono>
#include <thread>

namespace tz9test {

bool wait_until(const std::function<bool()>& done, int limit_ms, int pause_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // done is checked again after each pause before the deadline is, so a condition that turns
    // true during the last pause still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

int ms_left(std::chrono::steady_clock::time_point end) {
    // Rounding up turns 0.3 ms left into 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace tz9test
