#include "support/log_capture.h"

#include <algorithm>
#include <chrono>

#include "cpp_log.h"
#include "kq_log.h"

namespace tz9test {

namespace {
const std::string k_marker_head = "\x01tz9test-log-marker ";
}

LogCapture::LogCapture() {
    AsyncLogger::get_ins()->set_print_func([this](const char* text, size_t len) { on_line(text, len); });
}

LogCapture::~LogCapture() { AsyncLogger::get_ins()->set_print_func({}); }

void LogCapture::on_line(const char* text, size_t len) {
    std::string line(text, len);
    std::lock_guard<std::mutex> guard(mutex_);
    if (line.compare(0, k_marker_head.size(), k_marker_head) == 0) {
        markers_seen_.push_back(line);
    } else {
        lines_.push_back(line);
    }
    cv_.notify_all();
}

std::vector<std::string> LogCapture::lines() {
    std::string marker;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        marker = k_marker_head + std::to_string(next_marker_++);
    }
    kq_log_out("%s", marker.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    // The queue is FIFO: once the marker is out, every earlier line is too.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::find(markers_seen_.begin(), markers_seen_.end(), marker) != markers_seen_.end();
    });
    return lines_;
}

int LogCapture::count(const std::string& text) {
    auto all = lines();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

void LogCapture::clear() {
    lines();
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
}

}  // namespace tz9test
