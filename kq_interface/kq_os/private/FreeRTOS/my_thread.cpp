#include "private/FreeRTOS/my_thread.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "cpp_log.h"
#include "kq_log.h"
#include "kq_os/kq_kept_at_exit.h"
#include "kq_os/kq_plat_thread.h"

namespace MyThread {

const std::string null_str = "null_t";

namespace {

struct Entry {
    std::unique_ptr<KqPlatThread> thread;  // a committed thread; null once joined
    std::thread plain;                     // a thread handed in through thread_save
    std::function<void()> stop;            // empty once called or once a join has begun
    bool stoppable = false;                // committed with a stop function
    bool stopped = false;                  // stop called by the registry: the exit joins it
    uint64_t serial = 0;                   // which thread committed under this id it is
    std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);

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
        if (entry.second.thread && entry.second.returned->load() && entry.first != std::this_thread::get_id())
            tickets.push_back(ticket_of(entry));
    }
}

// One pass of the exit over the registry: tells every stoppable thread to stop and
// gives the threads it is to wait for: those told to stop (now or by an earlier pass
// or commit), those that have returned, and those that another thread is joining after
// telling them to stop itself. Never the thread the exit runs on.
std::vector<Ticket> stop_pass_locked() {
    std::vector<Ticket> tickets;
    const std::thread::id self = std::this_thread::get_id();
    for (auto& entry : reg().thread_map) {
        Entry& e = entry.second;
        if (!e.joinable()) {
            if (entry.first != self && e.stoppable && reg().joining.count(e.serial) != 0)
                tickets.push_back(ticket_of(entry));
            continue;
        }
        tell_to_stop_locked(e);
        if (!e.stopped && (!e.returned->load() || entry.first == self)) {
            // No way to end it, or the exit runs on it: it is left running and its
            // thread object is never destroyed.
            (void)e.thread.release();
            if (e.plain.joinable()) e.plain.detach();
            continue;
        }
        if (entry.first != self) tickets.push_back(ticket_of(entry));
    }
    return tickets;
}

// Runs when the process exits or the library is unloaded: registered when the first
// thread starts, so it runs before every object made up to then (the logger included)
// is destroyed; objects kept at exit that were made later run it first themselves
// (kq_kept_at_exit.h). Joins by ticket: while it joins, the application may join the
// same threads and start new ones under their ids. Those started meanwhile are told to
// stop as they start, and joined by a further pass. One started after the last pass is
// left to its owner, as any thread of a program that goes on in its exit.
void stop_all_at_exit() {
    for (;;) {
        std::vector<Ticket> tickets;
        {
            std::lock_guard<std::mutex> lock(reg().map_lock);
            tickets = stop_pass_locked();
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
    std::shared_ptr<std::atomic<bool>> returned = entry.returned;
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
            kq_plat_call_at_unload(stop_all_at_exit);
            ++exit_calls_registered;
            threads_started = true;
        }
        entry.thread->start([body = std::move(body), returned, &id_lock, &id_known, &id] {
            {
                // Notified under the lock: once it is released, commit may return and
                // these three are gone.
                std::lock_guard<std::mutex> g(id_lock);
                id = std::this_thread::get_id();
                id_known.notify_one();
            }
            body();
            std::lock_guard<std::mutex> lock(reg().map_lock);
            returned->store(true);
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

void kq_stop_registry_threads() {
    if (MyThread::threads_started) MyThread::stop_all_at_exit();
}
