// POSIX scan service platform. The election is a name in the abstract
// Unix-socket namespace (bound = taken; closing it or the end of the process
// frees it); the service is a stream socket on a second abstract name whose
// server talks only to peers of its own uid, as the client talks only to a
// server of its own uid. Waits are polls that include the stop pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tz9_scan_os.h"

namespace tz9_scan_os {

struct Identity {
    std::string claim_name;
    std::string service_name;
    uid_t uid;
};

struct Stop {
    int read_fd;
    int write_fd;
};

struct Claim {
    std::string name;
    int fd = -1;
};

struct Channel {
    int fd;
};

struct Server {
    int listen_fd;
    Channel client{-1};
};

namespace {

// The login session of the process; the kernel's own "no session" value when
// the system keeps none, so every process of the user still agrees on one name.
std::string login_session() {
    FILE* f = std::fopen("/proc/self/sessionid", "r");
    if (f == nullptr) return "4294967295";
    char text[32] = {0};
    bool ok = std::fgets(text, sizeof(text), f) != nullptr;
    std::fclose(f);
    if (!ok) throw std::runtime_error("Session unavailable");
    std::string session(text);
    while (!session.empty() && (session.back() == '\n' || session.back() == ' ')) session.pop_back();
    if (session.empty()) throw std::runtime_error("Session unavailable");
    return session;
}

socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    size_t len = name.size() < sizeof(addr.sun_path) - 1 ? name.size() : sizeof(addr.sun_path) - 1;
    std::memcpy(addr.sun_path + 1, name.data(), len);  // sun_path[0] = 0: abstract
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

int stream_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

bool bind_name(int fd, const std::string& name) {
    sockaddr_un addr;
    socklen_t len = abstract_address(name, addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

bool peer_is(int fd, uid_t uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for `events` on fd or the stop pipe. 1: ready; 0: time-out or stop; -1: failure.
int wait_ready(int fd, short events, Stop* stop, int ms) {
    pollfd fds[2] = {{fd, events, 0}, {stop != nullptr ? stop->read_fd : -1, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0 || fds[1].revents != 0) return 0;
        return 1;
    }
}

}  // namespace

Identity* identity_make(const std::string& suffix_override) {
    uid_t uid = ::geteuid();
    std::string suffix = suffix_override;
    if (suffix.empty()) suffix = std::to_string(uid) + "." + login_session();
    return new Identity{"Tz9.Scan.v1.lock." + suffix, "Tz9.Scan.v1.pipe." + suffix, uid};
}

void identity_free(Identity* identity) { delete identity; }

Stop* stop_make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    return new Stop{fds[0], fds[1]};
}

void stop_set(Stop* stop) {
    char one = 1;
    // A full pipe is already set.
    ssize_t ignored = ::write(stop->write_fd, &one, 1);
    (void)ignored;
}

bool stop_wait(Stop* stop, int ms) {
    pollfd p{stop->read_fd, POLLIN, 0};
    int64_t end = now_ms() + ms;
    for (;;) {
        int left = ms < 0 ? -1 : static_cast<int>(end - now_ms() > 0 ? end - now_ms() : 0);
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        return n != 0;
    }
}

void stop_free(Stop* stop) {
    if (stop == nullptr) return;
    ::close(stop->read_fd);
    ::close(stop->write_fd);
    delete stop;
}

Claim* claim_open(const Identity& identity, unsigned long&) { return new Claim{identity.claim_name}; }

// Retried every 250 ms, the same wait that the election loop makes after a failure.
ClaimWait claim_wait(Claim* claim, Stop* stop) {
    for (;;) {
        int fd = stream_socket();
        if (fd < 0) return ClaimWait::failed;
        if (bind_name(fd, claim->name)) {
            claim->fd = fd;
            return ClaimWait::taken;
        }
        int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) return ClaimWait::failed;
        if (stop_wait(stop, 250)) return ClaimWait::stopped;
    }
}

void claim_release(Claim* claim) {
    if (claim->fd >= 0) ::close(claim->fd);
    claim->fd = -1;
}

void claim_close(Claim* claim) {
    if (claim == nullptr) return;
    claim_release(claim);
    delete claim;
}

bool channel_transfer(Channel* channel, char* data, size_t len, bool write, Stop* stop, int limit_ms) {
    int64_t end = now_ms() + limit_ms;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write ? ::send(channel->fd, data + done, len - done, MSG_NOSIGNAL)
                          : ::recv(channel->fd, data + done, len - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return false;  // the peer closed
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        int64_t left = end - now_ms();
        if (left <= 0) return false;
        if (wait_ready(channel->fd, write ? POLLOUT : POLLIN, stop, static_cast<int>(left)) != 1) return false;
    }
    return true;
}

Server* server_make(const Identity& identity, unsigned long& error) {
    int fd = stream_socket();
    if (fd < 0 || !bind_name(fd, identity.service_name) || ::listen(fd, 8) != 0) {
        error = static_cast<unsigned long>(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return new Server{fd};
}

Accept server_accept(Server* server, Stop* stop) {
    if (wait_ready(server->listen_fd, POLLIN, stop, -1) != 1) return Accept::failed;
    int fd = ::accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return Accept::failed;
    server->client.fd = fd;
    if (!peer_is(fd, ::geteuid())) return Accept::failed;  // another user: refused
    return Accept::connected;
}

Channel* server_channel(Server* server) { return &server->client; }

void server_disconnect(Server* server) {
    if (server->client.fd >= 0) ::close(server->client.fd);
    server->client.fd = -1;
}

void server_free(Server* server) {
    if (server == nullptr) return;
    server_disconnect(server);
    ::close(server->listen_fd);
    delete server;
}

Open client_open(const Identity& identity, Channel*& channel, unsigned long& error) {
    int fd = stream_socket();
    if (fd < 0) {
        error = static_cast<unsigned long>(errno);
        return Open::error;
    }
    sockaddr_un addr;
    socklen_t len = abstract_address(identity.service_name, addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    if (rc != 0 && errno == EINPROGRESS) {
        // A local stream connect completes at once or not at all; wait a moment anyway.
        if (wait_ready(fd, POLLOUT, nullptr, 100) == 1) {
            int so_error = 0;
            socklen_t so_len = sizeof(so_error);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
            rc = so_error == 0 ? 0 : -1;
            errno = so_error;
        } else {
            errno = EAGAIN;
        }
    }
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        // No server yet, or its queue is full: the same as a missing or busy pipe.
        if (e == ECONNREFUSED || e == ENOENT || e == EAGAIN) return Open::busy;
        error = static_cast<unsigned long>(e);
        return Open::error;
    }
    if (!peer_is(fd, identity.uid)) {  // a server of another user is never spoken to
        ::close(fd);
        error = EACCES;
        return Open::error;
    }
    channel = new Channel{fd};
    return Open::ok;
}

void client_wait(const Identity&, int) {}

void channel_close(Channel* channel) {
    if (channel == nullptr) return;
    ::close(channel->fd);
    delete channel;
}

}  // namespace tz9_scan_os
