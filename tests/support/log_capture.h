// Captures the logger's lines for a test; restores standard output when destroyed.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tz9test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line logged before the call, once the logger has written them out.
    std::vector<std::string> lines();
    // Number of captured lines that contain the text.
    int count(const std::string& text);
    bool contains(const std::string& text) { return count(text) > 0; }
    void clear();

private:
    void on_line(const char* text, size_t len);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::string> markers_seen_;
    unsigned next_marker_ = 0;
};

}  // namespace tz9test
