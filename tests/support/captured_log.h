// Captures the logger's lines for a test: installs a print hook on construction and
// restores standard output on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tz9test {

class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Waits until at least count captured lines contain needle; true when they arrived
    // within limit.
    bool wait_for(const std::string& needle, size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    // Lets every line queued so far arrive (a marker line is logged and awaited).
    void flush();
    size_t count_containing(const std::string& needle);
    std::vector<std::string> lines();
    // Each line with its "(milliseconds) " prefix removed.
    std::vector<std::string> bodies();

private:
    size_t count_locked(const std::string& needle) const;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    unsigned marker_ = 0;
};

}  // namespace tz9test
