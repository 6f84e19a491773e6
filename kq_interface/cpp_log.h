// The process-wide asynchronous logger behind kq_log_out.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <queue>
#include <string>

#include "kq_os/kq_plat_thread.h"

class AsyncLogger {
public:
    // The process's one logger, created (and its worker started) on first call.
    static AsyncLogger* get_ins();
    ~AsyncLogger();
    AsyncLogger(const AsyncLogger&) = delete;
    AsyncLogger& operator=(const AsyncLogger&) = delete;

    void log(const std::string& text);
    // Replaces the print hook; an empty function writes to m_cout again. Taken under
    // the logger's mutex, so a hook call in progress finishes before the swap.
    void set_print_func(std::function<void(const char*, size_t)> func);
    // Waits until every text queued so far has been written (tests and orderly shutdown).
    void flush();

    std::ostream* m_cout;
    std::function<void(const char*, size_t)> print_func;

private:
    AsyncLogger();
    void logWorker();
    void write_out_queue();

    bool m_isRunning = true;
    std::queue<std::string> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_written;  // a batch was written out
    KqPlatThread m_worker;
};
