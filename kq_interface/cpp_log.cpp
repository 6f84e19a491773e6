#include "cpp_log.h"

#include <iostream>

AsyncLogger* AsyncLogger::get_ins() {
    static AsyncLogger instance;
    return &instance;
}

AsyncLogger::AsyncLogger() : m_cout(&std::cout) {
    m_worker.start([this] { logWorker(); });
}

AsyncLogger::~AsyncLogger() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_isRunning = false;
    }
    m_cv.notify_one();
    if (!m_worker.join_at_unload()) {
        // The worker was ended by the process exit before it wrote the queue out; no
        // other thread runs now, and the dead worker may still own the mutex.
        write_out_queue();
    }
}

void AsyncLogger::log(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push(text);
    }
    m_cv.notify_one();
}

void AsyncLogger::set_print_func(std::function<void(const char*, size_t)> func) {
    std::lock_guard<std::mutex> lock(m_mutex);
    print_func = std::move(func);
}

void AsyncLogger::flush() {
    // The worker holds the mutex for a whole batch, so an empty queue seen under the
    // mutex means every text has been handed to its output.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_written.wait(lock, [this] { return m_queue.empty(); });
}

void AsyncLogger::write_out_queue() {
    while (!m_queue.empty()) {
        std::string text = std::move(m_queue.front());
        m_queue.pop();
        if (print_func) {
            print_func(text.data(), text.size());
        } else {
            *m_cout << text;
        }
    }
}

void AsyncLogger::logWorker() {
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_queue.empty() || !m_isRunning; });
        write_out_queue();
        m_written.notify_all();
        if (!m_isRunning) return;
    }
}
