#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "support/sim/sim_link.h"

namespace tz9test {

namespace {

// Waits for room while the descriptor is full (it may be non-blocking), until
// `abandoned` (when given) says that nobody will read any more.
void write_all(int fd, const uint8_t* data, size_t len, const std::atomic<bool>* abandoned = nullptr) {
    while (len > 0 && !(abandoned != nullptr && *abandoned)) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Writes what the descriptor takes without waiting (it is non-blocking, or MSG_DONTWAIT
// is given); the count written.
template <typename WriteOnce>
size_t write_without_waiting(const uint8_t* data, size_t len, WriteOnce write_once) {
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = write_once(data + sent, len - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

class PtyLink : public SimLink {
public:
    PtyLink() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        name_ = ptsname(master_);
        termios tio;
        tcgetattr(master_, &tio);
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
        // Never blocking in the kernel: a write that waits for a reader must be able to
        // give up when the link is abandoned.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        // Holding the other end open keeps reads from failing while the library has the
        // port closed; the library still gets it exclusively (we never lock it).
        keep_open_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyLink() override {
        if (keep_open_ >= 0) close(keep_open_);
        if (master_ >= 0) close(master_);
    }
    int read(uint8_t* buffer, int len, int timeout_ms) override {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return 0;
        ssize_t n = ::read(master_, buffer, static_cast<size_t>(len));
        return n > 0 ? static_cast<int>(n) : 0;
    }
    void write(const uint8_t* data, size_t len) override {
        if (!drop_when_full_) return write_all(master_, data, len, &abandoned_);
        const size_t sent = write_without_waiting(data, len, [this](const uint8_t* d, size_t n) {
            return ::write(master_, d, n);
        });
        count_not_sent(len - sent);
    }
    void abandon() override { abandoned_ = true; }
    std::string name() const override { return name_; }

private:
    std::atomic<bool> abandoned_{false};
    int master_ = -1;
    int keep_open_ = -1;
    std::string name_;
};

class TcpLink : public SimLink {
public:
    TcpLink(uint16_t port, const std::string& ip) : ip_(ip) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr(ip.c_str());
        addr.sin_port = htons(port);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0) {
            close(listener_);
            listener_ = -1;
            return;
        }
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TcpLink() override {
        close_peer();
        if (listener_ >= 0) close(listener_);
    }
    int read(uint8_t* buffer, int len, int timeout_ms) override {
        if (reset_.exchange(false)) {
            end_peer(true);
            return 0;
        }
        int peer = current_peer();
        if (peer < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (listener_ < 0 || poll(&p, 1, timeout_ms) <= 0) return 0;
            // Not inherited by the test's children: they would hold the link open
            // after the simulated box closed it.
            int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) return 0;
            int one = 1;
            setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(mutex_);
            peer_ = accepted;
            return 0;
        }
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return 0;
        ssize_t n = recv(peer, buffer, static_cast<size_t>(len), 0);
        if (n <= 0) {
            close_peer();  // the library closed the link, or drop_peer shut it down
            return 0;
        }
        return static_cast<int>(n);
    }
    void write(const uint8_t* data, size_t len) override {
        const int peer = current_peer();
        const int flags = drop_when_full_ ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
        const size_t sent = peer < 0 ? 0 : write_without_waiting(data, len, [&](const uint8_t* d, size_t n) {
            return send(peer, d, n, flags);
        });
        if (drop_when_full_) count_not_sent(len - sent);
    }
    // Another thread may be receiving on the peer: only shut it down here; the reading
    // thread sees the end and closes the handle, so it is never reused under a read.
    void drop_peer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_ != -1) shutdown(peer_, SHUT_RDWR);
    }
    void close_peer() override { end_peer(false); }
    void reset_peer() override { reset_ = true; }
    std::string name() const override { return ip_ + ":" + std::to_string(port_); }
    uint16_t port() const override { return port_; }
    bool has_peer() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_ >= 0;
    }

private:
    // abort: a close that resets the link (no lingering, so no orderly end).
    void end_peer(bool abort) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_ != -1) {
            if (abort) {
                const linger now{1, 0};
                setsockopt(peer_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            close(peer_);
            peer_ = -1;
        }
    }
    int current_peer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_;
    }
    mutable std::mutex mutex_;
    std::atomic<bool> reset_{false};
    int listener_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
    std::string ip_;
};

}  // namespace

struct TestTcpClient::Impl {
    int fd = -1;
};

TestTcpClient::TestTcpClient(uint16_t port) : impl_(new Impl) {
    impl_->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(impl_->fd);
        impl_->fd = -1;
    }
}

TestTcpClient::~TestTcpClient() {
    if (impl_->fd >= 0) close(impl_->fd);
}

bool TestTcpClient::connected() const { return impl_->fd >= 0; }

void TestTcpClient::send(const std::string& text) {
    write_all(impl_->fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string TestTcpClient::receive_until(const std::string& until, int timeout_ms) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{impl_->fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buffer[4096];
        ssize_t n = recv(impl_->fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

void send_udp_datagram(uint16_t port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
}

std::unique_ptr<SimLink> make_pty_link() { return std::unique_ptr<SimLink>(new PtyLink()); }
std::unique_ptr<SimLink> make_tcp_link(uint16_t port, const std::string& ip) {
    return std::unique_ptr<SimLink>(new TcpLink(port, ip));
}

}  // namespace tz9test
