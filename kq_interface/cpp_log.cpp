#include "cpp_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kq_os/kq_kept_at_exit.h"
#include "src/plat/kq_stdout.h"

namespace {
// The logger once made and until destroyed, for the process-exit path, which must not
// make one.
std::atomic<AsyncLogger*> live_logger{nullptr};

// The last of the C++ streams' start-up objects to go (one per source file that
// includes <iostream>, this one's too) flushes them at the exit under stdout's lock,
// which a thread may hold for good then. One more is kept for the process's life, so
// that none of them waits on that lock. Streams in step with stdio hold nothing of
// their own (stdio writes its buffer out at the exit without waiting); streams an
// application took out of step are flushed here, as their start-up object would have.
struct StreamsAtExit {
    std::ios_base::Init* kept = new std::ios_base::Init;
    ~StreamsAtExit() {
        if (kq_plat_unloading()) {
            if (kq_plat_ends_library()) delete kept;
        } else if (!std::ios_base::sync_with_stdio(true)) {  // only asks: true changes nothing
            std::cout.flush();
            std::cerr.flush();
            std::clog.flush();
        }
    }
} streams_at_exit;

// At the exit, a worker whose write has not finished within this time is taken to
// be stuck (a hook that never returns, a stream whose lock is held for good).
constexpr int k_stuck_write_ms = 5000;

}  // namespace

AsyncLogger* AsyncLogger::get_ins() {
    // At the process exit the worker writes out what is queued and ends, but the logger
    // stays: threads still running may log until the process is gone.
    static KqKeptAtExit<AsyncLogger> instance([](AsyncLogger& logger) { logger.stop_worker(true); });
    return &instance.get();
}

AsyncLogger::AsyncLogger() : m_cout(&std::cout), m_chain_head(new Text(std::string())) {
    m_chain_tail = m_chain_head.load();
    live_logger = this;
}

AsyncLogger::~AsyncLogger() {
    live_logger = nullptr;
    stop_worker(false);
    // The texts logged after the stop stay unwritten.
    for (Text* text = m_chain_head.load(); text != nullptr;) delete std::exchange(text, text->next.load());
}

void AsyncLogger::stop_worker(bool at_exit) {
    bool stuck = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_isRunning = false;
        m_cv.notify_one();
        if (at_exit && std::this_thread::get_id() != m_worker_id) stuck = !wait_for_worker_end(lock);
    }
    // A stuck worker is left where it is: the process ends with it.
    if (!stuck) {
        std::lock_guard<std::mutex> hold(m_worker_lock);
        m_worker.join_at_unload();
    }
    // What no worker wrote: the exit ended the worker before it wrote the queue out (no
    // other thread runs now), the worker is stuck, or no thread could be made for it.
    // A hook in the middle of a call (the process exits from inside it, or it is stuck)
    // is not entered again, and the rest stays queued.
    std::deque<Text*> rest;
    std::function<void(const char*, size_t)> hook;
    std::ostream* out = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_writing && (print_func || !at_exit)) return;
        rest.swap(m_queue);
        hook = print_func;
        out = m_cout;
    }
    write_out(rest, hook, *out, at_exit);
}

bool AsyncLogger::wait_for_worker_end(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        const uint64_t written = m_written_count;
        const bool ended = m_written.wait_for(lock, std::chrono::milliseconds(k_stuck_write_ms), [&] {
            return !m_worker_running || m_written_count != written;
        });
        if (!m_worker_running) return true;
        if (!ended) return !m_writing;  // idle all that time: about to end, not stuck
    }
}

void AsyncLogger::start_worker_if_needed() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_worker_running || !m_isRunning) return;
        m_worker_running = true;
    }
    try {
        std::lock_guard<std::mutex> hold(m_worker_lock);
        m_worker.join_at_unload();  // the worker that ended when idle, if any
        {
            // Stopped meanwhile: its stop has joined the worker it saw, and nothing would
            // join a new one.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_isRunning) throw std::runtime_error("logger stopped");
        }
        m_worker.start([this] { logWorker(); });
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_worker_running = false;
        m_written.notify_all();
    }
}

bool AsyncLogger::has_worker() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_worker_running;
}

uint64_t AsyncLogger::hook_version() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hook_version;
}

void AsyncLogger::set_idle_end_ms(int ms) {
    // A worker waiting now ends when its current wait runs out only if it was not changed.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle_end_ms = ms;
}

