// A static object that the process exit leaves in place and only an unload destroys.
//
// A process may exit from any thread while others (the application's, or the
// library's own inside a callback) still run library code; a static destructor run by
// the exit would free what they are using. The process ends soon after and the system
// takes the memory back, so these objects simply stay. An unload destroys them as any
// static object, after the library's threads were stopped and joined.
//
// Such objects are mostly made on first use, after the thread registry's own exit call
// was registered, and so go before it runs. At an unload each first has the registry
// stop and join its threads (once; later ones find none), then is destroyed. At a
// process exit the first of them (or of the registry's call) does the library's whole
// exit work at once: the registry's threads, then every kept object's exit action,
// newest first.
//
// Several threads may run the library's exit-time code at the same time: exit() on two
// threads (from the callbacks of two connections, say), or exit() on one while another
// unloads the library; the C library then runs the registered calls on both, each
// call once, in no fixed order between the two. One thread decides for all of them
// whether the library is unloaded, and only it destroys anything (kq_plat_ends_library);
// at an exit, one of them does the exit work and the others wait for that one.
#pragma once

#include <new>

#include "kq_os/kq_plat_thread.h"

// At an unload: stops and joins the thread registry's threads that are still running.
// Does nothing when the registry never started one.
void kq_stop_registry_threads();

// One kept object's exit action, in the list the exit work runs.
struct KqAtExitAction {
    KqAtExitAction* next = nullptr;
    void (*run)(void* self) = nullptr;
    void* self = nullptr;
};
void kq_at_exit_action_add(KqAtExitAction* action);

// The library's part of a process exit, done once, by the first thread to call it:
// stops the registry's threads, waiting only for those inside the library's own code
// (never one running the application's code or ending the process itself), then runs
// every kept object's exit action, newest first. Another thread that calls it meanwhile
// waits until that is done; a later call returns at once.
void kq_library_exit_work();

// Called on a thread inside exit(): returns when it is the first thread to end the
// process; any other stays here until the first has ended it.
void kq_stay_unless_first_to_exit();

template <class T>
class KqKeptAtExit {
public:
    // at_process_exit, when given, runs at the process exit in place of the destructor
    // (to end a thread of the object's own, say), leaving the object usable.
    explicit KqKeptAtExit(void (*at_process_exit)(T&) = nullptr) : at_process_exit_(at_process_exit) {
        new (storage_) T();
        if (at_process_exit_ == nullptr) return;
        action_.run = [](void* self) {
            auto* kept = static_cast<KqKeptAtExit*>(self);
            kept->at_process_exit_(kept->get());
        };
        action_.self = this;
        kq_at_exit_action_add(&action_);
    }
    ~KqKeptAtExit() {
        if (!kq_plat_unloading()) {
            kq_library_exit_work();
        } else if (kq_plat_ends_library()) {
            kq_stop_registry_threads();
            get().~T();
        }
        // Else another thread unloads the library while this one exits the process: the
        // object stays, whoever uses it, and the process ends.
    }
    KqKeptAtExit(const KqKeptAtExit&) = delete;
    KqKeptAtExit& operator=(const KqKeptAtExit&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    void (*at_process_exit_)(T&);
    KqAtExitAction action_;
    alignas(T) unsigned char storage_[sizeof(T)];
};
