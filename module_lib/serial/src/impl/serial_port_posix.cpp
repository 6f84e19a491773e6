// POSIX serial backend. termios2 carries any baud rate to the driver (BOTHER),
// TIOCEXCL plus a non-blocking flock make the open exclusive like Windows'
// share mode 0, and poll gives reads and writes the COMMTIMEOUTS rules.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "serial_impl.h"

namespace serial {
namespace impl {
namespace {

using Clock = std::chrono::steady_clock;

// Remaining milliseconds until a deadline, for poll.
int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // Round up so a poll never ends just before the deadline and spins.
    return static_cast<int>(std::min<long long>(left.count() + 1, 0x7FFFFFFF));
}

Clock::time_point after_ms(uint64_t ms) {
    // Limits beyond a few years mean "no limit" in practice; keep the addition finite.
    const uint64_t cap = 1ull << 40;
    return Clock::now() + std::chrono::milliseconds(ms > cap ? cap : ms);
}

class PosixPortIo final : public PortIo {
public:
    ~PosixPortIo() override {
        if (fd_ >= 0) close();
    }

    int open(const std::wstring& port, bool& not_found) override {
        std::string path;
        for (wchar_t c : port) path.push_back(static_cast<char>(c));
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            not_found = (errno == ENOENT);
            return errno;
        }
        // flock also refuses a second open by root, whom TIOCEXCL lets through.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
            int error = errno;
            ::close(fd);
            return error;
        }
        fd_ = fd;
        return 0;
    }

    bool has_handle() const override { return fd_ >= 0; }

    int close() override {
        ::ioctl(fd_, TIOCNXCL);
        int rc = ::close(fd_);
        int error = (rc == 0) ? 0 : errno;
        // Linux frees the descriptor even when close reports an error; keeping
        // it would risk closing a descriptor that is reused meanwhile.
        fd_ = -1;
        return error;
    }

    bool load_state() override { return ::ioctl(fd_, TCGETS2, &state_) == 0; }

    bool store_state(const LineSettings& s) override {
        struct termios2 t = state_;
        // Raw bytes: the box speaks binary frames, so no line editing, echo,
        // character translation or signals.
        t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXANY);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag |= CREAD | CLOCAL;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;

        t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        t.c_ispeed = s.baudrate;
        t.c_ospeed = s.baudrate;

        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        t.c_cflag |= sizes[s.bytesize - fivebits];

        if (s.stopbits == stopbits_one)
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        else
            t.c_cflag |= CSTOPB;  // two, and one and a half (the nearest the driver has)

        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        switch (s.parity) {
            case parity_odd: t.c_cflag |= PARENB | PARODD; break;
            case parity_even: t.c_cflag |= PARENB; break;
            case parity_mark: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
            case parity_space: t.c_cflag |= PARENB | CMSPAR; break;
            default: break;
        }

