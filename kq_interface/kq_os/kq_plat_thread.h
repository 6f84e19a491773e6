// A native thread that may be joined while the library is being unloaded.
//
// Windows runs static destructors of a DLL inside the loader lock, where waiting for a
// thread's exit deadlocks (the exit itself needs the lock). This thread reports that
// its function has returned before it exits, and join_at_unload waits for that report.
#pragma once

#include <functional>
#include <memory>

class KqPlatThread {
public:
    KqPlatThread();
    ~KqPlatThread();
    KqPlatThread(const KqPlatThread&) = delete;
    KqPlatThread& operator=(const KqPlatThread&) = delete;

    void start(std::function<void()> fn);
    // Waits until the function has returned and releases the thread. Returns false
    // when the thread ended without finishing it (killed by the process exit), or when
    // called on the thread itself (the process is exiting from inside it): that one is
    // left running, as a thread cannot wait for its own end. While the library is
    // unloaded (Windows), a thread that makes no progress towards its end is taken to
    // wait for what the unload holds: it is ended where it is, and false returned.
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
bool kq_plat_unloading();

