#include "private/FreeRTOS/my_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "kq_os/kq_kept_at_exit.h"
#include "support/bounded_run.h"
#include "support/tz9_child_process.h"

namespace {

using namespace std::chrono_literals;

// The test's own (main) thread was never registered and, being alive, shares its id
// with no joined registry thread.
TEST(MyThread, UnregisteredThreadIsNullAndCanBeNamed) {
    EXPECT_EQ(MyThread::get_name(), "null_t");
    std::string named;
    std::thread plain([&] {
        MyThread::add_main_msg("main-like");
        named = MyThread::get_name();
    });
    plain.join();
    EXPECT_EQ(named, "main-like");
    EXPECT_EQ(MyThread::get_name(), "null_t");
}

TEST(MyThread, CommittedThreadFindsItsOwnNameAtOnce) {
    std::string seen;
    std::thread::id id = MyThread::commit("COM7", [&seen] { seen = MyThread::get_name(); });
    MyThread::join(id);
    EXPECT_EQ(seen, "COM7");
}

TEST(MyThread, JoinWaitsForTheThreadAndRepeatsHarmlessly) {
    std::atomic<bool> finished{false};
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread::id id = MyThread::commit("worker", [&finished, started] {
        started.wait();
        finished = true;
    });
    go.set_value();
    MyThread::join(id);
    EXPECT_TRUE(finished.load());
    MyThread::join(id);                     // already joined
    MyThread::join(std::thread::id());      // never committed
    MyThread::join(std::vector<std::thread::id>{id, std::thread::id()});
}

// Connections open and close on many application threads: each starts threads and
// joins them by id, some ids joined by two threads at once. Every join returns only
// once its thread has ended.
TEST(MyThread, StartAndJoinFromManyThreads) {
    constexpr int kCallers = 8;
    constexpr int kPerCaller = 50;
    tz9test::run_bounded([&] {
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([c] {
                for (int i = 0; i < kPerCaller; ++i) {
                    auto ended = std::make_shared<std::atomic<bool>>(false);
                    std::thread::id id = MyThread::commit("conn" + std::to_string(c), [ended] {
                        std::this_thread::sleep_for(100us);
                        *ended = true;
                    });
                    std::thread second_joiner([id, ended] {
                        MyThread::join(id);
                        EXPECT_TRUE(ended->load());
                    });
                    MyThread::join(id);
                    EXPECT_TRUE(ended->load());
                    second_joiner.join();
                }
            });
        }
        for (auto& t : callers) t.join();
    });
}

// A disconnect called from the thread's own callback joins the calling thread: that
// must neither throw nor hang, and a later join from outside returns at once.
TEST(MyThread, JoiningItselfIsRefused) {
    std::promise<std::thread::id> own_id;
    std::future<std::thread::id> id_future = own_id.get_future();
    std::atomic<bool> survived{false};
    std::atomic<bool> leaving{false};
    std::thread::id id = MyThread::commit("self", [&] {
        MyThread::join(std::this_thread::get_id());
        survived = true;
        own_id.set_value(std::this_thread::get_id());
        leaving = true;
    });
    EXPECT_EQ(id_future.get(), id);
    EXPECT_TRUE(survived.load());
    MyThread::join(id);
    // The detached thread touches nothing of ours after `leaving`; let it finish its return.
    while (!leaving.load()) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);
}

// glibc hands a joined thread's id to the next thread at once; where the runtime does
// not (Windows), more tries only make a loaded host look like a hang.
constexpr int k_tries_for_a_reused_id = 50;

TEST(MyThread, ReusedIdReplacesTheOldEntryAndName) {
    std::thread::id first = MyThread::commit("old", [] {});
    MyThread::join(first);
    for (int i = 0; i < k_tries_for_a_reused_id; ++i) {
        std::string seen;
        std::thread::id id = MyThread::commit("new", [&seen] { seen = MyThread::get_name(); });
        MyThread::join(id);
        if (id == first) {
            EXPECT_EQ(seen, "new");
            return;
        }
    }
    GTEST_SKIP() << "the runtime handed out no id twice";
}

