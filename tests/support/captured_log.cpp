/*
 * Collects the logger's printed lines by installing a hook that appends each line to a
 * mutex-guarded list and wakes any waiters. Waits recount substring matches under that same mutex.
 * flush logs a numbered marker line and waits for it, which relies on lines arriving in the order
 * they were logged.
 */
#include "support/captured_log.h"

#include "cpp_log.h"
#include "kq_log.h"

namespace tz9test {

CapturedLog::CapturedLog() {
    AsyncLogger::get_ins()->set_print_func([this](const char* text, size_t len) {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.emplace_back(text, len);
        cv_.notify_all();
    });
}

// The hook captures this, so an empty function replaces it before the members are destroyed.
CapturedLog::~CapturedLog() { AsyncLogger::get_ins()->set_print_func(std::function<void(const char*, size_t)>()); }

size_t CapturedLog::count_locked(const std::string& needle) const {
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

bool CapturedLog::wait_for(const std::string& needle, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, limit, [&] { return count_locked(needle) >= count; });
}

void CapturedLog::flush() {
    std::string marker = "captured-log-marker-" + std::to_string(++marker_);
    kq_log_out("%s\n", marker.c_str());
    wait_for(marker);
}

size_t CapturedLog::count_containing(const std::string& needle) {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_locked(needle);
}

std::vector<std::string> CapturedLog::lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

std::vector<std::string> CapturedLog::bodies() {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        size_t close = line.find(") ");
        // Example: "(12) started" becomes "started"; a line that does not open with '(' is kept
        // whole.
        out.push_back(line[0] == '(' && close != std::string::npos ? line.substr(close + 2) : line);
    }
    return out;
}

}  // namespace tz9test
