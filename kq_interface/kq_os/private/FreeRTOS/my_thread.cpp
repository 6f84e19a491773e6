#include "private/FreeRTOS/my_thread.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cpp_log.h"
#include "kq_log.h"
#include "kq_os/kq_kept_at_exit.h"
#include "kq_os/kq_plat_thread.h"

namespace MyThread {

const std::string null_str = "null_t";

namespace {

// Where a committed thread is, as far as a process exit goes.
enum AppState : int {
    e_in_library,    // the library's own code: stops promptly when told
    e_in_app,        // the application's code (AppCode)
    e_waited_for,    // a process exit waits for its end: it enters no application code
    e_left,          // a process exit left it inside the application's code
};

struct ThreadState {
    std::atomic<bool> returned{false};
    std::atomic<int> where{e_in_library};
};

struct Entry {
    std::unique_ptr<KqPlatThread> thread;  // a committed thread; null once joined
    std::thread plain;                     // a thread handed in through thread_save
    std::function<void()> stop;            // empty once called or once a join has begun
    bool stoppable = false;                // committed with a stop function
    bool stopped = false;                  // stop called by the registry: the exit joins it
    uint64_t serial = 0;                   // which thread committed under this id it is
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();

    bool joinable() const { return thread != nullptr || plain.joinable(); }
};

// Set once the first thread was started (and stop_all_at_exit registered), until the
// registry is destroyed. Plain and constant-initialised: asked while the library's
// objects go.
std::atomic<bool> threads_started{false};
std::atomic<int> exit_calls_registered{0};

struct Registry {
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    // Only an unload destroys it: the objects destroyed after it find no thread to stop.
    ~Registry() { threads_started = false; }

