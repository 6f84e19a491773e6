// The handles that the application holds open (connections, direct connections).
//
// An exported function uses a handle only after finding it here, and keeps the object
// alive by its shared pointer while it works; a NULL, closed or made-up handle is
// simply not found. Closing takes the handle out first, so a second close finds nothing.
//
// Handles the application leaves open when it frees the library are closed by the
// unload, as their close would: a connection's I/O thread is stopped and joined (by the
// thread registry, before the sets go), "AT+stop_acq" is written, the port is closed
// and its lease released, so that the box is free for the library loaded again and for
// other processes, and no thread of the library remains. No callback is made for them
// (no record-stopped call either): the application's code may be gone by then. At a
// process exit they are left as they are, as an application thread may still use them.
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
    // Runs only at an unload (tz9_live_handles keeps the set through a process exit):
    // each object left open is freed here, and its destructor closes it.
    ~Tz9LiveHandles() = default;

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
    mutable std::mutex lock;
    std::unordered_map<const void*, std::shared_ptr<T>> live;
};

// Makes what closing a handle uses (the logger, the thread registry) before a set is
// made, so that it is destroyed after the set.
void tz9_live_handles_make_needs();

// The process's one set per handle type.
// Kept through the process exit: an application thread may be using a handle then.
template <class T>
Tz9LiveHandles<T>& tz9_live_handles() {
    static const bool needs_made = (tz9_live_handles_make_needs(), true);
    (void)needs_made;
    static KqKeptAtExit<Tz9LiveHandles<T>> set;
    return set.get();
}
