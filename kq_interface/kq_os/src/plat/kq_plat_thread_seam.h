// Points of the Windows thread layer where a test may hold a thread, so that it can force
// the order of a new thread and its starter, or of a finished thread and an unload.
// Internal: nothing of it is exported from the DLL.
#pragma once

#include <atomic>

enum class KqPlatThreadPoint {
    before_gate,     // on a new thread, its start-up notifications over, before it passes its gate
    before_refusal,  // on a starter woken by the unload's start, before it decides whether to refuse
    before_exit,     // on a finished thread that ends as threads do, before it leaves the library's code
};

// Called at each point when set; never set outside tests.
extern std::atomic<void (*)(KqPlatThreadPoint)> kq_plat_thread_seam;

// The unload's start, as the DLL entry point reports it. A test process that calls it
// is one being unloaded from then on.
void kq_plat_mark_unloading();
