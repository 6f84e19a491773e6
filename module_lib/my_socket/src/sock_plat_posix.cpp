// BSD sockets behind the socket wrappers. Error numbers are translated to the Windows
// Sockets numbering and kept per thread, so callers see the same numbers everywhere.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "my_socket/src/sock_plat.h"

static_assert(AF_INET == MySocket::k_af_inet, "IPv4 family number");
static_assert(MSG_PEEK == 2 && MSG_OOB == 1, "receive flag numbers");
static_assert(sizeof(sockaddr_in) == MySocket::plat::k_addr_len, "IPv4 address size");

namespace MySocket {
namespace plat {
namespace {

thread_local int t_sock_error = 0;
// The errno behind t_sock_error, for its text: one Windows number may stand for more
// than one error (a broken pipe and a reset are both 10054). 0 when there is none.
thread_local int t_sock_errno = 0;

struct ErrnoNumber {
    int e;
    int wsa;
};

// The first row of a Windows number gives its errno back.
const ErrnoNumber k_numbers[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},          {EWOULDBLOCK, 10035},     {EAGAIN, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},        {ENETUNREACH, 10051},
    {ENETRESET, 10052},    {ECONNABORTED, 10053},
    // A send to a peer that has gone reports a reset on Windows.
    {ECONNRESET, 10054},   {EPIPE, 10054},           {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},        {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},    {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

int map_errno(int e) {
    for (const ErrnoNumber& n : k_numbers)
        if (n.e == e) return n.wsa;
    return e;
}

int errno_of(int wsa) {
    for (const ErrnoNumber& n : k_numbers)
        if (n.wsa == wsa) return n.e;
    return 0;
}

// Failure of the last call: records errno (and its Windows number); returns -1.
int fail() {
    t_sock_errno = errno;
    t_sock_error = map_errno(t_sock_errno);
    return -1;
}

int fail_with(int err) {
    t_sock_error = err;
    t_sock_errno = errno_of(err);
    return -1;
}

// strerror_r of either flavour (the C library has one of them), without the shared
// buffer of strerror.
[[maybe_unused]] const char* chosen_text(int r, const char* buf) { return r == 0 ? buf : nullptr; }
[[maybe_unused]] const char* chosen_text(const char* r, const char*) { return r; }

// The descriptor of a handle; -1 (error "not a socket", as Windows reports for an
// invalid handle) when the handle cannot be one.
int to_fd(T_Socket s) {
    if (s > static_cast<T_Socket>(INT_MAX)) return fail_with(10038);
    return static_cast<int>(s);
}

// Handles 0 to 2 would count as no socket in the wrappers (and are the standard
// streams); a socket is moved above them when the process had them closed.
T_Socket adopt_fd(int fd) {
    if (fd < 0) {
        fail();
        return k_invalid_socket;
    }
    if (fd < 3) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int saved = errno;
        ::close(fd);
        if (high < 0) {
            errno = saved;
            fail();
            return k_invalid_socket;
        }
        fd = high;
    }
    return static_cast<T_Socket>(fd);
}

int clamp_size(int size) { return size < 0 ? -1 : size; }

using Clock = std::chrono::steady_clock;

// poll with a microsecond limit (negative: none), going on after a signal.
int poll_us(pollfd* fds, nfds_t n, int64_t timeout_us) {
    const auto deadline = Clock::now() + std::chrono::microseconds(timeout_us < 0 ? 0 : timeout_us);
    for (;;) {
        int ms = -1;
        if (timeout_us >= 0) {
            int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left < 0) left = 0;
            int64_t left_ms = (left + 999) / 1000;
            ms = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
        }
        int r = ::poll(fds, n, ms);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

bool sock_plat_startup() { return true; }

int sock_plat_last_error() { return t_sock_error; }

void sock_plat_set_last_error(int err) { fail_with(err); }

SockPlatError sock_plat_error_save() { return SockPlatError{t_sock_error, t_sock_errno}; }

void sock_plat_error_restore(const SockPlatError& e) {
    t_sock_error = e.number;
    t_sock_errno = e.native;
}

std::string sock_plat_last_error_text() {
    char buf[256] = "";
    const char* text = t_sock_errno != 0 ? chosen_text(strerror_r(t_sock_errno, buf, sizeof buf), buf) : nullptr;
    return text != nullptr ? text : "socket error " + std::to_string(t_sock_error);
}

T_Socket sock_plat_socket(E_SockType type) {
    int kind = type == e_sock_stream ? SOCK_STREAM : SOCK_DGRAM;
    return adopt_fd(::socket(AF_INET, kind | SOCK_CLOEXEC, 0));
}

int sock_plat_close(T_Socket s) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    // The descriptor is gone even when close reports a signal; never close it twice.
    if (::close(fd) != 0 && errno != EINTR) return fail();
    return 0;
}

int sock_plat_shutdown(T_Socket s, int how) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    return ::shutdown(fd, how) == 0 ? 0 : fail();
}

int sock_plat_set_block(T_Socket s, bool block) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return fail();
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : fail();
}

static int set_int_opt(T_Socket s, int level, int name, int value) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : fail();
}

