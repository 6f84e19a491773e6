// Thread registry: starts named threads and keeps them under their ids, so that a
// thread can later be joined by id alone.
//
// One mutex guards the registry (connections open and close on many application
// threads); a join waits outside it. An entry stays after its thread was joined and
// is replaced when the runtime hands the same id to a new committed thread.
//
// Committed threads are the library's joinable-at-unload kind (kq_plat_thread.h), so
// they can be joined while a Windows DLL is being freed. When the process exits, or
// the library is unloaded, with threads still running (an application that never
// disconnected), the registry asks each to stop through the stop function it was
// committed with and joins it, before the objects those threads use are destroyed;
// one committed while that is under way is told to stop at once. An unload waits for
// each, callbacks in progress included; a process exit waits only for those inside the
// library's own code (see AppCode), never for one running the application's code or
// ending the process itself (from inside a callback): those are left running. The
// registry itself stays through the process exit, as other threads may still use it;
// only an unload destroys it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace MyThread {

// The name reported for a thread that has none.
extern const std::string null_str;

// One committed thread: its id, and which of the threads committed under that id it is.
// The runtime hands the id of a joined thread to a later one, so an id alone may name a
// newer thread than its owner's once another thread (the process exit) joined the old.
struct Ticket {
    std::thread::id id;
    uint64_t serial = 0;  // 0: no thread

    bool empty() const { return serial == 0; }
};

namespace detail {
Ticket start(const std::string& name, std::function<void()> body, std::function<void()> stop);
// Tests: how many times the registry has registered its exit call (once per load).
int exit_call_registrations();
}  // namespace detail

// Starts f(args...) on a new thread registered under `name`; returns its id. The new
// thread already finds its own name.
template <class F, class... Args>
std::thread::id commit(const std::string& name, F&& f, Args&&... args) {
    return detail::start(name, std::bind(std::forward<F>(f), std::forward<Args>(args)...), nullptr).id;
}

// commit for a thread that runs until told to stop, returning its ticket, by which
// the owner joins this thread and no other. `stop` tells it (it must not block), and
// is called at most once: when the process exits or the library is unloaded with the
// thread still running, or before this returns when the thread is committed while
// that is under way. Once a join of the thread has begun, from any thread, stop is
// never called again, so the owner may free what it touches after that.
template <class F, class... Args>
Ticket commit_stoppable(const std::string& name, std::function<void()> stop, F&& f, Args&&... args) {
    return detail::start(name, std::bind(std::forward<F>(f), std::forward<Args>(args)...), std::move(stop));
}

// Registers th (moved in) under id with its name, replacing an entry of an old,
// already joined thread with the same id.
void thread_save(const std::thread::id& id, const std::string& name, std::thread& th);

// Waits until the thread registered under id has ended. An unknown id, or a thread
// already joined, returns at once; a second caller joining the same thread at the
// same time waits for it too. The calling thread cannot join itself: it returns at
// once (a line is logged), and the thread is joined after it has ended, by the next
// commit or join of another thread, or when the library goes.
void join(const std::thread::id& id);
void join(const std::vector<std::thread::id>& ids);
// The same for the thread of the ticket only: when a newer thread has its id, the
// ticket's thread was joined already and this returns at once. An empty ticket too.
void join(const Ticket& ticket);
// Joins every registered thread, in id order.
void joinall();

// Marks the calling thread, when the registry started it, as running the application's
// code (a callback) while this lives, so that a process exit does not wait for it: the
// exit waits only for threads inside the library's own code, which stop promptly when
// told. A thread the exit has begun to wait for enters no application code any more
// (entered() is false: the callback is not called). A thread the exit left inside the
// application's code stops for good where it comes back (this destructor), touching
// nothing of the library again; the process ends with it. On other threads, and
// nested, it changes nothing.
class AppCode {
public:
    AppCode();
    ~AppCode();
    AppCode(const AppCode&) = delete;
    AppCode& operator=(const AppCode&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = true;
    void* state_ = nullptr;  // the thread's state, when this marked it
};

// Makes the registry now rather than at its first use, so that an object made after
// this call, which joins committed threads when it is destroyed, goes before it.
void make_registry();

// The calling thread's registered name, or "null_t".
std::string get_name();
// Names the calling thread (one the registry did not start, such as main).
void add_main_msg(const std::string& name);

}  // namespace MyThread
