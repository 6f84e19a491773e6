/*
 * Windows build of the simulated box's links: a TCP endpoint that listens on the given address and
 * serves one accepted peer at a time, a loopback test client, and a one-shot UDP sender; no
 * pseudo-terminal is offered. Each object that owns sockets also owns a WinsockUser, so Winsock is
 * up while they exist. TcpLink is driven by its reading thread: read accepts a peer when there is
 * none, receives from it otherwise, and closes it on its end or on a pending reset, while other
 * threads write, shut down or query the peer under the mutex.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "support/sim/sim_link.h"

namespace tz9test {

namespace {

// Each WSAStartup here is matched by one WSACleanup, and Winsock counts them, so several instances
// may live at once.
struct WinsockUser {
    WinsockUser() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockUser() { WSACleanup(); }
};

// The simulated box's end of a link must close when the simulator closes it: a child
// process the test starts must not inherit it and hold the link open.
SOCKET own_socket(SOCKET s) {
    // An invalid socket is passed through untouched, so callers test the result as they would that
    // of socket or accept.
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

bool wait_readable(SOCKET s, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // The time-out is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // The first argument is ignored by Winsock; a time-out and an error both give false.
    return select(0, &set, nullptr, nullptr, &tv) > 0;
}

class TcpLink : public SimLink {
public:
    // With port 0 the system picks a free port, which getsockname reads back for name() and
    // port(); after a failed bind or listen, port_ stays 0 and read never accepts.
    TcpLink(uint16_t port, const std::string& ip) : ip_(ip) {
        listener_ = own_socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr(ip.c_str());
        addr.sin_port = htons(port);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0) {
            closesocket(listener_);
            listener_ = INVALID_SOCKET;
            return;
        }
        int len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TcpLink() override {
        close_peer();
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
    }
    // Each call does one step and returns 0 for every step that is not data (a reset done, a peer
    // accepted, nothing within the time-out), so the caller just keeps calling.
    int read(uint8_t* buffer, int len, int timeout_ms) override {
        if (reset_.exchange(false)) {
            end_peer(true);
            return 0;
        }
        SOCKET peer = current_peer();
        if (peer == INVALID_SOCKET) {
            if (listener_ == INVALID_SOCKET || !wait_readable(listener_, timeout_ms)) return 0;
            SOCKET accepted = own_socket(accept(listener_, nullptr, nullptr));
            if (accepted == INVALID_SOCKET) return 0;
            BOOL one = TRUE;
            setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            // The flag is read when a peer is accepted, so drop_when_full must come before the
            // peer connects; a non-blocking send on a full socket then fails instead of waiting,
            // and write counts the rest.
            if (drop_when_full_) {
                u_long non_blocking = 1;
                ioctlsocket(accepted, FIONBIO, &non_blocking);
            }
            // Set under the mutex, so write and has_peer see either no peer or the peer with its
            // options already set.
            std::lock_guard<std::mutex> lock(mutex_);
            peer_ = accepted;
            return 0;
        }
        if (!wait_readable(peer, timeout_ms)) return 0;
        int n = recv(peer, reinterpret_cast<char*>(buffer), len, 0);
        // Zero is the peer's orderly end or the shutdown from drop_peer; both it and an error
        // close the socket here on the reading thread.
        if (n <= 0) {
            close_peer();
            return 0;
        }
        return n;
    }
    void write(const uint8_t* data, size_t len) override {
        const SOCKET peer = current_peer();
        size_t sent = 0;
        // A partial send is followed by another send for the rest; with no peer nothing is sent.
        while (peer != INVALID_SOCKET && sent < len) {
            int n = send(peer, reinterpret_cast<const char*>(data + sent), static_cast<int>(len - sent), 0);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // For example, 100 bytes of which 60 were sent add 40 to the count.
        if (drop_when_full_) count_not_sent(len - sent);
    }
    // Another thread may be receiving on the peer: only shut it down here; the reading
    // thread sees the end and closes the handle, so it is never reused under a read.
    void drop_peer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_ != INVALID_SOCKET) shutdown(peer_, SD_BOTH);
    }
    void close_peer() override { end_peer(false); }
    void reset_peer() override { reset_ = true; }
    std::string name() const override { return ip_ + ":" + std::to_string(port_); }
    uint16_t port() const override { return port_; }
    bool has_peer() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_ != INVALID_SOCKET;
    }

private:
    // abort: a close that resets the link (no lingering, so no orderly end).
    void end_peer(bool abort) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_ != INVALID_SOCKET) {
            // Lingering on with a zero time makes closesocket send a reset instead of an orderly
            // close.
            if (abort) {
                const linger now{1, 0};
                setsockopt(peer_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
            }
            closesocket(peer_);
            peer_ = INVALID_SOCKET;
        }
    }
    SOCKET current_peer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_;
    }
    // Declared first, so Winsock is started before the constructor body makes sockets and cleaned
    // up only after the destructor has closed them.
    WinsockUser winsock_;
    mutable std::mutex mutex_;
    // Set by reset_peer on any thread and taken back by the next read, which aborts the peer.
    std::atomic<bool> reset_{false};
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::string ip_;
};

}  // namespace

struct TestTcpClient::Impl {
    // Declared before s, so Winsock is started before the constructor creates the socket.
    WinsockUser winsock;
    SOCKET s = INVALID_SOCKET;
};

TestTcpClient::TestTcpClient(uint16_t port) : impl_(new Impl) {
    impl_->s = own_socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // On a failed connect s becomes INVALID_SOCKET, which connected() reports as false.
    if (connect(impl_->s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(impl_->s);
        impl_->s = INVALID_SOCKET;
    }
}

TestTcpClient::~TestTcpClient() {
    if (impl_->s != INVALID_SOCKET) closesocket(impl_->s);
}

bool TestTcpClient::connected() const { return impl_->s != INVALID_SOCKET; }

void TestTcpClient::send(const std::string& text) {
    ::send(impl_->s, text.data(), static_cast<int>(text.size()), 0);
}

std::string TestTcpClient::receive_until(const std::string& until, int timeout_ms) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The search runs over everything received, so a marker split between two receives is still
    // found.
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        // Waits in 10 ms slices so that the deadline is checked often.
        if (!wait_readable(impl_->s, 10)) continue;
        char buffer[4096];
        int n = recv(impl_->s, buffer, sizeof buffer, 0);
        // The peer's end or an error stops the loop early with what came so far.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

void send_udp_datagram(uint16_t port, const std::string& bytes) {
    // Keeps Winsock up for just this one datagram.
    WinsockUser winsock;
    SOCKET s = own_socket(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    sendto(s, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    closesocket(s);
}

// Windows has no pseudo-terminals; serial tests there map a Linux pty to a COM port.
std::unique_ptr<SimLink> make_pty_link() { return nullptr; }
std::unique_ptr<SimLink> make_tcp_link(uint16_t port, const std::string& ip) {
    return std::unique_ptr<SimLink>(new TcpLink(port, ip));
}

}  // namespace tz9test