int sock_plat_set_reuseaddr(T_Socket s) { return set_int_opt(s, SOL_SOCKET, SO_REUSEADDR, 1); }

int sock_plat_set_nodelay(T_Socket s, bool on) { return set_int_opt(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int sock_plat_set_keepalive_on(T_Socket s) { return set_int_opt(s, SOL_SOCKET, SO_KEEPALIVE, 1); }

int sock_plat_set_keepalive_vals(T_Socket s, uint32_t idle_ms, uint32_t interval_ms) {
    // Whole seconds from 1 to 32767, the longest the kernel takes for either value.
    auto secs = [](uint32_t ms) { return static_cast<int>(std::clamp<uint32_t>(ms / 1000, 1, 32767)); };
    int r = set_int_opt(s, IPPROTO_TCP, TCP_KEEPIDLE, secs(idle_ms));
    if (r == 0) r = set_int_opt(s, IPPROTO_TCP, TCP_KEEPINTVL, secs(interval_ms));
    // Windows sends a fixed ten probes before it gives a link up.
    if (r == 0) r = set_int_opt(s, IPPROTO_TCP, TCP_KEEPCNT, 10);
    return r;
}

int sock_plat_connect(T_Socket s, const sockaddr_in* addr) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    return ::connect(fd, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in)) == 0 ? 0 : fail();
}

int sock_plat_bind(T_Socket s, const sockaddr_in* addr) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in)) == 0 ? 0 : fail();
}

int sock_plat_listen(T_Socket s, int backlog) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    return ::listen(fd, backlog) == 0 ? 0 : fail();
}

