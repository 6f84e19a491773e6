// Runs a simulated box over a link on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/sim/box_simulator.h"
#include "support/sim/sim_link.h"

namespace tz9test {

class BoxSimRunner {
public:
    // speed > 1 runs the box's clock faster than real time (long runs in short tests).
    BoxSimRunner(BoxSimulator& box, std::unique_ptr<SimLink> link, double speed = 1.0);
    ~BoxSimRunner();
    BoxSimRunner(const BoxSimRunner&) = delete;
    BoxSimRunner& operator=(const BoxSimRunner&) = delete;

    SimLink& link() { return *link_; }
    // The box's time base in microseconds (what fire_trigger and feed expect).
    int64_t now_us() const;
    // Random delay of up to max_ms before each write, as a busy host adds.
    void set_jitter_ms(int max_ms) { jitter_ms_ = max_ms; }
    // Called on the runner's thread after each write, with the bytes written
    // (benchmarks time frames from here).
    void set_write_hook(std::function<void(const Bytes&)> hook);

private:
    void run();

    BoxSimulator& box_;
    std::unique_ptr<SimLink> link_;
    double speed_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<int> jitter_ms_{0};
    std::mutex hook_mutex_;
    std::function<void(const Bytes&)> write_hook_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tz9test
