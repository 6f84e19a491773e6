/*
 * Swaps the logger's print hook for one that appends each line to lines_ under mutex_. Every read
 * flushes the logger first, so lines queued before the call are included.
 */
#include "support/log_capture.h"

#include "cpp_log.h"

namespace tz9test {

LogCapture::LogCapture() {
    // The flush comes before the hook is installed, so lines already queued go to the old output
    // and stay out of the capture.
    AsyncLogger::get_ins()->flush();
    AsyncLogger::get_ins()->set_print_func([this](const char* text, size_t len) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(text, len);
    });
}

LogCapture::~LogCapture() {
    // The flush happens while the hook is still in place, so queued lines still land here before
    // it is removed.
    AsyncLogger::get_ins()->flush();
    AsyncLogger::get_ins()->set_print_func(nullptr);
}

std::vector<std::string> LogCapture::lines() {
    AsyncLogger::get_ins()->flush();
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can iterate without holding the lock.
    return lines_;
}

std::vector<std::string> LogCapture::matching(const std::string& part) {
    std::vector<std::string> found;
    for (auto& line : lines()) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

void LogCapture::clear() {
    AsyncLogger::get_ins()->flush();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace tz9test
