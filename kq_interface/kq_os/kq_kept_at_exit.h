// A static object that the process exit leaves in place and only an unload destroys.
//
// A process may exit from any thread while others (the application's, or the
// library's own inside a callback) still run library code; a static destructor run by
// the exit would free what they are using. The process ends soon after and the system
// takes the memory back, so these objects simply stay. An unload destroys them as any
// static object, after the library's threads were stopped and joined.
//
// Such objects are mostly made on first use, after the thread registry's own exit call
// was registered, and so go before it runs: each first has the registry stop and join
// its threads (once; later ones find none), whether it is destroyed or given its exit
// action.
#pragma once

#include <new>

#include "kq_os/kq_plat_thread.h"

// Stops and joins the thread registry's threads that are still running (a thread that
// ends the process from inside a callback is left running). Does nothing when the
// registry never started one.
void kq_stop_registry_threads();

template <class T>
class KqKeptAtExit {
public:
    // at_process_exit, when given, runs at the process exit in place of the destructor
    // (to end a thread of the object's own, say), leaving the object usable.
    explicit KqKeptAtExit(void (*at_process_exit)(T&) = nullptr) : at_process_exit_(at_process_exit) {
        new (storage_) T();
    }
    ~KqKeptAtExit() {
        kq_stop_registry_threads();
        if (kq_plat_unloading()) {
            get().~T();
        } else if (at_process_exit_ != nullptr) {
            at_process_exit_(get());
        }
    }
    KqKeptAtExit(const KqKeptAtExit&) = delete;
    KqKeptAtExit& operator=(const KqKeptAtExit&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    void (*at_process_exit_)(T&);
    alignas(T) unsigned char storage_[sizeof(T)];
};