    std::mutex map_lock;
    std::map<std::thread::id, Entry> thread_map;
    std::map<std::thread::id, std::string> name_map;
    // Serials of the threads whose thread object a join in progress has taken out of
    // thread_map; other joiners of the same thread wait on join_done until it is done.
    std::set<uint64_t> joining;
    std::condition_variable join_done;
    uint64_t last_serial = 0;
    // The exit (or unload) is stopping and joining the threads: a stoppable thread
    // committed meanwhile is told to stop at once, as the pass over the others is past.
    bool ending = false;
    // Threads a process exit left running: never destroyed (that would wait for them, or
    // end the process), and kept where they can be found.
    std::vector<KqPlatThread*> left;
};

// Kept through the process exit: a thread may join, commit or ask its name while
// another one exits (one of its own threads, or one inside a callback).
Registry& reg() {
    static KqKeptAtExit<Registry> kept;
    return kept.get();
}

Ticket ticket_of(const std::pair<const std::thread::id, Entry>& entry) {
    return Ticket{entry.first, entry.second.serial};
}

void tell_to_stop_locked(Entry& e) {
    if (!e.stop) return;
    e.stop();
    e.stop = nullptr;
    e.stopped = true;
}

// Threads that have returned but were never joined (one that disconnected itself):
// joined by the next commit, so they do not pile up. Fills tickets within the capacity
// it was given, so it allocates nothing.
void returned_unjoined_locked(std::vector<Ticket>& tickets) {
    for (const auto& entry : reg().thread_map) {
        if (tickets.size() == tickets.capacity()) return;
        if (entry.second.thread && entry.second.state->returned.load() && entry.first != std::this_thread::get_id())
            tickets.push_back(ticket_of(entry));
    }
}

void leave_running_locked(Entry& e) {
    if (e.plain.joinable()) e.plain.detach();
    if (!e.thread) return;
    try {
        reg().left.push_back(e.thread.get());
    } catch (const std::exception&) {
        // Out of memory: it is left all the same, only no longer listed.
    }
    (void)e.thread.release();
}

// At a process exit: whether the exit may wait for the thread. Decided with the thread
// under one atomic: either it is inside the library's own code and will not enter the
// application's any more, or it is inside the application's and is left there.
bool exit_may_wait_for(ThreadState& state) {
    for (;;) {
        int where = e_in_library;
        if (state.where.compare_exchange_strong(where, e_waited_for) || where == e_waited_for) return true;
        if (where == e_left || state.where.compare_exchange_strong(where, e_left)) return false;
    }
}

// One pass of the exit (or unload) over the registry: tells every stoppable thread to
// stop and gives the threads it is to wait for: those told to stop (now or by an
// earlier pass or commit), those that have returned, and those that another thread is
// joining after telling them to stop itself. Never the thread the exit runs on, and at
// a process exit none running the application's code.
std::vector<Ticket> stop_pass_locked(bool at_exit) {
    std::vector<Ticket> tickets;
    const std::thread::id self = std::this_thread::get_id();
    for (auto& entry : reg().thread_map) {
        Entry& e = entry.second;
        if (!e.joinable()) {
            if (entry.first != self && e.stoppable && reg().joining.count(e.serial) != 0 &&
                (!at_exit || exit_may_wait_for(*e.state)))
                tickets.push_back(ticket_of(entry));
            continue;
        }
        tell_to_stop_locked(e);
        const bool may_wait = entry.first != self && (!at_exit || exit_may_wait_for(*e.state));
        if (!may_wait || (!e.stopped && !e.state->returned.load())) {
            // No way to end it, or the exit runs on it: it is left running and its
            // thread object is never destroyed.
            leave_running_locked(e);
            continue;
        }
        if (entry.first != self) tickets.push_back(ticket_of(entry));
    }
    return tickets;
}

// Runs when the process exits or the library is unloaded (see library_end below).
// Joins by ticket: while it joins, the application may join the same threads and
// start new ones under their ids. Those started meanwhile are told to stop as they
// start, and joined by a further pass. One started after the last pass is left to its
// owner, as any thread of a program that goes on in its exit.
void stop_all(bool at_exit) {
    for (;;) {
        std::vector<Ticket> tickets;
        {
            std::lock_guard<std::mutex> lock(reg().map_lock);
            tickets = stop_pass_locked(at_exit);
            reg().ending = !tickets.empty();
        }
        if (tickets.empty()) return;
        for (const Ticket& ticket : tickets) join(ticket);
    }
}

// Waits until the thread committed as `serial` under `id` has ended; see join.
void join_locked(std::unique_lock<std::mutex>& lock, const std::thread::id& id, uint64_t serial) {
    auto it = reg().thread_map.find(id);
    if (id == std::this_thread::get_id()) {
        // A thread cannot wait for its own end; a disconnect called from the thread's own
        // callback lands here (and must not wait for a join of it by another thread).
        if (it == reg().thread_map.end() || it->second.serial != serial || !it->second.joinable()) return;
        it->second.stop = nullptr;
        KQ_LOG("thread %s joins itself: joined after its end\n", reg().name_map[id].c_str());
        return;
    }
    reg().join_done.wait(lock, [serial] { return reg().joining.count(serial) == 0; });
    it = reg().thread_map.find(id);
    // Another serial under the id: the runtime gave the id to a newer thread, which it
    // does only once the old one was joined.
    if (it == reg().thread_map.end() || it->second.serial != serial || !it->second.joinable()) return;
    reg().joining.insert(serial);  // may run out of memory: nothing has changed yet
    it->second.stop = nullptr;
    std::unique_ptr<KqPlatThread> committed = std::move(it->second.thread);
    std::thread plain = std::move(it->second.plain);
    lock.unlock();
    if (committed) committed->join_at_unload();
    if (plain.joinable()) plain.join();
    committed.reset();
    lock.lock();
    reg().joining.erase(serial);
    reg().join_done.notify_all();
}

// Registered when the first thread starts, so it runs before every object made up to
// then (the logger included) is destroyed; objects kept at exit that were made later
// run it first themselves (kq_kept_at_exit.h).
void library_end() {
    if (!kq_plat_unloading()) {
        kq_library_exit_work();
    } else if (kq_plat_ends_library()) {
        stop_all(false);
    }
}

}  // namespace

namespace detail {

Ticket start(const std::string& name, std::function<void()> body, std::function<void()> stop) {
    // Everything the registry needs is made before the thread starts: once it runs,
    // entering it allocates nothing and cannot fail, so no thread runs unregistered and
    // no failed start leaves one behind.
    std::map<std::thread::id, Entry> entry_made;
    std::map<std::thread::id, std::string> name_made;
    entry_made[std::thread::id()].thread.reset(new KqPlatThread());
    name_made.emplace(std::thread::id(), name);
    auto entry_node = entry_made.extract(entry_made.begin());
    auto name_node = name_made.extract(name_made.begin());
    Entry& entry = entry_node.mapped();
    entry.stoppable = static_cast<bool>(stop);
    entry.stop = std::move(stop);
    std::shared_ptr<ThreadState> state = entry.state;
    // The thread reports its id before it runs the body; the body's first registry call
    // waits for map_lock, which is held until the entry exists.
    std::mutex id_lock;
    std::condition_variable id_known;
    std::thread::id id;
    uint64_t serial = 0;
    std::vector<Ticket> reap;
    {
        std::lock_guard<std::mutex> lock(reg().map_lock);
        reap.reserve(reg().thread_map.size());
        if (!threads_started) {
            // Once per load: registered again on each start, it would add one more exit
            // call to the system's list per connect.
            AsyncLogger::get_ins();  // made before the exit call, so destroyed after it runs
            kq_plat_call_at_unload(library_end);
            ++exit_calls_registered;
            threads_started = true;
        }
        entry.thread->start([body = std::move(body), state, &id_lock, &id_known, &id] {
            {
                // Notified under the lock: once it is released, commit may return and
                // these three are gone.
                std::lock_guard<std::mutex> g(id_lock);
                id = std::this_thread::get_id();
                id_known.notify_one();
            }
            body();
            kq_plat_call_at_exit_of_this_thread(nullptr);
            std::lock_guard<std::mutex> lock(reg().map_lock);
            state->returned.store(true);
        });
        {
            std::unique_lock<std::mutex> g(id_lock);
            id_known.wait(g, [&id] { return id != std::thread::id(); });
        }
        serial = entry.serial = ++reg().last_serial;
        // An entry of an old, joined thread with the same id gives way.
        reg().thread_map.erase(id);
        reg().name_map.erase(id);
        entry_node.key() = id;
        auto inserted = reg().thread_map.insert(std::move(entry_node));
        name_node.key() = id;
        reg().name_map.insert(std::move(name_node));
        if (reg().ending) tell_to_stop_locked(inserted.position->second);
        returned_unjoined_locked(reap);
    }
    try {
        for (const Ticket& ticket : reap) join(ticket);
    } catch (const std::exception&) {
        // Out of memory: those threads are joined by a later commit or join.
    }
    return Ticket{id, serial};
}

int exit_call_registrations() { return exit_calls_registered; }

}  // namespace detail

void thread_save(const std::thread::id& id, const std::string& name, std::thread& th) {
    std::lock_guard<std::mutex> lock(reg().map_lock);
    Entry entry;
    entry.plain = std::move(th);
    entry.serial = ++reg().last_serial;
    reg().thread_map.erase(id);
    reg().thread_map.emplace(id, std::move(entry));
    reg().name_map[id] = name;
}

void join(const std::thread::id& id) {
    std::unique_lock<std::mutex> lock(reg().map_lock);
    auto it = reg().thread_map.find(id);
    if (it != reg().thread_map.end()) join_locked(lock, id, it->second.serial);
}

void join(const Ticket& ticket) {
    if (ticket.empty()) return;
    std::unique_lock<std::mutex> lock(reg().map_lock);
    join_locked(lock, ticket.id, ticket.serial);
}

void join(const std::vector<std::thread::id>& ids) {
    for (const std::thread::id& id : ids) join(id);
}

void joinall() {
    std::vector<std::thread::id> ids;
    {
        std::lock_guard<std::mutex> lock(reg().map_lock);
        for (const auto& entry : reg().thread_map) ids.push_back(entry.first);
    }
    join(ids);
}

void make_registry() { reg(); }

std::string get_name() {
    std::lock_guard<std::mutex> lock(reg().map_lock);
    auto it = reg().name_map.find(std::this_thread::get_id());
    return it == reg().name_map.end() ? null_str : it->second;
}

void add_main_msg(const std::string& name) {
    std::lock_guard<std::mutex> lock(reg().map_lock);
    reg().name_map[std::this_thread::get_id()] = name;
}

}  // namespace MyThread

