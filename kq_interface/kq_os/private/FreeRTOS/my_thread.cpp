#include "private/FreeRTOS/my_thread.h"

#include <condition_variable>
#include <map>
#include <set>

#include "kq_log.h"

namespace MyThread {

const std::string null_str = "null_t";

namespace {

std::mutex map_lock;
std::map<std::thread::id, std::thread> thread_map;
std::map<std::thread::id, std::string> name_map;
// Ids whose thread object has been taken out of thread_map by a join in progress;
// other joiners of the same id wait on join_done until it is finished.
std::set<std::thread::id> joining;
std::condition_variable join_done;

}  // namespace

namespace detail {

std::unique_lock<std::mutex> lock_registry() { return std::unique_lock<std::mutex>(map_lock); }

void thread_save_locked(const std::thread::id& id, const std::string& name, std::thread& th) {
    thread_map.erase(id);
    thread_map.emplace(id, std::move(th));
    name_map[id] = name;
}

Entries make_entries(const std::string& name) {
    // Made in maps of their own under a key that no thread has, then taken out.
    std::map<std::thread::id, std::thread> threads;
    std::map<std::thread::id, std::string> names;
    threads.emplace(std::thread::id(), std::thread());
    names.emplace(std::thread::id(), name);
    Entries entries;
    entries.thread_node = threads.extract(threads.begin());
    entries.name_node = names.extract(names.begin());
    return entries;
}

void enter_locked(Entries& entries, std::thread& th) noexcept {
    const std::thread::id id = th.get_id();
    // An entry of an old, joined thread with the same id gives way.
    thread_map.erase(id);
    name_map.erase(id);
    entries.thread_node.key() = id;
    entries.thread_node.mapped() = std::move(th);
    thread_map.insert(std::move(entries.thread_node));
    entries.name_node.key() = id;
    name_map.insert(std::move(entries.name_node));
}

}  // namespace detail

void thread_save(const std::thread::id& id, const std::string& name, std::thread& th) {
    std::lock_guard<std::mutex> lock(map_lock);
    detail::thread_save_locked(id, name, th);
}

void join(const std::thread::id& id) {
    std::unique_lock<std::mutex> lock(map_lock);
    join_done.wait(lock, [&id] { return joining.count(id) == 0; });
    auto it = thread_map.find(id);
    if (it == thread_map.end() || !it->second.joinable()) return;
    if (id == std::this_thread::get_id()) {
        // A thread cannot wait for its own end (std::thread::join would throw); a
        // disconnect called from the thread's own callback lands here.
        it->second.detach();
        KQ_LOG("thread %s joins itself: detached\n", name_map[id].c_str());
        return;
    }
    joining.insert(id);  // may run out of memory: nothing has changed yet
    std::thread th = std::move(it->second);
    lock.unlock();
    th.join();
    lock.lock();
    joining.erase(id);
    join_done.notify_all();
}

void join(const std::vector<std::thread::id>& ids) {
    for (const std::thread::id& id : ids) join(id);
}

void joinall() {
    std::vector<std::thread::id> ids;
    {
        std::lock_guard<std::mutex> lock(map_lock);
        for (const auto& entry : thread_map) ids.push_back(entry.first);
    }
    join(ids);
}

std::string get_name() {
    std::lock_guard<std::mutex> lock(map_lock);
    auto it = name_map.find(std::this_thread::get_id());
    return it == name_map.end() ? null_str : it->second;
}

void add_main_msg(const std::string& name) {
    std::lock_guard<std::mutex> lock(map_lock);
    name_map[std::this_thread::get_id()] = name;
}

}  // namespace MyThread
