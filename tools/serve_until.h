// Shared by the simulator programs: serve until stdin closes or the given seconds
// pass, calling `tick` every two seconds meanwhile (the boxes' trigger inputs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

inline void serve_until_done(int seconds, const std::function<void()>& tick) {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        auto next = std::chrono::steady_clock::now();
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::chrono::steady_clock::now() < next) continue;
            next += std::chrono::seconds(2);
            tick();
        }
    });
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } else {
        while (getchar() != EOF) {
        }
    }
    done = true;
    ticker.join();
}
