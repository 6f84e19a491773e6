// POSIX scan service platform. Everything lives in the user's private
// directory, which no other user can enter: the election is an exclusive flock
// on a lock file (the kernel frees it when the owner ends; an owner that gives
// it up removes the file), the service a path-named stream socket whose server
// talks only to peers of its own uid, as the client talks only to a server of
// its own uid. Waits are polls that include the stop pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "tz9_private_dir_posix.h"
#include "tz9_scan_os.h"

namespace tz9_scan_os {

struct Identity {
    std::string claim_name;
    std::string service_name;
    std::string expected_user;  // the uid in decimal, or the test seam's text
};

struct Stop {
    int read_fd;
    int write_fd;
};

struct Claim {
    int fd;  // -1 while the name cannot be opened again
    std::string path;
};

struct Channel {
    int fd;
};

struct Server {
    int listen_fd;
    std::string path;
    tz9_private_dir::FileId socket_file;  // what `path` named once bound
    Channel client{-1};
};

namespace {

// Clients queued beyond the one being served find the service busy and retry,
// as they would a busy pipe; a long queue only holds requests that age.
const int kBacklog = 1;

std::atomic<unsigned long> tries{0};

// The socket address of a name in the private directory. A path too long for
// an address (a deep home, a long host name) is reached through a descriptor of
// the directory, whose /proc name is short. Invalid (errno set, `unavailable`
// named when the directory is refused) when it cannot be made.
class Address {
public:
    Address(const std::string& name, std::string& unavailable) {
        int error = 0;
        std::string dir;
        if (!tz9_private_dir::locate(dir, error, &unavailable)) {
            errno = error;
            return;
        }
        path_ = dir + "/" + name;
        std::string reach = path_;
        if (reach.size() >= sizeof(addr_.sun_path)) {
            dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd_ < 0) return;
            reach = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + name;
            if (reach.size() >= sizeof(addr_.sun_path)) {
                errno = ENAMETOOLONG;
                return;
            }
        }
        addr_.sun_family = AF_UNIX;
        std::memcpy(addr_.sun_path, reach.c_str(), reach.size() + 1);
        valid_ = true;
    }
    ~Address() {
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;

    bool valid() const { return valid_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof(addr_); }
    const std::string& path() const { return path_; }

private:
    sockaddr_un addr_{};
    int dir_fd_ = -1;
    bool valid_ = false;
    std::string path_;
};

int stream_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

bool peer_is(int fd, const std::string& user) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && std::to_string(cred.uid) == user;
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

Identity* identity_make(const std::string& suffix_override, const std::string& user_override) {
    std::string uid = std::to_string(::geteuid());
    std::string suffix = suffix_override;
    if (suffix.empty()) suffix = uid + "." + tz9_private_dir::login_session();
    std::string user = user_override.empty() ? uid : user_override;
    return new Identity{"Tz9.Scan.v1.lock." + suffix, "Tz9.Scan.v1.pipe." + suffix, user};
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

Claim* claim_open(const Identity& identity, unsigned long& error, std::string& unavailable) {
    int dir_error = 0;
    std::string dir;
    if (!tz9_private_dir::locate(dir, dir_error, &unavailable)) {
        ++tries;  // a try that found no place for the claim
        error = static_cast<unsigned long>(dir_error);
        return nullptr;
    }
    std::string path = dir + "/" + identity.claim_name;
    int fd = tz9_private_dir::lock_open(path);
    if (fd < 0) {
        error = static_cast<unsigned long>(errno);
        return nullptr;
    }
    return new Claim{fd, path};
}

// Retried every 250 ms, the same wait that the election loop makes after a
// failure: an owner that ends is replaced at the next try. An owner that gave
// the claim up removed its file, and the name is opened again; while it cannot
// be, the next try opens it.
ClaimWait claim_wait(Claim* claim, Stop* stop) {
    for (;;) {
        ++tries;
        tz9_private_dir::LockTry got = tz9_private_dir::lock_try(claim->path, claim->fd);
        if (got == tz9_private_dir::LockTry::taken) return ClaimWait::taken;
        if (got == tz9_private_dir::LockTry::failed && claim->fd >= 0) return ClaimWait::failed;
        if (stop_wait(stop, 250)) return ClaimWait::stopped;
    }
}

void claim_release(Claim* claim) { tz9_private_dir::lock_give_back(claim->path, claim->fd); }

void claim_close(Claim* claim) {
    if (claim == nullptr) return;
    if (claim->fd >= 0) ::close(claim->fd);
    delete claim;
}

unsigned long claim_tries() { return tries.load(); }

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

bool channel_peer_gone(Channel* channel) {
    char byte = 0;
    ssize_t n = ::recv(channel->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

namespace {

// 0 while the claim's name still names the file this holder locked; ESTALE when
// a clean-up of the directory removed that file: another process may have been
// elected through a new file since, and the service's name is that owner's.
int claim_lost(const Claim& claim) {
    tz9_private_dir::FileId held, named;
    if (!tz9_private_dir::open_file_id(claim.fd, held)) return errno;
    return tz9_private_dir::file_id(claim.path, named) && named == held ? 0 : ESTALE;
}

}  // namespace

// Only the claim's holder gets here, so a socket file already in place was left
// by an owner that ended without cleaning up: it is replaced.
Server* server_make(const Identity& identity, const Claim& claim, unsigned long& error) {
    if (int lost = claim_lost(claim)) {
        error = static_cast<unsigned long>(lost);
        return nullptr;
    }
    std::string unavailable;
    Address addr(identity.service_name, unavailable);
    int fd = -1;
    if (!addr.valid() || (fd = stream_socket()) < 0 || (::unlink(addr.path().c_str()) != 0 && errno != ENOENT) ||
        ::bind(fd, addr.get(), addr.size()) != 0 || ::listen(fd, kBacklog) != 0) {
        error = static_cast<unsigned long>(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    Server* server = new Server{fd, addr.path(), {}};
    tz9_private_dir::file_id(server->path, server->socket_file);
    return server;
}

Accept server_accept(Server* server, Stop* stop, unsigned long& error) {
    if (wait_ready(server->listen_fd, POLLIN, stop, -1) != 1) return Accept::failed;
    int fd = ::accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // A client that gave up while queued, or a signal: nothing to wait for.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return Accept::failed;
        error = static_cast<unsigned long>(errno);
        return Accept::exhausted;
    }
    server->client.fd = fd;
    if (!peer_is(fd, std::to_string(::geteuid()))) return Accept::failed;  // another user: refused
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
    // Still the election's holder, but the socket may have been removed under
    // us and replaced by the next holder's.
    tz9_private_dir::remove_if_names(server->path, server->socket_file);
    delete server;
}

Open client_open(const Identity& identity, Channel*& channel, unsigned long& error, std::string& unavailable) {
    Address addr(identity.service_name, unavailable);
    if (!addr.valid()) {
        error = static_cast<unsigned long>(errno);
        return unavailable.empty() ? Open::error : Open::unavailable;
    }
    int fd = stream_socket();
    if (fd < 0) {
        error = static_cast<unsigned long>(errno);
        return Open::error;
    }
    int rc = ::connect(fd, addr.get(), addr.size());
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
        // No server yet (no socket, or one left by an owner that ended), or its
        // queue is full: the same as a missing or busy pipe.
        if (e == ECONNREFUSED || e == ENOENT || e == EAGAIN) return Open::busy;
        error = static_cast<unsigned long>(e);
        return Open::error;
    }
    if (!peer_is(fd, identity.expected_user)) {  // a server of another user is never spoken to
        ::close(fd);
        error = EACCES;
        return Open::foreign;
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
