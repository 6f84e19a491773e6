// A native thread that may be joined while the library is being unloaded.
//
// Windows runs static destructors of a DLL inside the loader lock, where waiting for a
// thread's exit deadlocks (the exit itself needs the lock). This thread reports that
// its function has returned before it exits, and join_at_unload waits for that report.
// The wait has no bound: a thread told to stop may be inside the application's code
// (a print hook, a callback) or a system call holding a lock, which it must be left to
// finish. So once it can be told to stop, such a thread makes no call that waits for
// the loader lock.
#pragma once

#include <functional>
#include <memory>

class KqPlatThread {
public:
    KqPlatThread();
    ~KqPlatThread();
    KqPlatThread(const KqPlatThread&) = delete;
    KqPlatThread& operator=(const KqPlatThread&) = delete;

    // Starts fn on a new thread; throws std::system_error when none runs it. Windows: a
    // thread that cannot get past its start-up notifications because the unload (or
    // this thread) holds the loader lock is refused, unless it has already passed the
    // gate before its function: one atomic decides, so a refused thread never runs fn.
    void start(std::function<void()> fn);
    // Waits until the function has returned, however long that takes, and releases the
    // thread. Returns false when the thread ended without finishing it (killed by the
    // process exit), or when called on the thread itself (the process is exiting from
    // inside it): that one is left running, as a thread cannot wait for its own end.
    // Windows: a thread that finished outside an unload ends as threads do (its
    // runtime's detach callbacks run) and its end is waited for, unless that end waits
    // for the loader lock which this thread or an unload holds: it is then let go, past
    // the library's code. Only a thread that finished during an unload is ended, where
    // it parks, holding nothing.
    bool join_at_unload();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Calls fn when the process exits or this library is unloaded, before the objects that
// were made before this call are destroyed (like a static object made now).
void kq_plat_call_at_unload(void (*fn)());
// Only inside such a call (or a static destructor): true when the library is being
// unloaded while the process goes on, false when the process is exiting. Only an
// unload may free what other threads could still be using. Told apart whatever the
// order, an exit that begins while another thread is still loading the library too.
// Decided once for the library, by the first thread to ask: an exit on one thread
// while another unloads the library gets one answer on both.
bool kq_plat_unloading();
// Only there too: whether the calling thread is the one that made that decision, the
// only one that may tear the library down.
bool kq_plat_ends_library();
// Only there too: whether the calling thread is inside exit() (where a process exit
// runs the library's calls on the exiting thread).
bool kq_plat_exiting_here();
// Calls fn on the calling thread when that thread calls exit(), before the process's
// exit calls run (nothing where a process exit ends the other threads first); null
// clears it, as the thread's work ends. Takes the loader's lock the first time (and
// does nothing once the library's end has begun): not on a thread that an unload may
// wait for while it starts.
void kq_plat_call_at_exit_of_this_thread(void (*fn)());

