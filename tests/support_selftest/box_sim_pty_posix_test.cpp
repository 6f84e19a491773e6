/*
 * Checks the simulator's pty link from the host side. A raw write of box_info on the pty must be
 * answered, and a write nobody reads must end once the link is abandoned.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/sim/box_sim_runner.h"
#include "support/tz9_wait.h"

using namespace tz9test;

TEST(BoxSimRunnerPty, AnswersOnThePseudoTerminal) {
    BoxSimulator box;
    BoxSimRunner runner(box, make_pty_link());
    ASSERT_EQ(runner.link().name().rfind("/dev/pts/", 0), 0u) << runner.link().name();
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    int fd = open(runner.link().name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio;
    tcgetattr(fd, &tio);
    // Raw mode stops the line discipline from echoing or translating CR and LF, so the reply
    // arrives as the box wrote it.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    const char request[] = "AT+box_info?\r\n";
    ASSERT_EQ(write(fd, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tz9test::k_generous_ms);
    // Reads until the JSON closes with "}\r\n" or the deadline passes; the 20 ms poll keeps the
    // deadline checked when nothing comes.
    while (got.find("}\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(got.rfind("AT OK\r\nbox_info:{", 0), 0u) << got;
}

// The library may close the port while the box's write waits for room: the box must
// still end when its runner is destroyed, not wait for a reader for ever.
TEST(BoxSimRunnerPty, AWriteNobodyReadsGivesUpWhenTheLinkIsAbandoned) {
    std::unique_ptr<SimLink> link = make_pty_link();
    ASSERT_NE(link, nullptr);
    std::atomic<bool> returned{false};
    // One MiB is more than the pty buffers, so the write blocks with no reader.
    const std::string more_than_a_pty_holds(1 << 20, 'x');
    std::thread writer([&] {
        link->write(reinterpret_cast<const uint8_t*>(more_than_a_pty_holds.data()), more_than_a_pty_holds.size());
        returned = true;
    });
    // Called from the main thread while the writer is blocked or about to block.
    link->abandon();
    const bool gave_up = tz9test::wait_until([&] { return returned.load(); });
    EXPECT_TRUE(gave_up);
    if (!gave_up) {  // let the writer finish, so that the test can end
        // Drains the pty as a reader so the blocked write can finish; O_NONBLOCK keeps the loop
        // checking returned between reads.
        int fd = open(link->name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        char sink[4096];
        while (!returned) {
            if (fd < 0 || read(fd, sink, sizeof sink) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0) close(fd);
    }
    writer.join();
}
