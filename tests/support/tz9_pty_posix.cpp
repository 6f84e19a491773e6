/*
 * Gives a test a pseudo-terminal pair. The constructor keeps the master as the device side and
 * opens a raw slave descriptor for observing the line. write and read act on the master.
 * close_master can end the master early; it resets the descriptor, so the destructor's later close
 * of the master does nothing.
 */
#include "tz9_pty.h"
#include "tz9_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tz9test {

PtyPair::PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(master_, name, sizeof(name)) != 0) throw std::runtime_error("no pty name");
    port_ = name;
    observer_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (observer_ < 0) throw std::runtime_error("cannot open pty slave");
    // Raw from the start, so bytes written before the port is configured pass unchanged.
    struct termios t;
    ::tcgetattr(observer_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(observer_, TCSANOW, &t);
}

PtyPair::~PtyPair() {
    if (observer_ >= 0) ::close(observer_);
    close_master();
}

void PtyPair::write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Loops because write may accept fewer bytes than offered.
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("pty write failed");
        done += static_cast<size_t>(n);
    }
}

std::string PtyPair::read(size_t want, int limit_ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (out.size() < want) {
        // What has arrived is read even when the time is up.
        const int left = ms_left(end);
        struct pollfd p {master_, POLLIN, 0};
        // poll gives 0 on time-out. When ms_left still reports time (after an interrupted poll,
        // say), the loop polls again; with no time left it stops.
        if (::poll(&p, 1, left) <= 0) {
            if (left == 0) break;
            continue;
        }
        char buf[4096];
        // Asks only for the bytes still wanted, so nothing past `want` is taken from the master:
        // with want 10 and 6 already read, it reads at most 4.
        ssize_t n = ::read(master_, buf, std::min(sizeof(buf), want - out.size()));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void PtyPair::close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

}  // namespace tz9test
