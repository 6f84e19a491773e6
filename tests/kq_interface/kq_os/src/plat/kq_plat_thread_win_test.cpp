// The Windows thread layer's two races, each order forced by holding a thread at a
// seam: a new thread's start against an unload that begins meanwhile (the loser never
// runs its function, and no thread is ended inside it), and a finished thread's end
// against an unload (the join lets it go, never waiting for the loader lock). And a
// finished thread outside an unload ends as threads do: what the threads runtime kept
// for it is freed, so starting and joining threads leaves no handle behind.
//
// A case that marks the unload's start runs in a child process of its own: that
// process is one being unloaded from then on, and it ends at once when done.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kq_plat_thread.h"
#include "src/plat/kq_plat_thread_seam.h"
#include "support/tz9_child_process.h"
#include "support/tz9_dll_win.h"
#include "support/tz9_wait.h"

namespace {

// An event to wait on with the tests' generous limit.
struct Event {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
    void set() { SetEvent(handle); }
    bool wait() const { return WaitForSingleObject(handle, tz9test::k_generous_ms) == WAIT_OBJECT_0; }
};

// A hold at one seam point: the first thread to reach it while armed waits there until
// released.
struct Hold {
    std::atomic<bool> armed{false};
    std::atomic<DWORD> thread_id{0};
    Event reached;
    Event release;
    void at_point() {
        if (!armed.exchange(false)) return;
        thread_id = GetCurrentThreadId();
        reached.set();
        WaitForSingleObject(release.handle, INFINITE);
    }
};

Hold holds[3];
Hold& hold_at(KqPlatThreadPoint point) { return holds[static_cast<int>(point)]; }
void seam(KqPlatThreadPoint point) { hold_at(point).at_point(); }

// What the thread's function did.
struct Work {
    std::atomic<bool> began{false};
    std::atomic<bool> ended{false};
    Event running;
    Event go;  // the function returns once set
    std::function<void()> body() {
        return [this] {
            began = true;
            running.set();
            go.wait();
            ended = true;
        };
    }
};

// Starts the thread on a starter of its own; `returned` is set when start has returned
// or thrown.
struct Starter {
    KqPlatThread thread;
    std::atomic<bool> refused{false};
    Event returned;
    std::unique_ptr<std::thread> runner;
    void start(std::function<void()> fn) {
        runner = std::make_unique<std::thread>([this, fn] {
            try {
                thread.start(fn);
            } catch (const std::system_error&) {
                refused = true;
            }
            returned.set();
        });
    }
    ~Starter() {
        if (runner) runner->join();
    }
};

bool thread_ended(HANDLE thread) { return WaitForSingleObject(thread, tz9test::k_generous_ms) == WAIT_OBJECT_0; }

// The child's end: its verdict, then at once (it is a process being unloaded).
void end_child() {
    tz9test::child_say(::testing::Test::HasFailure() ? "failed" : "passed");
    tz9test::child_exit_now(0);
}

void run_child(const std::string& test) {
    auto child = tz9test::start_child_saying("PlatThreadChild.DISABLED_" + test, "started");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->wait_for("passed")) << child->output();
    int code = -1;
    EXPECT_TRUE(child->ends_within(tz9test::k_generous_ms, &code));
    EXPECT_EQ(code, 0);
}

// The starter, woken by the unload's start, closes the gate before the new thread
// reaches it: the thread is ended where it waits, before its function.
TEST(PlatThreadChild, DISABLED_StarterWins) {
    tz9test::child_say("started");
    kq_plat_thread_seam = &seam;
    Work work;
    hold_at(KqPlatThreadPoint::before_gate).armed = true;
    {
        Starter starter;
        starter.start(work.body());
        ASSERT_TRUE(hold_at(KqPlatThreadPoint::before_gate).reached.wait());
        HANDLE held = OpenThread(SYNCHRONIZE, FALSE, hold_at(KqPlatThreadPoint::before_gate).thread_id);
        ASSERT_NE(held, nullptr);
        kq_plat_mark_unloading();
        ASSERT_TRUE(starter.returned.wait()) << "the starter waits for a thread the unload holds up";
        EXPECT_TRUE(starter.refused.load());
        EXPECT_TRUE(thread_ended(held));
        CloseHandle(held);
        EXPECT_TRUE(starter.thread.join_at_unload());
    }
    EXPECT_FALSE(work.began.load());
    end_child();
}

// The new thread passes the gate while its starter, woken by the unload's start, has
// not decided yet: the starter lets it run, and its function is never cut short.
TEST(PlatThreadChild, DISABLED_ThreadWins) {
    tz9test::child_say("started");
    kq_plat_thread_seam = &seam;
    Work work;
    hold_at(KqPlatThreadPoint::before_gate).armed = true;
    hold_at(KqPlatThreadPoint::before_refusal).armed = true;
    {
        Starter starter;
        starter.start(work.body());
        ASSERT_TRUE(hold_at(KqPlatThreadPoint::before_gate).reached.wait());
        kq_plat_mark_unloading();
        ASSERT_TRUE(hold_at(KqPlatThreadPoint::before_refusal).reached.wait());
        hold_at(KqPlatThreadPoint::before_gate).release.set();
        ASSERT_TRUE(work.running.wait());
        hold_at(KqPlatThreadPoint::before_refusal).release.set();
        ASSERT_TRUE(starter.returned.wait());
        EXPECT_FALSE(starter.refused.load());
        work.go.set();
        EXPECT_TRUE(starter.thread.join_at_unload());
    }
    EXPECT_TRUE(work.ended.load()) << "the function was cut short";
    end_child();
}