MyThread::AppCode::AppCode() {
    ThreadState* state = nullptr;
    {
        // The state lives as long as its thread: this one.
        std::lock_guard<std::mutex> lock(reg().map_lock);
        auto it = reg().thread_map.find(std::this_thread::get_id());
        // Not an entry of an ended thread whose id the runtime gave this one.
        if (it != reg().thread_map.end() && it->second.stoppable && !it->second.state->returned.load())
            state = it->second.state.get();
    }
    if (state == nullptr) return;  // not a thread the exit may wait for
    // The application's code may end the process from here while another thread does.
    // Asked for here, as the thread first runs that code, rather than as it starts: the
    // request takes the loader's lock, which an unload holds while it waits for the
    // library's threads.
    kq_plat_call_at_exit_of_this_thread(kq_stay_unless_first_to_exit);
    int where = e_in_library;
    if (state->where.compare_exchange_strong(where, e_in_app)) {
        state_ = state;
    } else {
        entered_ = where == e_in_app;  // nested: already marked
    }
}

MyThread::AppCode::~AppCode() {
    if (state_ == nullptr) return;
    int where = e_in_app;
    if (static_cast<ThreadState*>(state_)->where.compare_exchange_strong(where, e_in_library)) return;
    // The process exit went on without this thread: the objects it would use next may
    // be gone, so it stays here, holding nothing of the library, until the process ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void kq_stop_registry_threads() {
    if (MyThread::threads_started) MyThread::stop_all(false);
}

