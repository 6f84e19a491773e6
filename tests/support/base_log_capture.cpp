/*
 * Captures the asynchronous logger's output in memory by replacing its print function, so tests
 * can wait for a line and read what was logged. settle writes a marker through the logger and
 * waits for it to come back, which flushes every earlier line, then drops the marker. The
 * destructor settles before installing an empty print function, so no late line reaches a
 * destroyed capture.
 */
#include "support/base_log_capture.h"

#include <functional>

#include "cpp_log.h"
#include "kq_log.h"

namespace tz9test {

namespace {
constexpr const char* k_marker = "base-log-capture-settle-marker";
}

BaseLogCapture::BaseLogCapture() {
    AsyncLogger::get_ins()->set_print_func([this](const char* text, size_t len) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(text, len);
        cv_.notify_all();
    });
}

BaseLogCapture::~BaseLogCapture() {
    settle();
    AsyncLogger::get_ins()->set_print_func(std::function<void(const char*, size_t)>());
}

bool BaseLogCapture::wait_for(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Rescans every line on each wakeup and returns false if the text did not appear within the
    // limit.
    return cv_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    });
}

std::vector<std::string> BaseLogCapture::settle() {
    // The logger keeps order, so once the marker arrives every earlier line has.
    kq_log_out("%s\n", k_marker);
    wait_for(k_marker);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> kept;
    for (auto& line : lines_) {
        if (line.find(k_marker) == std::string::npos) kept.push_back(std::move(line));
    }
    lines_ = kept;
    return kept;
}

void BaseLogCapture::clear() {
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace tz9test