void AsyncLogger::log(const std::string& text) {
    bool start = false;
    {
        auto queued = std::make_unique<Text>(text);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(queued.get());
        // Linked whole, after the queue took it (that may throw).
        Text* linked = queued.release();
        m_chain_tail->next.store(linked, std::memory_order_release);
        m_chain_tail = linked;
        start = !m_worker_running;
    }
    if (start) {
        start_worker_if_needed();
    } else {
        m_cv.notify_one();
    }
}

void AsyncLogger::set_print_func(std::function<void(const char*, size_t)> func) {
    std::unique_lock<std::mutex> lock(m_mutex);
    print_func = std::move(func);
    m_hooked = static_cast<bool>(print_func);
    const uint64_t version = ++m_hook_version;
    if (std::this_thread::get_id() == m_worker_id) return;  // called by the hook itself
    // A text being written with an older hook finishes first. One written with this
    // hook or a newer one (set by another thread meanwhile) ends the wait: the worker
    // may go from text to text with that one for as long as lines keep coming.
    m_written.wait(lock, [this, version] { return !m_writing || m_writing_version >= version; });
}

void AsyncLogger::flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_queue.empty() && !m_worker_running) {
        lock.unlock();
        start_worker_if_needed();
        lock.lock();
    }
    // With no worker (stopped, or none could be made) nothing more gets written.
    m_written.wait(lock, [this] { return (m_queue.empty() && !m_writing) || !m_worker_running; });
}

void AsyncLogger::write_out(const std::deque<Text*>& texts, const std::function<void(const char*, size_t)>& hook,
                            std::ostream& out, bool at_exit) {
    for (Text* queued : texts) {
        const std::string& text = queued->text;
        if (hook) {
            hook(text.data(), text.size());
        } else if (at_exit && &out == &std::cout) {
            kq_plat_write_stdout_at_exit(text.data(), text.size());
        } else {
            kq_plat_write_stdout_whole(out, text.data(), text.size());
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        mark_written(queued);
    }
}

void AsyncLogger::mark_written(Text* text) {
    text->written.store(true, std::memory_order_release);
    for (;;) {
        Text* head = m_chain_head.load(std::memory_order_relaxed);
        Text* next = head->next.load(std::memory_order_relaxed);
        if (next == nullptr || !next->written.load(std::memory_order_relaxed)) return;
        // Moved on before the old head goes: the exit never reads a freed text.
        m_chain_head.store(next, std::memory_order_release);
        delete head;
    }
}

void AsyncLogger::write_out_at_process_exit() {
    AsyncLogger* logger = live_logger.load();
    if (logger == nullptr) return;
    // No hook is called: the exit has destroyed the application's objects (those of
    // its static storage, at least), which a hook may use.
    if (logger->m_hooked.load() || logger->m_cout != &std::cout) return;
    // Read as the ended threads left it, whatever they were doing: the chain holds only
    // texts linked whole and not yet freed. A text the ended worker was writing is not
    // marked yet and is written again: twice rather than never or cut.
    const Text* text = logger->m_chain_head.load(std::memory_order_acquire);
    while ((text = text->next.load(std::memory_order_acquire)) != nullptr) {
        if (!text->written.load(std::memory_order_acquire))
            kq_plat_write_stdout_at_exit(text->text.data(), text->text.size());
    }
}

void AsyncLogger::logWorker() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_worker_id = std::this_thread::get_id();
    for (;;) {
        const int idle_ms = m_idle_end_ms;
        const bool woken = m_cv.wait_for(lock, std::chrono::milliseconds(idle_ms),
                                         [this] { return !m_queue.empty() || !m_isRunning; });
        while (!m_queue.empty()) {
            Text* queued = m_queue.front();
            m_queue.pop_front();
            const std::string& text = queued->text;
            // Each text is written with the hook set when it is taken, outside the mutex.
            std::function<void(const char*, size_t)> hook = print_func;
            std::ostream* out = m_cout;
            m_writing = true;
            m_writing_version = m_hook_version;
            lock.unlock();
            if (hook) {
                hook(text.data(), text.size());
            } else {
                kq_plat_write_stdout_whole(*out, text.data(), text.size());
            }
            lock.lock();
            mark_written(queued);
            m_writing = false;
            ++m_written_count;
            m_written.notify_all();
        }
        if (!m_isRunning || (!woken && idle_ms == m_idle_end_ms)) break;
    }
    // Decided under the mutex: a text queued from now on starts a new worker.
    m_worker_running = false;
    m_worker_id = std::thread::id();
    m_written.notify_all();
}