namespace {
// The kept objects' exit actions, newest first. Plain and constant-initialised.
std::atomic<KqAtExitAction*> exit_actions{nullptr};
enum ExitWork : int { e_work_not_begun, e_work_running, e_work_done };
std::atomic<int> exit_work{e_work_not_begun};
// Threads by key (0 for none): constant-initialised, as an exit may come while the
// library is still being loaded.
std::atomic<std::size_t> exit_worker{0};
std::atomic<std::size_t> first_exiting{0};
std::size_t thread_key() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }
}  // namespace

void kq_stay_unless_first_to_exit() {
    std::size_t none = 0;
    if (first_exiting.compare_exchange_strong(none, thread_key()) || none == thread_key()) return;
    // exit() on two threads at once: the C library would run the rest of its exit list
    // on both (and free its parts twice). The first ends the process, for both.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void kq_at_exit_action_add(KqAtExitAction* action) {
    action->next = exit_actions.load();
    while (!exit_actions.compare_exchange_weak(action->next, action)) {
    }
}

void kq_library_exit_work() {
    const std::size_t self = thread_key();
    if (exit_worker.load() == self) return;  // did it already
    // Settled before the work is taken: the thread that takes it never stays behind.
    if (kq_plat_exiting_here()) kq_stay_unless_first_to_exit();
    int was = e_work_not_begun;
    if (!exit_work.compare_exchange_strong(was, e_work_running)) {
        // Another thread does it (one unloading the library as the process exits, say),
        // and waits for none of the threads ending the process (they run the
        // application's code, or are its own). This one waits for that work (bounded: it
        // waits only for the library's own code, and the print hook within its bound).
        while (exit_work.load() != e_work_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    exit_worker = self;
    if (MyThread::threads_started) MyThread::stop_all(true);
    for (KqAtExitAction* action = exit_actions.load(); action != nullptr; action = action->next)
        action->run(action->self);
    exit_work = e_work_done;
}
