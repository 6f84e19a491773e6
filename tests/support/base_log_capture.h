// Captures the logger's lines while in scope (the hook runs on the logger's worker).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tz9test {

class BaseLogCapture {
public:
    BaseLogCapture();
    ~BaseLogCapture();
    BaseLogCapture(const BaseLogCapture&) = delete;
    BaseLogCapture& operator=(const BaseLogCapture&) = delete;

    // Waits (generously) until a captured line contains `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Lets every line logged so far arrive, then returns them all.
    std::vector<std::string> settle();
    void clear();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace tz9test