// A thread that has finished its function and ends as threads do when the unload
// begins: its end waits for the loader lock that the unload holds, and the join lets
// it go instead of waiting for that end. It ends once the lock is free.
TEST(PlatThreadChild, DISABLED_UnloadBeginsAsAThreadEnds) {
    tz9test::child_say("started");
    kq_plat_thread_seam = &seam;
    tz9test::LoaderLock loader;
    ASSERT_TRUE(loader.usable());
    Hold& exiting = hold_at(KqPlatThreadPoint::before_exit);
    exiting.armed = true;
    KqPlatThread thread;
    thread.start([] {});
    ASSERT_TRUE(exiting.reached.wait());
    HANDLE ending = OpenThread(SYNCHRONIZE, FALSE, exiting.thread_id);
    ASSERT_NE(ending, nullptr);
    // The joiner runs before the lock is taken: a thread's start waits for it too.
    Event joiner_running;
    Event go_join;
    Event joined;
    std::atomic<bool> finished{false};
    std::thread joiner([&] {
        joiner_running.set();
        go_join.wait();
        finished = thread.join_at_unload();
        joined.set();
    });
    ASSERT_TRUE(joiner_running.wait());
    kq_plat_mark_unloading();
    loader.take();  // as the unload holds it
    exiting.release.set();
    go_join.set();
    const bool joined_in_time = joined.wait();
    const bool ended_meanwhile = WaitForSingleObject(ending, 0) == WAIT_OBJECT_0;
    loader.release();
    EXPECT_TRUE(joined_in_time) << "the join waits for an end that needs the loader lock";
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(ended_meanwhile);
    EXPECT_TRUE(thread_ended(ending));
    CloseHandle(ending);
    joiner.join();
    end_child();
}

TEST(PlatThread, TheStarterThatWinsEndsTheNewThreadBeforeItsFunction) { run_child("StarterWins"); }
TEST(PlatThread, TheThreadThatWinsRunsItsFunctionToTheEnd) { run_child("ThreadWins"); }
TEST(PlatThread, AJoinLetsGoOfAThreadWhoseEndTheUnloadHoldsUp) { run_child("UnloadBeginsAsAThreadEnds"); }

// Outside an unload a finished thread ends as threads do and the join waits for that
// end: the threads runtime's detach callback frees the handles it kept for the thread
// (the thread asked for its own id, which makes the runtime keep them).
TEST(PlatThread, StartedAndJoinedThreadsLeaveNoHandleBehind) {
    constexpr int k_cycles = 40;
    auto cycle = [] {
        KqPlatThread thread;
        DWORD id = 0;
        thread.start([&id] {
            std::mutex lock;
            std::condition_variable never;
            std::unique_lock<std::mutex> held(lock);
            never.wait_for(held, std::chrono::microseconds(1));
            (void)std::this_thread::get_id();
            id = GetCurrentThreadId();
        });
        EXPECT_TRUE(thread.join_at_unload());
        // Ended by the join's return: its id no longer opens a live thread.
        HANDLE opened = OpenThread(SYNCHRONIZE, FALSE, id);
        if (opened != nullptr) {
            EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0) << "joined before its end";
            CloseHandle(opened);
        }
    };
    cycle();
    tz9test::HandleCounts before;
    ASSERT_TRUE(tz9test::own_handle_counts(&before));
    for (int i = 0; i < k_cycles; ++i) cycle();
    tz9test::HandleCounts after;
    ASSERT_TRUE(tz9test::own_handle_counts(&after));
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.events, before.events);
}

// A thread that holds the loader lock (an application's DllMain calling the library)
// cannot wait for a new thread's start-up or a finished thread's end, which wait for
// that lock: the start is refused, the join lets the thread go, and neither waits.
TEST(PlatThread, UnderTheLoaderLockAStartIsRefusedAndAJoinLetsGo) {
    tz9test::LoaderLock loader;
    ASSERT_TRUE(loader.usable());
    KqPlatThread finished;
    std::atomic<DWORD> id{0};
    finished.start([&id] { id = GetCurrentThreadId(); });
    ASSERT_TRUE(tz9test::wait_until([&] { return id.load() != 0; }));
    HANDLE ending = OpenThread(SYNCHRONIZE, FALSE, id);
    ASSERT_NE(ending, nullptr);
    std::atomic<bool> ran{false};
    Event done;
    bool refused = false;
    bool joined = false;
    std::thread caller([&] {
        loader.take();
        KqPlatThread refused_thread;
        try {
            refused_thread.start([&ran] { ran = true; });
        } catch (const std::system_error&) {
            refused = true;
        }
        joined = finished.join_at_unload();
        loader.release();
        done.set();
    });
    if (!done.wait()) {
        // Stuck with the loader lock held: nothing of this process could end any more.
        std::fprintf(stderr, "a start or join under the loader lock waited for it\n");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    caller.join();
    EXPECT_TRUE(refused);
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(joined);
    EXPECT_TRUE(thread_ended(ending));
    CloseHandle(ending);
}

}  // namespace
