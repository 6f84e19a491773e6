// Captures the library's log lines for a test's lifetime.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tz9test {

class LogCapture {
public:
    LogCapture();   // installs itself as the logger's print hook
    ~LogCapture();  // writes out what is queued, then removes the hook

    // Every line written so far (after the queue is written out).
    std::vector<std::string> lines();
    // Lines containing `part`.
    std::vector<std::string> matching(const std::string& part);
    void clear();

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tz9test
