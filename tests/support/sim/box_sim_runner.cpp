/*
 * Drives a BoxSimulator on its own thread. Each pass reads whatever the link delivers, feeds it to
 * the box, adds the frames the box produces on its own schedule, and writes the result back,
 * optionally after a random delay and followed by the write hook.
 */
#include "support/sim/box_sim_runner.h"

#include <random>

namespace tz9test {

BoxSimRunner::BoxSimRunner(BoxSimulator& box, std::unique_ptr<SimLink> link, double speed)
    : box_(box), link_(std::move(link)), speed_(speed), start_(std::chrono::steady_clock::now()) {
    // The thread starts last, after every member it uses has been initialized.
    thread_ = std::thread([this] { run(); });
}

BoxSimRunner::~BoxSimRunner() {
    stop_ = true;
    // The library may have closed the port with the box's last write still waiting.
    link_->abandon();
    thread_.join();
}

int64_t BoxSimRunner::now_us() const {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    // Elapsed real time is scaled by speed_. At speed 10, one real second reads as 10,000,000 µs.
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * speed_);
}

void BoxSimRunner::set_write_hook(std::function<void(const Bytes&)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    write_hook_ = std::move(hook);
}

void BoxSimRunner::run() {
    std::mt19937 random(7);
    uint8_t buffer[4096];
    while (!stop_) {
        int n = link_->read(buffer, sizeof buffer, 2);
        Bytes out;
        if (n > 0) out = box_.feed(buffer, static_cast<size_t>(n), now_us());
        // poll runs even when nothing was read, so the box's scheduled frames keep flowing without
        // any input.
        Bytes frames = box_.poll(now_us());
        out.insert(out.end(), frames.begin(), frames.end());
        if (out.empty()) continue;
        if (int jitter = jitter_ms_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, jitter)(random)));
        }
        link_->write(out.data(), out.size());
        // The hook is called under hook_mutex_, so set_write_hook cannot swap it while a call is
        // running.
        std::lock_guard<std::mutex> lock(hook_mutex_);
        if (write_hook_) write_hook_(out);
    }
}

}  // namespace tz9test
