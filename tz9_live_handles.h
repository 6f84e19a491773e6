// The handles that the application holds open (connections, direct connections).
//
// An exported function uses a handle only after finding it here, and keeps the object
// alive by its shared pointer while it works; a NULL, closed or made-up handle is
// simply not found. Closing takes the handle out first, so a second close finds nothing.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "kq_os/kq_kept_at_exit.h"

template <class T>
class Tz9LiveHandles {
public:
    Tz9LiveHandles() = default;
    Tz9LiveHandles(const Tz9LiveHandles&) = delete;
    Tz9LiveHandles& operator=(const Tz9LiveHandles&) = delete;
    // Handles still open when the library is unloaded are left as they are: closing a
    // connection here would stop and join its thread inside the unload. They stay
    // reachable, as the application's open handles they are.
    ~Tz9LiveHandles() {
        if (!live.empty()) left_open = new Map(std::move(live));
    }

    // Registers obj; its address is the handle the application gets.
    T* add(std::shared_ptr<T> obj) {
        T* handle = obj.get();
        std::lock_guard<std::mutex> guard(lock);
        live.emplace(handle, std::move(obj));
        return handle;
    }
    // The object behind handle, or empty.
    std::shared_ptr<T> find(const void* handle) const {
        std::lock_guard<std::mutex> guard(lock);
        auto it = live.find(handle);
        return it == live.end() ? nullptr : it->second;
    }
    // Unregisters handle and returns its object (empty when it was not registered).
    std::shared_ptr<T> take(const void* handle) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = live.find(handle);
        if (it == live.end()) return nullptr;
        std::shared_ptr<T> obj = std::move(it->second);
        live.erase(it);
        return obj;
    }

private:
    using Map = std::unordered_map<const void*, std::shared_ptr<T>>;
    static inline Map* left_open = nullptr;
    mutable std::mutex lock;
    Map live;
};

// The process's one set per handle type.
// Kept through the process exit: an application thread may be using a handle then.
template <class T>
Tz9LiveHandles<T>& tz9_live_handles() {
    static KqKeptAtExit<Tz9LiveHandles<T>> set;
    return set.get();
}
