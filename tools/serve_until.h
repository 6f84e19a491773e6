// Shared by the simulator programs: serve until stdin closes or the given seconds pass.
#pragma once

#include <chrono>
#include <cstdio>
#include <thread>

inline void serve_until_done(int seconds) {
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return;
    }
    while (getchar() != EOF) {
    }
}
