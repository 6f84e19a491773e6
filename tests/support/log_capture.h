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
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line written so far (after the queue is written out).
    std::vector<std::string> lines();
    // Lines containing `part`, and how many there are.
    std::vector<std::string> matching(const std::string& part);
    int count(const std::string& part) { return static_cast<int>(matching(part).size()); }
    bool contains(const std::string& part) { return count(part) > 0; }
    void clear();

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tz9test
