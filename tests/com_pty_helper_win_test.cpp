// Under Wine a serial device is a pty relayed by a small Unix helper (see
// support/tz9_com_pty.h). A helper must end with the test process that started it,
// whatever it still had queued: one left waiting keeps its COM number, and once they
// pile up the later tests find no COM number free.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/tz9_child_process.h"
#include "support/tz9_com_pty.h"
#include "support/tz9_short_reads.h"
#include "support/tz9_wait.h"
#include "support/tz9_wine.h"

namespace {

// More than the pty and the helper's own link take in before someone reads.
const std::string k_unread(512 * 1024, '\x55');

// The helper's port opens while the helper runs; once it ends its pty is gone and the
// COM number free for the next helper.
bool port_opens(const std::string& port) {
    HANDLE h = CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// The child queues bytes both ways that nobody will read, says its port, then ends
// as `how` asks.
void queue_unread_and_say_port(bool open_the_port) {
    tz9test::ComPty pty;
    HANDLE port = INVALID_HANDLE_VALUE;
    if (open_the_port) {
        port = CreateFileA(("\\\\.\\" + pty.port()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) tz9test::child_exit_now(3);
        COMMTIMEOUTS quick{};
        quick.WriteTotalTimeoutConstant = 2000;
        SetCommTimeouts(port, &quick);
        DWORD written = 0;
        WriteFile(port, k_unread.data(), 64 * 1024, &written, nullptr);
    }
    pty.write(k_unread);
    tz9test::child_say("queued");
    tz9test::child_write_now(pty.port() + "\n");
}

}  // namespace

TEST(ComPtyHelperChild, DISABLED_QueueAndExit) {
    queue_unread_and_say_port(false);
    tz9test::child_exit_now(0);
}

TEST(ComPtyHelperChild, DISABLED_QueueWithThePortOpenAndWait) {
    queue_unread_and_say_port(true);
    tz9test::child_wait_for_parent();
    // Killed by the parent before it gets here.
    tz9test::child_exit_now(4);
}

TEST(ComPtyHelper, EndsWithItsTestProcessWhateverItHadQueued) {
    if (!tz9test::running_under_wine()) GTEST_SKIP() << "the pty helper exists only under Wine";
    struct Case {
        const char* child;
        bool killed;
    };
    for (const Case& c : {Case{"ComPtyHelperChild.DISABLED_QueueAndExit", false},
                          Case{"ComPtyHelperChild.DISABLED_QueueWithThePortOpenAndWait", true}}) {
        SCOPED_TRACE(c.child);
        tz9test::ChildProcess child(c.child);
        ASSERT_TRUE(child.wait_for("queued"));
        std::string port;
        int unused = 0;
        ASSERT_TRUE(tz9test::wait_until([&] {
            const std::string& out = child.output();
            size_t end = out.find('\n');
            if (end != std::string::npos) port = out.substr(0, end);
            else child.ended_within(100, &unused);
            return !port.empty();
        }));
        ASSERT_EQ(port.rfind("COM", 0), 0u) << port;
        if (c.killed) child.kill();
        int code = -1;
        ASSERT_TRUE(child.ends_within(tz9test::k_generous_ms, &code));
        if (!c.killed) {
            EXPECT_EQ(code, 0);
        }
        EXPECT_TRUE(tz9test::wait_until([&] { return !port_opens(port); }))
            << "the helper of " << port << " still runs after its test process ended";
    }
}

// A test polls many ports with short reads: each read must look at what has already
// arrived, even when its limit is shorter than the clock's step or nothing at all.
TEST(ComPtyHelper, AShortReadReadsWhatHasArrived) {
    if (!tz9test::running_under_wine()) GTEST_SKIP() << "the pty helper exists only under Wine";
    tz9test::ComPty pty;
    HANDLE port = CreateFileA(("\\\\.\\" + pty.port()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    for (int limit_ms : {0, 1}) {
        SCOPED_TRACE(limit_ms);
        const std::string sent = "AT+box_info?\r\n";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(port, sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr));
        ASSERT_EQ(written, sent.size());
        EXPECT_EQ(tz9test::read_in_short_reads(pty, sent.size(), limit_ms), sent);
    }
    CloseHandle(port);
}