T_Socket sock_plat_accept(T_Socket s, sockaddr_in* peer) {
    int fd = to_fd(s);
    if (fd < 0) return k_invalid_socket;
    sockaddr_in scratch{};
    socklen_t len = sizeof scratch;
    int c;
    do {
        c = ::accept4(fd, reinterpret_cast<sockaddr*>(&scratch), &len, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    T_Socket conn = adopt_fd(c);
    if (conn != k_invalid_socket && peer) *peer = scratch;
    return conn;
}

int sock_plat_pending_error(T_Socket s, int* err) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return fail();
    *err = value == 0 ? 0 : map_errno(value);
    return 0;
}

int sock_plat_send(T_Socket s, const uint8_t* buf, int size) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    if (clamp_size(size) < 0) return fail_with(10022);
    ssize_t r;
    // A send to a closed peer must fail with an error, not end the process by SIGPIPE.
    do {
        r = ::send(fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? fail() : static_cast<int>(r);
}

int sock_plat_recv(T_Socket s, uint8_t* buf, int size, int flags) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    if (clamp_size(size) < 0) return fail_with(10022);
    ssize_t r;
    do {
        r = ::recv(fd, buf, static_cast<size_t>(size), flags);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? fail() : static_cast<int>(r);
}

int sock_plat_sendto(T_Socket s, const uint8_t* buf, size_t n, int flags, const sockaddr* addr, int addr_len) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    if (addr_len < 0) return fail_with(10022);
    ssize_t r;
    do {
        r = ::sendto(fd, buf, n, flags | MSG_NOSIGNAL, addr, static_cast<socklen_t>(addr_len));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? fail() : static_cast<int>(r);
}

int sock_plat_recvfrom(T_Socket s, uint8_t* buf, int size, sockaddr_in* from) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    if (clamp_size(size) < 0) return fail_with(10022);
    sockaddr_in scratch{};
    socklen_t len = sizeof scratch;
    ssize_t r;
    // MSG_TRUNC gives the datagram's real length, so a cut datagram fails as on Windows.
    do {
        r = ::recvfrom(fd, buf, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr*>(&scratch), &len);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail();
    if (r > size) return fail_with(k_err_msg_size);
    if (from) *from = scratch;
    return static_cast<int>(r);
}

int sock_plat_wait(T_Socket s, unsigned events, int64_t timeout_us) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    pollfd p{};
    p.fd = fd;
    if (events & k_wait_read) p.events |= POLLIN;
    if (events & k_wait_write) p.events |= POLLOUT;
    if (events & k_wait_except) p.events |= POLLPRI;
    int r = poll_us(&p, 1, timeout_us);
    if (r < 0) return fail();
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return fail_with(10038);
    unsigned ready = 0;
    // A closed or failed socket is readable (a receive returns at once), as select says.
    if ((events & k_wait_read) && (p.revents & (POLLIN | POLLHUP | POLLERR))) ready |= k_wait_read;
    if ((events & k_wait_write) && (p.revents & (POLLOUT | POLLERR))) ready |= k_wait_write;
    if ((events & k_wait_except) && (p.revents & (POLLPRI | POLLERR))) ready |= k_wait_except;
    return static_cast<int>(ready);
}

int sock_plat_wait_readable_any(const std::vector<T_Socket>& sockets, int64_t timeout_us,
                                std::vector<T_Socket>* ready) {
    std::vector<pollfd> fds(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        fds[i].fd = to_fd(sockets[i]);
        if (fds[i].fd < 0) return -1;
        fds[i].events = POLLIN;
    }
    int r = poll_us(fds.data(), fds.size(), timeout_us);
    if (r < 0) return fail();
    if (ready) ready->clear();
    int count = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLNVAL) return fail_with(10038);
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (ready) ready->push_back(sockets[i]);
            ++count;
        }
    }
    return count;
}

bool sock_plat_close_pending(T_Socket s, bool /*blocking*/) {
    if (s > static_cast<T_Socket>(INT_MAX)) return false;
    uint8_t byte;
    ssize_t r;
    do {
        r = ::recv(static_cast<int>(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        fail_with(0);  // an orderly close: no error ended the link
        return true;
    }
    if (r > 0) return false;
    if (errno != ECONNRESET && errno != ECONNABORTED && errno != EPIPE && errno != ETIMEDOUT) return false;
    fail();
    return true;
}

int sock_plat_local_addr(T_Socket s, uint32_t* ip_net, uint16_t* port_net) {
    int fd = to_fd(s);
    if (fd < 0) return -1;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail();
    *ip_net = a.sin_addr.s_addr;
    *port_net = a.sin_port;
    return 0;
}

bool sock_plat_host_addrs(std::vector<uint32_t>* ips_net) {
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) {
        fail();
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &list);
    if (r != 0) {
        // The resolver's failures in the Windows numbering (host not found, try again, ...).
        fail_with(r == EAI_NONAME ? 11001 : r == EAI_AGAIN ? 11002 : r == EAI_FAIL ? 11003 : 11004);
        return false;
    }
    ips_net->clear();
    for (addrinfo* p = list; p; p = p->ai_next) {
        if (p->ai_family != AF_INET || !p->ai_addr) continue;
        uint32_t ip = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t known : *ips_net) seen = seen || known == ip;
        if (!seen) ips_net->push_back(ip);
    }
    freeaddrinfo(list);
    return true;
}

// The address records are the same BSD shape on every platform.
using sock_family_t = sa_family_t;
#include "my_socket/src/sock_plat_addr.inl"

}  // namespace plat
}  // namespace MySocket
