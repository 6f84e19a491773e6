#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/sim/box_sim_runner.h"
#include "support/tz9_wait.h"

using namespace tz9test;

TEST(BoxSimRunnerPty, AnswersOnThePseudoTerminal) {
    BoxSimulator box;
    BoxSimRunner runner(box, make_pty_link());
    ASSERT_EQ(runner.link().name().rfind("/dev/pts/", 0), 0u) << runner.link().name();
    int fd = open(runner.link().name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    const char request[] = "AT+box_info?\r\n";
    ASSERT_EQ(write(fd, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tz9test::k_generous_ms);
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