        bool rts_off = false;
        switch (s.flowcontrol) {
            case flowcontrol_none:
                t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
                t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
                rts_off = true;
                break;
            case flowcontrol_software:
                t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
                t.c_iflag |= IXON | IXOFF;
                rts_off = true;
                break;
            case flowcontrol_hardware:
                t.c_cflag |= CRTSCTS;
                t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
                break;
            default: break;
        }
        if (::ioctl(fd_, TCSETS2, &t) != 0) return false;
        state_ = t;
        if (rts_off) {
            // Devices without modem lines (ptys) refuse this; RTS then has no meaning.
            int bit = TIOCM_RTS;
            ::ioctl(fd_, TIOCMBIC, &bit);
        }
        return true;
    }

    bool store_timeouts(const Timeout& timeout) override {
        timeout_ = timeout;
        return true;
    }

    bool read(uint8_t* buffer, size_t size, size_t& count, int& error) override {
        count = 0;
        if (size == 0) return true;
        const uint32_t max = Timeout::max();
        const Timeout& t = timeout_;
        // The three COMMTIMEOUTS modes: return at once; wait for the first
        // byte up to a limit; or a total limit with an optional byte gap.
        const bool at_once = t.inter_byte_timeout == max && t.read_timeout_constant == 0 &&
                             t.read_timeout_multiplier == 0;
        const bool first_byte = t.inter_byte_timeout == max && t.read_timeout_multiplier == max &&
                                t.read_timeout_constant != 0 && t.read_timeout_constant != max;
        const bool has_total = !at_once && (t.read_timeout_constant != 0 || t.read_timeout_multiplier != 0);
        const uint64_t total_ms =
            first_byte ? t.read_timeout_constant
                       : static_cast<uint64_t>(t.read_timeout_multiplier) * size + t.read_timeout_constant;
        const bool has_gap = !first_byte && t.inter_byte_timeout != 0 && t.inter_byte_timeout != max;
        const Clock::time_point total_end = after_ms(total_ms);
        Clock::time_point gap_end{};

        for (;;) {
            ssize_t n = ::read(fd_, buffer + count, size - count);
            if (n > 0) {
                count += static_cast<size_t>(n);
                if (count == size || at_once || first_byte) return true;
                if (has_gap) gap_end = after_ms(t.inter_byte_timeout);
                continue;
            }
            if (n == 0) {
                // A hung-up device (unplugged, or the other end of a pty gone)
                // reads as end of file; report it as Windows does, as a failed
                // read, rather than as endless empty reads.
                error = EIO;
                return false;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error = errno;
                return false;
            }
            if (at_once) return true;
            int wait_ms = -1;
            if (has_total) wait_ms = ms_until(total_end);
            if (has_gap && count > 0) {
                int gap = ms_until(gap_end);
                wait_ms = (wait_ms < 0) ? gap : std::min(wait_ms, gap);
            }
            if (wait_ms == 0) return true;
            if (!wait_for(POLLIN, wait_ms, error)) return false;
        }
    }

    bool write(const uint8_t* data, size_t size, size_t& count, int& error) override {
        count = 0;
        const Timeout& t = timeout_;
        const bool has_total = t.write_timeout_constant != 0 || t.write_timeout_multiplier != 0;
        const Clock::time_point end =
            after_ms(static_cast<uint64_t>(t.write_timeout_multiplier) * size + t.write_timeout_constant);
        while (count < size) {
            ssize_t n = ::write(fd_, data + count, size - count);
            if (n > 0) {
                count += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                error = errno;
                return false;
            }
            int wait_ms = has_total ? ms_until(end) : -1;
            if (wait_ms == 0) return true;
            if (!wait_for(POLLOUT, wait_ms, error)) return false;
        }
        return true;
    }

    bool input_waiting(size_t& count, int& error) override {
        int n = 0;
        if (::ioctl(fd_, FIONREAD, &n) != 0) {
            error = errno;
            return false;
        }
        count = static_cast<size_t>(n);
        return true;
    }

    void flush() override { ::ioctl(fd_, TCSBRK, 1); }
    void purge_input() override { ::ioctl(fd_, TCFLSH, TCIFLUSH); }
    void purge_output() override { ::ioctl(fd_, TCFLSH, TCOFLUSH); }

    void control(LineControl what) override {
        int bit = 0;
        switch (what) {
            case LineControl::break_on: ::ioctl(fd_, TIOCSBRK); return;
            case LineControl::break_off: ::ioctl(fd_, TIOCCBRK); return;
            case LineControl::rts_on: bit = TIOCM_RTS; ::ioctl(fd_, TIOCMBIS, &bit); return;
            case LineControl::rts_off: bit = TIOCM_RTS; ::ioctl(fd_, TIOCMBIC, &bit); return;
            case LineControl::dtr_on: bit = TIOCM_DTR; ::ioctl(fd_, TIOCMBIS, &bit); return;
            case LineControl::dtr_off: bit = TIOCM_DTR; ::ioctl(fd_, TIOCMBIC, &bit); return;
        }
    }

    bool wait_for_change() override {
        return ::ioctl(fd_, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD) == 0;
    }

    bool modem_status(uint32_t& bits) override {
        int lines = 0;
        if (::ioctl(fd_, TIOCMGET, &lines) != 0) return false;
        bits = ((lines & TIOCM_CTS) ? kModemCts : 0) | ((lines & TIOCM_DSR) ? kModemDsr : 0) |
               ((lines & TIOCM_RNG) ? kModemRing : 0) | ((lines & TIOCM_CD) ? kModemRlsd : 0);
        return true;
    }

private:
    // Waits until the descriptor is ready or the time is up; false on a poll error.
    bool wait_for(short events, int wait_ms, int& error) {
        struct pollfd p {};
        p.fd = fd_;
        p.events = events;
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
            error = errno;
            return false;
        }
        if (p.revents & POLLNVAL) {
            error = EBADF;
            return false;
        }
        return true;
    }

    int fd_ = -1;
    struct termios2 state_ {};
    Timeout timeout_;
};

}  // namespace

std::unique_ptr<PortIo> make_port_io() { return std::make_unique<PosixPortIo>(); }

struct OsMutex::Handle {
    pthread_mutex_t mutex;
    bool valid = false;
};

OsMutex::OsMutex() : handle_(std::make_unique<Handle>()) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0)
        handle_->valid = pthread_mutex_init(&handle_->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
}

OsMutex::~OsMutex() {
    if (handle_->valid) pthread_mutex_destroy(&handle_->mutex);
}

bool OsMutex::lock() { return handle_->valid && pthread_mutex_lock(&handle_->mutex) == 0; }

bool OsMutex::unlock() { return handle_->valid && pthread_mutex_unlock(&handle_->mutex) == 0; }

}  // namespace impl
}  // namespace serial
