#include "cpp_log.h"

#include <atomic>
#include <cstdio>
#include <iostream>

#include "kq_os/kq_kept_at_exit.h"

namespace {
// The logger once made and until destroyed, for the process-exit path, which must not
// make one.
std::atomic<AsyncLogger*> live_logger{nullptr};
}  // namespace

AsyncLogger* AsyncLogger::get_ins() {
    // At the process exit the worker writes out what is queued and ends, but the logger
    // stays: threads still running may log until the process is gone.
    static KqKeptAtExit<AsyncLogger> instance([](AsyncLogger& logger) { logger.stop_worker(); });
    return &instance.get();
}

AsyncLogger::AsyncLogger() : m_cout(&std::cout) {
    m_worker.start([this] { logWorker(); });
    live_logger = this;
}

AsyncLogger::~AsyncLogger() {
    live_logger = nullptr;
    stop_worker();
}

void AsyncLogger::stop_worker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_isRunning = false;
    }
    m_cv.notify_one();
    if (!m_worker.join_at_unload()) {
        // The worker was ended by the process exit before it wrote the queue out (no
        // other thread runs now), or the process exits from inside its hook (a text is
        // being written: the rest stays queued).
        if (!m_writing) write_out_queue();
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
    std::unique_lock<std::mutex> lock(m_mutex);
    print_func = std::move(func);
    const uint64_t version = ++m_hook_version;
    if (std::this_thread::get_id() == m_worker_id) return;  // called by the hook itself
    // A text being written with an older hook finishes first.
    m_written.wait(lock, [this, version] { return !m_writing || m_writing_version == version; });
}

void AsyncLogger::flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_written.wait(lock, [this] { return m_queue.empty() && !m_writing; });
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

void AsyncLogger::write_out_at_process_exit() {
    AsyncLogger* logger = live_logger.load();
    if (logger == nullptr) return;
    // A lock held, or a text half written, by a thread that is gone now: the queue or
    // the output may be in any state, and a hook cut short is not entered again.
    if (!logger->m_mutex.try_lock()) return;
    if (!logger->m_writing) {
        logger->write_out_queue();
        logger->m_cout->flush();
        std::fflush(stdout);
    }
    logger->m_mutex.unlock();
}

void AsyncLogger::logWorker() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_worker_id = std::this_thread::get_id();
    for (;;) {
        m_cv.wait(lock, [this] { return !m_queue.empty() || !m_isRunning; });
        while (!m_queue.empty()) {
            std::string text = std::move(m_queue.front());
            m_queue.pop();
            // Each text is written with the hook set when it is taken, outside the mutex.
            std::function<void(const char*, size_t)> hook = print_func;
            std::ostream* out = m_cout;
            m_writing = true;
            m_writing_version = m_hook_version;
            lock.unlock();
            if (hook) {
                hook(text.data(), text.size());
            } else {
                *out << text;
            }
            lock.lock();
            m_writing = false;
            m_written.notify_all();
        }
        if (!m_isRunning) return;
    }
}