// A stoppable thread joined by another thread (the process exit does so) gives its id
// to a later thread. Its owner's join by ticket is then over at once: it never waits
// for the later thread, which nobody has told to stop.
TEST(MyThread, JoinByTicketNeverWaitsForALaterThreadWithTheSameId) {
    bool reused = false;
    tz9test::run_bounded([&reused] {
        const MyThread::Ticket old_one = MyThread::commit_stoppable("old", [] {}, [] {});
        MyThread::join(old_one.id);
        for (int i = 0; i < k_tries_for_a_reused_id && !reused; ++i) {
            std::atomic<bool> told{false};
            const MyThread::Ticket later = MyThread::commit_stoppable(
                "later", [&told] { told = true; }, [&told] {
                    while (!told) std::this_thread::sleep_for(1ms);
                });
            if (later.id == old_one.id) {
                reused = true;
                MyThread::join(old_one);  // over at once, the later thread still running
            }
            told = true;
            MyThread::join(later);
        }
    });
    if (!reused) GTEST_SKIP() << "the runtime handed out no id twice";
}

TEST(MyThread, JoinallJoinsEveryRegisteredThread) {
    std::atomic<int> ended{0};
    for (int i = 0; i < 5; ++i) MyThread::commit("t", [&ended] {
        std::this_thread::sleep_for(1ms);
        ended++;
    });
    MyThread::joinall();
    EXPECT_EQ(ended.load(), 5);
}

// Each exit call the registry registers stays in the process's list (and in a Windows
// DLL's own) until the process ends or the library goes: an application that connects
// one box at a time must not add one per connect.
TEST(MyThread, StartingWhileNoneRunsRegistersTheExitCallOnce) {
    MyThread::join(MyThread::commit("first", [] {}));
    const int registered = MyThread::detail::exit_call_registrations();
    EXPECT_EQ(registered, 1);
    for (int i = 0; i < 50; ++i) MyThread::join(MyThread::commit_stoppable("again", [] {}, [] {}));
    EXPECT_EQ(MyThread::detail::exit_call_registrations(), registered);
}

// A thread still running when the process exits uses an object made on first use after
// the registry's exit call was registered (as the scan coordinator, the handle sets or
// a later connection's objects are): the registry stops and joins it before that
// object is destroyed or given its exit action, though it was made later.
struct UsedByTheThread {
    std::atomic<long> uses{0};
};

std::atomic<bool> stop_asked{false};
std::atomic<bool> using_it{false};
std::atomic<bool> thread_ended{false};

UsedByTheThread& made_later() {
    static KqKeptAtExit<UsedByTheThread> kept([](UsedByTheThread&) {
        if (!thread_ended) tz9test::child_write_now("\nTZ9:gone-under-its-thread\n");
    });
    return kept.get();
}

TEST(MyThreadChild, DISABLED_ExitWithAThreadUsingAnObjectMadeLater) {
    const MyThread::Ticket ticket = MyThread::commit_stoppable(
        "user", [] { stop_asked = true; },
        [] {
            while (!stop_asked) {
                ++made_later().uses;
                using_it = true;
                std::this_thread::sleep_for(1ms);
            }
            thread_ended = true;
        });
    ASSERT_FALSE(ticket.empty());
    // Made by the thread after its start registered the registry's exit call.
    ASSERT_TRUE(tz9test::wait_until([] { return using_it.load(); }));
    tz9test::child_say("running");
    std::exit(0);
}

TEST(MyThread, AThreadRunningAtTheExitStopsBeforeAnObjectMadeLaterGoes) {
    tz9test::ChildProcess child("MyThreadChild.DISABLED_ExitWithAThreadUsingAnObjectMadeLater", true);
    int code = -1;
    ASSERT_TRUE(child.ends_within(tz9test::k_generous_ms, &code)) << "hung: " << child.output();
    EXPECT_EQ(code, 0) << child.output();
    EXPECT_NE(child.output().find("TZ9:running"), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("TZ9:gone-under-its-thread"), std::string::npos) << child.output();
}

}  // namespace
