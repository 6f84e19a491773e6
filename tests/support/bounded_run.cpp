/*
 * Runs a test body on its own thread through a packaged task, so the wait can have a time limit
 * and exceptions still pass back.
 */
#include "support/bounded_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tz9test {

void run_bounded(const std::function<void()>& body, int limit_s) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(limit_s)) != std::future_status::ready) {
        std::fprintf(stderr, "run_bounded: body still running after %d s (hang)\n", limit_s);
        std::fflush(stderr);
        // _Exit skips destructors, because destroying the still-joinable runner would call
        // std::terminate.
        std::_Exit(1);
    }
    runner.join();
    done.get();  // rethrows a failure of the body
}

}  // namespace tz9test
