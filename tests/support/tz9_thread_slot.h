// A slot of per-thread storage taken from the process, as any module of it takes one
// (TlsAlloc on Windows, a pthread key on Linux). A process has a fixed number of them
// (about a thousand on Windows), so what a loaded library takes must come back when it
// is freed.
#pragma once

namespace tz9test {

class ThreadSlot {
public:
    ThreadSlot();
    ~ThreadSlot();
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    bool taken() const { return taken_; }
    // Which slot it is: the system hands out the lowest free one.
    unsigned long index() const { return index_; }
    // The slot's value on the calling thread; a slot just taken holds none on any thread.
    void* value() const;

private:
    bool taken_;
    unsigned long index_;
};

// The lowest slot free now (what the next module to take one gets); -1 when none is.
long lowest_free_thread_slot();

}  // namespace tz9test
