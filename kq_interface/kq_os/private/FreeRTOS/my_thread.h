// Thread registry: starts named threads and keeps them under their ids, so that a
// thread can later be joined by id alone.
//
// One mutex guards the registry (connections open and close on many application
// threads); a join waits outside it. An entry stays after its thread was joined and
// is replaced when the runtime hands the same id to a new committed thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace MyThread {

// The name reported for a thread that has none.
extern const std::string null_str;

namespace detail {
std::unique_lock<std::mutex> lock_registry();
// thread_save for a caller that already holds the registry lock.
void thread_save_locked(const std::thread::id& id, const std::string& name, std::thread& th);
// The registry entries of one thread, made before it starts: once it runs, entering it
// allocates nothing and so cannot fail.
struct Entries {
    std::map<std::thread::id, std::thread>::node_type thread_node;
    std::map<std::thread::id, std::string>::node_type name_node;
};
Entries make_entries(const std::string& name);
// Under the registry lock.
void enter_locked(Entries& entries, std::thread& th) noexcept;
}  // namespace detail

// Starts f(args...) on a new thread registered under `name`; returns its id. The
// registry lock is held until the entry exists, so the new thread already finds
// its own name. Throws only before the thread starts (out of memory, no thread).
template <class F, class... Args>
std::thread::id commit(const std::string& name, F&& f, Args&&... args) {
    detail::Entries entries = detail::make_entries(name);
    std::unique_lock<std::mutex> lock = detail::lock_registry();
    std::thread th(std::forward<F>(f), std::forward<Args>(args)...);
    std::thread::id id = th.get_id();
    detail::enter_locked(entries, th);
    return id;
}

// Registers th (moved in) under id with its name, replacing an entry of an old,
// already joined thread with the same id.
void thread_save(const std::thread::id& id, const std::string& name, std::thread& th);

// Waits until the thread registered under id has ended. An unknown id, or a thread
// already joined, returns at once; a second caller joining the same thread at the
// same time waits for it too. The calling thread cannot join itself: its thread is
// detached instead (it is on its way out) and a line is logged.
void join(const std::thread::id& id);
void join(const std::vector<std::thread::id>& ids);
// Joins every registered thread, in id order.
void joinall();

// The calling thread's registered name, or "null_t".
std::string get_name();
// Names the calling thread (one the registry did not start, such as main).
void add_main_msg(const std::string& name);

}  // namespace MyThread
