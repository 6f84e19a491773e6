// The process-wide asynchronous logger behind kq_log_out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <deque>
#include <string>
#include <thread>

template <class T>
class KqKeptAtExit;

#include "kq_os/kq_plat_thread.h"

class AsyncLogger {
public:
    // The process's one logger, created (and its worker started) on first call.
    static AsyncLogger* get_ins();
    ~AsyncLogger();
    AsyncLogger(const AsyncLogger&) = delete;
    AsyncLogger& operator=(const AsyncLogger&) = delete;

    void log(const std::string& text);
    // Replaces the print hook; an empty function writes to m_cout again. When it
    // returns, no call of the old hook is running or will be made, except when the hook
    // itself replaces itself (it runs on the worker, which does not wait for itself).
    void set_print_func(std::function<void(const char*, size_t)> func);
    // Waits until every text queued so far has been written (tests and orderly shutdown).
    void flush();
    // For a process that is ending with its other threads already gone (a Windows
    // process exit), wherever they were: writes every text not yet written out to the
    // standard output handle, in order, from the calling thread, without any lock or
    // allocation (a dead thread may hold them). The text the ended worker was writing
    // may so appear twice. With a hook set nothing is written: the application's objects
    // that it may use are already destroyed by then. Does nothing when no logger was made.
    static void write_out_at_process_exit();
    // Ends the worker once it has written out the queue, and writes from the calling
    // thread what it left (lines queued as it ended, or when no worker could be started).
    // Waits for the worker however long its hook or write takes, unless called from the
    // worker itself. Lines logged after that stay queued. At the process exit (at_exit)
    // a worker that makes no progress with its writes is not waited for, and what is
    // left goes to the standard output handle past the C runtime's stream.
    void stop_worker(bool at_exit);
    // True while a worker thread runs. An idle worker ends itself after k_idle_end_ms, so
    // that a program whose own threads have all ended ends too; the next line starts a
    // new one.
    bool has_worker();
    static constexpr int k_idle_end_ms = 500;
    // Tests: how long an idle worker waits before it ends.
    void set_idle_end_ms(int ms);
    // Tests: how many times the hook was set.
    uint64_t hook_version();

    std::ostream* m_cout;
    std::function<void(const char*, size_t)> print_func;

private:
    friend class KqKeptAtExit<AsyncLogger>;
    // A queued text. Each is also linked, in the order logged, into a chain that the
    // process exit reads with no lock, at whatever instruction the other threads were
    // ended: a text is linked only once whole, marked once written, and unlinked and
    // freed only after that, past the chain's head.
    struct Text {
        explicit Text(const std::string& t) : text(t) {}
        const std::string text;
        std::atomic<bool> written{false};
        std::atomic<Text*> next{nullptr};
    };

    AsyncLogger();
    void logWorker();
    // Writes the texts in order (a hook, the standard output handle at the exit, or the
    // stream), each marked written once out.
    void write_out(const std::deque<Text*>& texts, const std::function<void(const char*, size_t)>& hook,
                   std::ostream& out, bool at_exit);
    // Marks the text written and frees the written texts at the head of the chain;
    // holding m_mutex.
    void mark_written(Text* text);
    // Waits (holding lock) while the worker runs and finishes texts; false when it is
    // stuck in a write.
    bool wait_for_worker_end(std::unique_lock<std::mutex>& lock);
    // Starts a worker unless one runs or the logger was stopped. Never throws: when no
    // thread can be made the texts stay queued for the next try.
    void start_worker_if_needed();

    // m_mutex guards the queue and the hook, and is never held while a text is written:
    // a slow hook does not hold up the threads that log, and a hook may log or replace
    // itself.
    bool m_isRunning = true;            // false once stopped: no worker starts again
    bool m_worker_running = false;      // a worker runs, or is being started
    int m_idle_end_ms = k_idle_end_ms;
    std::deque<Text*> m_queue;          // texts not yet taken by a writer
    // The chain: m_chain_head is a text already written (at first an empty one), the
    // texts after it are the ones not yet unlinked; appended at m_chain_tail under m_mutex.
    std::atomic<Text*> m_chain_head;
    Text* m_chain_tail;
    std::atomic<bool> m_hooked{false};  // print_func is set, for the process exit
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_written;  // a text was written out
    bool m_writing = false;             // the worker is writing a text outside the mutex
    uint64_t m_hook_version = 0;        // counts hook replacements
    uint64_t m_writing_version = 0;     // the hook version the text being written uses
    uint64_t m_written_count = 0;       // texts the workers have written
    std::thread::id m_worker_id;
    // Guards m_worker: the ended worker is joined and a new one started by whichever
    // thread logs next, while an exit may be stopping it.
    std::mutex m_worker_lock;
    KqPlatThread m_worker;
};
