/*
 * Checks the asynchronous logger behind KQ_LOG, kq_log_out and the print hook. Threads format
 * lines and queue them, and a worker thread hands each line to the current hook, or to standard
 * output when no hook is set. LogCapture, flush and the hook setters let the tests see what the
 * worker writes and when. The tests pin down the exact assertion line forms, the millisecond
 * stamp, the 1023-byte cut, per-thread order, and the rules for swapping hooks while the worker is
 * busy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"
#include "cpp_log.h"
#include "kq_log.h"
#include "support/log_capture.h"
#include "support/tz9_wait.h"

using tz9test::LogCapture;

namespace {

// KQ_ASSERT_RETURN sits three lines below this one, so adding or removing lines between them
// breaks the expected assertion text.
constexpr int k_null_assert_line = __LINE__ + 3;

int returns_on_null(const int* p) {
    KQ_ASSERT_RETURN(p, -7);
    return *p;
}

// The _AT forms take the file and line from their arguments instead of the real source position.
const char* returns_at_fixed_place(const void* addr) {
    KQ_ASSERT_RETURN_AT("module_lib/base_lib/src/c_stack", 101, addr, nullptr);
    return "ok";
}

int message_then_goes_on(int value) {
    // A failed string assertion only logs; the function goes on and returns value + 1.
    KQ_ASSERT_STR_AT("module_lib/x", 12, value > 0, "creatStatic rb null");
    return value + 1;
}

int runs_statement(int value) {
    // The last argument runs as a statement when the check fails, here jumping to error.
    KQ_ASSERT_RUN_AT("module_lib/msg_bus/src/msg_bus_udp", 434, value > 0, goto error);
    return value;
error:
    return -1;
}

void reports_exception() {
    try {
        throw std::runtime_error("port gone");
    } catch (const std::exception& e) {
        KQ_LOG_EXCEPTION(321, e);
    }
}

// "(stamp) " prefix of every line: wall-clock milliseconds since 1970.
const std::regex k_stamp_prefix("^\\(([0-9]{13})\\) ");

// Removes the "(stamp) " prefix so the rest of the line can be compared exactly; a line without a
// stamp fails the test.
std::string without_stamp(const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, k_stamp_prefix)) << line;
    return m.suffix();
}

}  // namespace

TEST(KqLog, LineFormsAreExact) {
    LogCapture capture;
    int value = 5;
    EXPECT_EQ(returns_on_null(nullptr), -7);
    EXPECT_EQ(returns_on_null(&value), 5);
    EXPECT_EQ(returns_at_fixed_place(nullptr), nullptr);
    EXPECT_EQ(message_then_goes_on(0), 1);
    EXPECT_EQ(runs_statement(0), -1);
    reports_exception();
    KQ_LOG("tm format err\n");
    KQ_LOG("entry");

    auto lines = capture.lines();
    // Seven calls log once each. The two successful calls (returns_on_null with a pointer, and
    // runs_statement never being reached with a failing value) add no line.
    ASSERT_EQ(lines.size(), 7u);
    const std::string file = __FILE__;
    EXPECT_EQ(without_stamp(lines[0]),
              "returns_on_null: file:" + file + ":" + std::to_string(k_null_assert_line) + " assert(p, return -7)\n\n");
    EXPECT_EQ(without_stamp(lines[1]),
              "returns_at_fixed_place: file:module_lib/base_lib/src/c_stack:101 assert(addr, return nullptr)\n\n");
    EXPECT_EQ(without_stamp(lines[2]),
              "message_then_goes_on: file:module_lib/x:12 assert_str(value > 0, \"creatStatic rb null\")\n\n");
    EXPECT_EQ(without_stamp(lines[3]),
              "runs_statement: file:module_lib/msg_bus/src/msg_bus_udp:434 assert(value > 0, run goto error)\n\n");
    EXPECT_EQ(without_stamp(lines[4]), "reports_exception: 321 port gone\n\n");
    // KQ_LOG adds a newline of its own, so text that already ends in "\n" gets a blank line after
    // it.
    EXPECT_EQ(without_stamp(lines[5]), "TestBody: tm format err\n\n");
    EXPECT_EQ(without_stamp(lines[6]), "TestBody: entry\n");
}

TEST(KqLog, SourcePathIsRelativeToTheTree) {
    // Assertion lines name the source as the tree does, whatever the build folder.
    EXPECT_EQ(std::string(__FILE__).rfind("tests/kq_interface/kq_log_test.cpp", 0), 0u) << __FILE__;
}

TEST(KqLog, StampIsWallClockMilliseconds) {
    LogCapture capture;
    long long before = get_cur_time_ms_stamp();
    KQ_LOG("now");
    long long after = get_cur_time_ms_stamp();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, k_stamp_prefix));
    // The 13-digit stamp must fall between the two clock readings taken around the log call.
    long long stamp = std::stoll(m[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(KqLog, CutsAt1023Bytes) {
    struct Case {
        size_t expanded;
        int32_t result;
        size_t queued;
    };
    // Formatted lengths up to 1023 pass through unchanged; 1024 and 5000 are cut to 1023, and 1023
    // is also what the call returns.
    const Case cases[] = {{1, 1, 1}, {1022, 1022, 1022}, {1023, 1023, 1023}, {1024, 1023, 1023}, {5000, 1023, 1023}};
    for (const Case& c : cases) {
        LogCapture capture;
        std::string text(c.expanded, 'x');
        // A different first byte shows the cut keeps the start of the text.
        text[0] = 'a';
        EXPECT_EQ(kq_log_out("%s", text.c_str()), c.result) << c.expanded;
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], text.substr(0, c.queued));
    }
}

TEST(KqLog, EmptyTextQueuesNothing) {
    LogCapture capture;
    // Empty text returns 0 and queues no line, so the hook is not called.
    EXPECT_EQ(kq_log_out("%s", ""), 0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(KqLog, NulFromPercentCStaysInTheText) {
    LogCapture capture;
    // The length counts formatted bytes, not up to the first NUL, so "a", NUL, "b" gives 3.
    EXPECT_EQ(kq_log_out("a%cb", 0), 3);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("a\0b", 3));
}

TEST(KqLog, LinesOfManyThreadsArriveWholeAndInOrder) {
    LogCapture capture;
    constexpr int k_threads = 4;
    constexpr int k_lines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < k_lines; ++i) kq_log_out("thread %d line %d %s\n", t, i, std::string(40, 'p').c_str());
        });
    }
    for (auto& th : threads) th.join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(k_threads * k_lines));
    int next[k_threads] = {};
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < k_threads);
        // Lines of different threads may interleave, but each thread's lines must arrive whole and
        // in the order it logged them.
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
        EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'p') + "\n");
    }
}

TEST(KqLog, HookReplacedUnderLoadLosesNoLine) {
    // Flushing first keeps lines from earlier tests away from the new hooks.
    AsyncLogger::get_ins()->flush();
    std::mutex mutex;
    std::multiset<std::string> seen;
    std::atomic<int> calls_a{0}, calls_b{0};
    auto make_hook = [&](std::atomic<int>& calls) {
        // The hook captures the counter and the set by reference; both live until the last flush
        // below has finished.
        return [&](const char* text, size_t len) {
            ++calls;
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace(text, len);
        };
    };
    AsyncLogger::get_ins()->set_print_func(make_hook(calls_a));
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([t] {
            for (int i = 0; i < 500; ++i) kq_log_out("p%d-%d\n", t, i);
        });
    }
    std::thread swapper([&] {
        bool use_b = true;
        while (!done) {
            AsyncLogger::get_ins()->set_print_func(use_b ? std::function<void(const char*, size_t)>(make_hook(calls_b))
                                                         : make_hook(calls_a));
            use_b = !use_b;
            std::this_thread::yield();
        }
    });
    for (auto& th : producers) th.join();
    done = true;
    swapper.join();
    AsyncLogger::get_ins()->flush();
    AsyncLogger::get_ins()->set_print_func(nullptr);

    // Together with the per-line check, each of the 2000 lines reaches exactly one hook once,
    // however the swaps fall.
    EXPECT_EQ(calls_a + calls_b, 2000);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 500; ++i) {
            std::string line = "p" + std::to_string(t) + "-" + std::to_string(i) + "\n";
            EXPECT_EQ(seen.count(line), 1u) << line;
        }
    }
}

// The worker ends whenever the queue stays empty for a moment (here 1 ms), so that a
// program whose own threads have ended can end; each line after that starts a new one.
// Threads that log in bursts race those ends and starts: no line is lost or reordered.
TEST(KqLog, AnIdleWorkerEndsAndTheNextLineStartsAnother) {
    AsyncLogger& logger = *AsyncLogger::get_ins();
    LogCapture capture;
    // A 1 ms idle limit makes the worker end in the 2 ms pauses, so lines keep landing while a
    // worker ends or starts.
    logger.set_idle_end_ms(1);
    ASSERT_TRUE(tz9test::wait_until([&logger] { return !logger.has_worker(); }));
    constexpr int k_threads = 4, k_lines = 200;
    std::vector<std::thread> producers;
    for (int t = 0; t < k_threads; ++t) {
        producers.emplace_back([t] {
            for (int i = 0; i < k_lines; ++i) {
                kq_log_out("thread %d line %d\n", t, i);
                // Each thread pauses on a different i modulo 20, so the bursts of the threads are
                // staggered.
                if (i % 20 == t) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (auto& th : producers) th.join();
    logger.flush();
    const std::vector<std::string> lines = capture.lines();
    EXPECT_TRUE(tz9test::wait_until([&logger] { return !logger.has_worker(); })) << "the idle worker did not end";
    // The default limit is put back before any ASSERT can leave the test early.
    logger.set_idle_end_ms(AsyncLogger::k_idle_end_ms);
    ASSERT_EQ(lines.size(), static_cast<size_t>(k_threads * k_lines));
    std::vector<int> next(k_threads, 0);
    for (const std::string& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < k_threads);
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    }
}

TEST(KqLog, WithoutHookLinesGoToStandardOutput) {
    AsyncLogger::get_ins()->flush();
    std::stringstream out;
    // Only std::cout is redirected, so the fallback path must write through it for the text to be
    // seen here.
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    kq_log_out("to stdout %d\n", 1);
    {
        LogCapture capture;  // a hook takes the lines away from standard output
        kq_log_out("to hook\n");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"to hook\n"});
    }
    kq_log_out("to stdout %d\n", 2);  // the null hook set by the capture's end restores stdout
    // The worker writes asynchronously, so the flush must come before cout's buffer is put back.
    AsyncLogger::get_ins()->flush();
    std::cout.rdbuf(saved);
    EXPECT_EQ(out.str(), "to stdout 1\nto stdout 2\n");
}

TEST(KqLog, QueuedLinesAreWrittenBeforeTheProcessEnds) {
    // The threadsafe style runs the child in a fresh process, so the logger's worker thread is
    // created there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The logger's destructor at exit writes out the whole queue through the hook.
    EXPECT_EXIT(
        {
            AsyncLogger::get_ins()->set_print_func([](const char* text, size_t len) {
                fwrite(text, 1, len, stderr);
                fflush(stderr);
            });
            for (int i = 0; i < 300; ++i) kq_log_out("exit line %d\n", i);
            exit(0);
        },
        testing::ExitedWithCode(0), testing::Truly([](const std::string& err) {
            size_t at = 0;
            for (int i = 0; i < 300; ++i) {
                // Each search starts where the last one ended, so all 300 lines must be present
                // and in order.
                at = err.find("exit line " + std::to_string(i) + "\n", at);
                if (at == std::string::npos) return false;
            }
            return true;
        }));
}

// ---- the print hook as an application sets it, while the logger is busy

namespace {

// Hooks run on the worker thread while the test reads the vectors, so adding and counting take the
// mutex.
struct HookRecord {
    std::mutex m;
    std::vector<std::string> a, b;
    void add(std::vector<std::string>& to, const char* text, size_t len) {
        std::lock_guard<std::mutex> lock(m);
        to.emplace_back(text, len);
    }
    size_t size_b() {
        std::lock_guard<std::mutex> lock(m);
        return b.size();
    }
};
HookRecord* record = nullptr;

// Uses the global record, which each test sets before logging and clears at its end.
void hook_b(const char* text, size_t len) { record->add(record->b, text, len); }
void hook_a_replaces_itself(const char* text, size_t len) {
    record->add(record->a, text, len);
    // Replaces the hook from inside a hook call, on the worker thread; the setter must not wait on
    // the text it is itself writing.
    tz9_sdk_set_print_func(&hook_b);
}
void hook_a_removes_itself(const char* text, size_t len) {
    record->add(record->a, text, len);
    tz9_sdk_set_print_func(nullptr);
}

// Holds the hook calls that pass it until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool is_open = false;
    std::atomic<int> entered{0};
    void pass() {
        // entered is raised before waiting, so the test can see that a call has reached the gate
        // while it is still held.
        ++entered;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return is_open; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m);
        // The flag is set under the lock before notify_all, so a waiter cannot miss the opening.
        is_open = true;
        cv.notify_all();
    }
};

// Blocks its first call until the test opens the gate.
Gate first_call_gate;
std::atomic<bool> gate_entered{false};
void gated_hook(const char* text, size_t len) {
    // exchange lets only the first call ever block; all later calls go straight through.
    if (!gate_entered.exchange(true)) first_call_gate.pass();
    record->add(record->a, text, len);
}
void open_gate() { first_call_gate.open(); }

}  // namespace

TEST(KqLogHook, AHookMayReplaceOrRemoveItself) {
    HookRecord rec;
    record = &rec;
    AsyncLogger::get_ins()->flush();
    tz9_sdk_set_print_func(&hook_a_replaces_itself);
    // Only this line is written by hook A; the hook then switches itself to hook_b for all later
    // lines.
    kq_log_out("first\n");
    // Logged from another thread, as an I/O thread would: the worker is not stuck.
    std::thread([] {
        for (int i = 0; i < 3; ++i) kq_log_out("later %d\n", i);
    }).join();
    // If a hook that calls the setter blocked the worker, hook_b would never get its three lines.
    ASSERT_TRUE(tz9test::wait_until([&] { return rec.size_b() == 3; })) << "the logger is stuck";
    EXPECT_EQ(rec.a, std::vector<std::string>{"first\n"});
    EXPECT_EQ(rec.b, (std::vector<std::string>{"later 0\n", "later 1\n", "later 2\n"}));

    std::stringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    tz9_sdk_set_print_func(&hook_a_removes_itself);
    kq_log_out("last hooked\n");
    // Hook A removed itself after "last hooked", so this line falls back to standard output.
    kq_log_out("to stdout\n");
    AsyncLogger::get_ins()->flush();
    std::cout.rdbuf(saved);
    EXPECT_EQ(rec.a.back(), "last hooked\n");
    EXPECT_EQ(out.str(), "to stdout\n");
    record = nullptr;
}

TEST(KqLogHook, ASlowHookDoesNotHoldUpTheThreadsThatLog) {
    HookRecord rec;
    record = &rec;
    AsyncLogger::get_ins()->flush();
    tz9_sdk_set_print_func(&gated_hook);
    kq_log_out("held\n");
    ASSERT_TRUE(tz9test::wait_until([] { return gate_entered.load(); }));
    std::atomic<bool> logged{false};
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) kq_log_out("queued %d\n", i);
        logged = true;
    });
    // The hook is still held: the producer only queues.
    EXPECT_TRUE(tz9test::wait_until([&] { return logged.load(); }));
    open_gate();
    producer.join();
    AsyncLogger::get_ins()->flush();
    tz9_sdk_set_print_func(nullptr);
    ASSERT_EQ(rec.a.size(), 101u);
    EXPECT_EQ(rec.a[0], "held\n");
    // The held line stays first and the queued lines keep their order behind it.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(rec.a[i + 1], "queued " + std::to_string(i) + "\n");
    record = nullptr;
}

namespace {
std::atomic<bool> a_replaced{false};
std::atomic<int> a_calls_after_replace{0};
std::atomic<int> a_calls{0};
void counting_hook_a(const char*, size_t) {
    // a_replaced is set only after the setter for hook B has returned, so any count here is a call
    // to A after that return.
    if (a_replaced) ++a_calls_after_replace;
    ++a_calls;
    std::this_thread::yield();
}
void quiet_hook_b(const char*, size_t) {}
}  // namespace

TEST(KqLogHook, TheOldHookIsNotCalledOnceTheSetterReturns) {
    AsyncLogger::get_ins()->flush();
    std::atomic<bool> done{false};
    std::thread producer([&] {
        while (!done) kq_log_out("busy\n");
    });
    for (int round = 0; round < 200; ++round) {
        a_replaced = false;
        tz9_sdk_set_print_func(&counting_hook_a);
        const int before = a_calls;
        // Waits until A has written at least one line, so each swap happens while the worker is
        // using A; a timeout only skips that wait.
        tz9test::wait_until([&] { return a_calls > before; });
        tz9_sdk_set_print_func(&quiet_hook_b);
        a_replaced = true;
    }
    done = true;
    producer.join();
    AsyncLogger::get_ins()->flush();
    tz9_sdk_set_print_func(nullptr);
    EXPECT_EQ(a_calls_after_replace.load(), 0);
}

namespace {
Gate* old_hook_gate = nullptr;
Gate* new_hook_gate = nullptr;
void held_old_hook(const char*, size_t) { old_hook_gate->pass(); }
void held_new_hook(const char*, size_t) { new_hook_gate->pass(); }
void never_called_hook(const char*, size_t) {}
}  // namespace

// Two threads set hooks while a text is being written with the hook before both; the
// worker goes on to texts with the newest hook, slower than they are logged (here: it
// stays in the first of them). The setter whose hook was replaced meanwhile waits only
// for the text of the older hook, not for one of the newer hook to end.
TEST(KqLogHook, ASetterReplacedMeanwhileWaitsOnlyForTheOlderHook) {
    AsyncLogger& logger = *AsyncLogger::get_ins();
    logger.flush();
    Gate old_gate, new_gate;
    old_hook_gate = &old_gate;
    new_hook_gate = &new_gate;
    tz9_sdk_set_print_func(&held_old_hook);
    kq_log_out("written with the old hook\n");
    ASSERT_TRUE(tz9test::wait_until([&] { return old_gate.entered == 1; }));
    for (int i = 0; i < 3; ++i) kq_log_out("queued %d\n", i);

    // hook_version rises once per setter call; the test uses it to know when each setter has got
    // as far as its wait.
    const uint64_t before = logger.hook_version();
    std::atomic<bool> first_returned{false}, second_returned{false};
    std::thread first([&] {
        tz9_sdk_set_print_func(&never_called_hook);
        first_returned = true;
    });
    ASSERT_TRUE(tz9test::wait_until([&] { return logger.hook_version() == before + 1; }));
    std::thread second([&] {
        tz9_sdk_set_print_func(&held_new_hook);
        second_returned = true;
    });
    ASSERT_TRUE(tz9test::wait_until([&] { return logger.hook_version() == before + 2; }));
    // Both setters are still blocked while the old hook holds the first line.
    EXPECT_FALSE(first_returned || second_returned) << "a setter did not wait for the old hook";

    old_gate.open();
    // After the old hook is released, the worker moves on to the three queued lines with the
    // newest hook and is held in the first of them.
    EXPECT_TRUE(tz9test::wait_until([&] { return new_gate.entered == 1; }));
    // Both setters must return while the new hook is still held: each waits only for the hook that
    // was current before it.
    EXPECT_TRUE(tz9test::wait_until([&] { return first_returned && second_returned; }))
        << "first setter returned: " << first_returned << ", second: " << second_returned;
    new_gate.open();
    first.join();
    second.join();
    logger.flush();
    tz9_sdk_set_print_func(nullptr);
    // The three queued lines all went to held_new_hook; never_called_hook was replaced before the
    // worker used it.
    EXPECT_EQ(new_gate.entered, 3);
    old_hook_gate = new_hook_gate = nullptr;
}

TEST(KqLogHex, PrintsRunsOfSixteen) {
    testing::internal::CaptureStdout();
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(0xf0 + i);
    // 20 bytes are printed as one line of 16 and one of 4, with lowercase two-digit hex after the
    // "rx: " label; the return value is the byte count.
    EXPECT_EQ(kq_log_out_hex("rx", bytes, 20), 20);
    // A length of 0 returns 0; the expected text also holds two bare newlines after the byte
    // lines.
    EXPECT_EQ(kq_log_out_hex("no", bytes, 0), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "rx: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n"
              "rx: 00 01 02 03\n"
              "\n"
              "\n");
}

TEST(KqLogChars, WritesBytesAsTheyAre) {
    testing::internal::CaptureStdout();
    // The bytes are written as given, with the carriage return kept, and the length given is
    // returned.
    EXPECT_EQ(kq_log_out_chars("AT\r\n", 4), 4);
    EXPECT_EQ(kq_log_out_chars("x", 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AT\r\n");
}
