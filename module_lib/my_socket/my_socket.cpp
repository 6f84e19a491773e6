/*
 * Wraps a platform socket layer into TCP and UDP objects. MyTcpClient and MyTcpServer each produce
 * TcpConn objects, and the TcpConn takes over the socket. MyUdp shares one datagram socket,
 * through a shared_ptr<AutoCLoseSock>, with UdpConn objects that each hold one destination
 * address. Free functions fill IPv4 addresses, converting between host and network byte order, and
 * refuse the all-zero IPv4 address as a peer. Failures are reported through SockErrno, which reads
 * and writes the platform's last error number, through assertion-line logging, and in some cases
 * by throwing runtime_error with text kept in a ring of 256 strings.
 */
#include "my_socket/my_socket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base_lib/range_fit.h"
#include "base_lib/ring_bytes.h"
#include "kq_log.h"
#include "my_socket/src/sock_plat.h"

using namespace MySocket;
using namespace MySocket::plat;

namespace {

// The file text of this unit's assertion lines.
const char* const k_src = "module_lib/my_socket/my_socket";

// Rejects zero and any value at or above 0x80000000.
bool sock_valid(T_Socket s) { return s != 0 && s < 0x80000000ULL; }

// Builds the bytes most significant first and copies them into memory, so the result is big-endian
// on any host: 0x0A000001 is stored as bytes 0A 00 00 01.
uint32_t host_to_net32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    uint32_t r;
    std::memcpy(&r, b, sizeof r);
    return r;
}

// Reads the stored bytes as big-endian, which reverses host_to_net32 on any host.
uint32_t net_to_host32(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, sizeof b);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Port 80 is stored as bytes 00 50, whatever the host order.
uint16_t host_to_net16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t r;
    std::memcpy(&r, b, sizeof r);
    return r;
}

uint16_t net_to_host16(uint16_t v) {
    uint8_t b[2];
    std::memcpy(b, &v, sizeof b);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// A heap socket address freed on scope exit.
struct AddrHolder {
    // Copying is deleted so each allocated address is freed exactly once.
    AddrHolder() : a(sock_plat_addr_new()) {}
    ~AddrHolder() { sock_plat_addr_free(a); }
    AddrHolder(const AddrHolder&) = delete;
    AddrHolder& operator=(const AddrHolder&) = delete;
    sockaddr_in* a;
};

// Logging may touch the platform's error number on some systems; a failure's number
// (and text) must still be there for the caller after its assertion line.
struct KeepSockErrno {
    // Saves the error when built and restores it when destroyed. Declared before a logging call,
    // it puts the number back as the function returns.
    KeepSockErrno() : err(sock_plat_error_save()) {}
    ~KeepSockErrno() { sock_plat_error_restore(err); }
    SockPlatError err;
};

// Maps the all-ones value to -1 and every other count to microseconds, so 1500 ms gives 1500000.
// The 64-bit multiply keeps the largest counts from overflowing.
int64_t ms_to_wait_us(uint32_t ms) { return ms == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(ms) * 1000; }

}  // namespace

// ---- error number and library start-up

TSockErrno::TSockErrno(int err) { sock_plat_set_last_error(err); }

// Each read fetches the current platform error rather than a stored value. Assigning an int to
// SockErrno builds a temporary through the int constructor, which sets the platform error.
TSockErrno::operator int() const { return sock_plat_last_error(); }

TSockErrno SockErrno(sock_plat_last_error());

WsaStart::WsaStart() { sock_plat_startup(); }

// The function-local static makes the platform start-up run once, on the first call from any
// thread.
void MySocket::socket_start() { static WsaStart start; }

AutoCLoseSock::~AutoCLoseSock() {
    if (fd != k_invalid_socket) ::close(fd);
}

// ---- free functions

int close(T_Socket s) { return sock_plat_close(s); }

// Refuses an all-zero IPv4 peer, returning -1 with the error number already set by names_no_peer.
int sendto(T_Socket s, const uint8_t* buf, size_t n, int flags, const sockaddr* addr, int addr_len) {
    if (names_no_peer(addr, addr_len)) return -1;
    return sock_plat_sendto(s, buf, n, flags, addr, addr_len);
}

// An empty text leaves the address as 0, the any-address. Text that does not convert still fills
// the address with 0 but returns 1, so callers must check the result before using the address.
int ip_to_socket_in(int family, sockaddr_in* addr, const std::string& ip, uint16_t port) {
    uint32_t ip_net = 0;
    bool converted = true;
    if (!ip.empty() && !sock_plat_pton(ip.c_str(), &ip_net)) {
        kq_assert_str_out("ip_to_socket_in", k_src, 51, "error == 1", "");
        converted = false;
        ip_net = 0;
    }
    sock_plat_addr_fill(addr, family, ip_net, host_to_net16(port));
    if (!converted) {
        kq_assert_str_out("ip_to_socket_in", k_src, 61, "error == 0", "");
        return 1;
    }
    return 0;
}

// Takes ip in host order and always returns 0.
int ip_to_socket_in(int family, sockaddr_in* addr, uint32_t ip, uint16_t port) {
    sock_plat_addr_fill(addr, family, host_to_net32(ip), host_to_net16(port));
    return 0;
}

// Also rejects an empty text, because it converts to the all-zero address. Either failure sets the
// error number to address-not-available.
int peer_to_socket_in(sockaddr_in* addr, const std::string& ip, uint16_t port) {
    if (ip_to_socket_in(k_af_inet, addr, ip, port) != 0 ||
        names_no_peer(reinterpret_cast<const sockaddr*>(addr), k_addr_len)) {
        SockErrno = k_err_addr_not_avail;
        return 1;
    }
    return 0;
}

// Returns true only for an IPv4 address whose IP is zero; the port is not looked at. A null or
// short address returns false and is left for the platform call to judge.
bool names_no_peer(const sockaddr* addr, int addr_len) {
    if (addr == nullptr || addr_len < k_addr_len) return false;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(addr);
    uint32_t ip_net = 0;
    uint16_t port_net = 0;
    sock_plat_addr_read(in, &ip_net, &port_net);
    if (sock_plat_addr_family(in) != k_af_inet || ip_net != 0) return false;
    SockErrno = k_err_addr_not_avail;
    return true;
}

int set_sock_block(T_Socket s, bool block) { return sock_plat_set_block(s, block); }

namespace {
// Made when the library is loaded: a thread of the library still running at the exit
// never finds them gone.
std::string e_str[256];
// The uint8_t index wraps after 255, so the ring reuses its 256 slots. The first call uses slot 1.
std::atomic<uint8_t> e_str_index{0};
}  // namespace

// The pointer returned stays valid until 256 more calls come back to the same slot.
const char* throw_func(const std::stringstream& ss) {
    uint8_t slot = ++e_str_index;
    e_str[slot] = ss.str();
    return e_str[slot].c_str();
}

// ---- address functions

uint32_t MySocket::get_ip_v4(uint32_t net) {
    // Returns the first local address, in host order, whose XOR with net is at most 255, meaning
    // the top 24 bits match: net 0x0A000100 matches 0x0A000142. Throws when the host lookup fails
    // or when no address matches.
    socket_start();
    std::vector<uint32_t> ips;
    if (!sock_plat_host_addrs(&ips)) {
        char what[64];
        snprintf(what, sizeof what, "gethostbyname Error:%d\n", static_cast<int>(SockErrno));
        std::stringstream ss;
        ss << k_src << ":" << 874 << ":" << what;
        throw std::runtime_error(throw_func(ss));
    }
    for (uint32_t ip_net : ips) {
        uint32_t host_net = 0;
        // Each address is turned into text and back again before it is compared.
        if (!sock_plat_pton(sock_plat_ntop(ip_net).c_str(), &host_net))
            kq_assert_str_out("get_ip_v4", k_src, 883, "error == 1", "");
        uint32_t host = net_to_host32(host_net);
        if ((host ^ net) <= 255) return host;
    }
    std::stringstream ss;
    ss << k_src << ":" << 890 << ":";
    throw std::runtime_error(throw_func(ss));
}

// Binding to port 0 lets the system choose a free port, which is read back before the socket is
// closed. Returns 0 when any step fails.
uint16_t MySocket::get_port(uint32_t ip) {
    socket_start();
    T_Socket s = sock_plat_socket(e_sock_stream);
    if (s == k_invalid_socket) return 0;
    AddrHolder addr;
    ip_to_socket_in(k_af_inet, addr.a, ip, 0);
    uint32_t ip_net = 0;
    uint16_t port_net = 0;
    uint16_t port = 0;
    if (sock_plat_bind(s, addr.a) == 0 && sock_plat_local_addr(s, &ip_net, &port_net) == 0)
        port = net_to_host16(port_net);
    ::close(s);
    return port;
}

// Returns 0 for text that does not convert, the same value the all-zero address gives.
uint32_t MySocket::ip_v4_to_int(const std::string& ip) {
    uint32_t ip_net = 0;
    if (!sock_plat_pton(ip.c_str(), &ip_net)) {
        kq_assert_str_out("ip_v4_to_int", k_src, 923, "error == 1", "");
        return 0;
    }
    return net_to_host32(ip_net);
}

std::string MySocket::ip_v4_to_str(uint32_t ip) { return sock_plat_ntop(host_to_net32(ip)); }

// When the local address cannot be read, reports 0 for both the IP and the port. The port is also
// the return value.
uint16_t MySocket::get_sock_addr(T_Socket s, uint32_t* ip, uint16_t* port) {
    uint32_t ip_net = 0;
    uint16_t port_net = 0;
    if (sock_plat_local_addr(s, &ip_net, &port_net) != 0) {
        ip_net = 0;
        port_net = 0;
    }
    uint16_t host_port = net_to_host16(port_net);
    if (ip) *ip = net_to_host32(ip_net);
    if (port) *port = host_port;
    return host_port;
}

std::string MySocket::last_error_text() { return sock_plat_last_error_text(); }

// Turns the wait's result into -1 for failure, 0 for a timeout and 1 for readable.
int MySocket::wait_readable(T_Socket s, uint32_t ms) {
    int r = sock_plat_wait(s, k_wait_read, ms_to_wait_us(ms));
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
}

int MySocket::wait_readable_any(const std::vector<T_Socket>& sockets, uint32_t ms, std::vector<T_Socket>* ready) {
    return sock_plat_wait_readable_any(sockets, ms_to_wait_us(ms), ready);
}

// ---- TcpConn

TcpConn::TcpConn(T_Socket s) : socket(s) {
    // Every connection starts non-blocking.
    socket_start();
    set_sock_block(socket, false);
    kq_log_out("(%lld) %s: TcpConn new %d\n\n", (long long)get_cur_time_ms_stamp(), "TcpConn", (int)socket);
}

// The callback runs first, while the socket is still open. Then both directions are shut down, the
// socket is closed, and the peek ring is freed.
TcpConn::~TcpConn() {
    if (at_del) at_del();
    if (sock_valid(socket)) {
        kq_log_out("(%lld) %s: TcpConn close %d\n\n", (long long)get_cur_time_ms_stamp(), "~TcpConn", (int)socket);
        shutdown(2);
        close();
    }
    release_ring();
}

E_Error TcpConn::shutdown(int how) { return static_cast<E_Error>(sock_plat_shutdown(socket, how)); }

// Marking the socket invalid makes a second close return e_error_error, and keeps the destructor
// from closing it again.
E_Error TcpConn::close() {
    if (!sock_valid(socket)) return e_error_error;
    kq_log_out("(%lld) %s: TcpConn close %d\n\n", (long long)get_cur_time_ms_stamp(), "close", (int)socket);
    int r = ::close(socket);
    socket = k_invalid_socket;
    return static_cast<E_Error>(r);
}

int TcpConn::send(const uint8_t* buf, int size) { return sock_plat_send(socket, buf, size); }

// Copies the options under the lock so set_read_timeout can run on another thread. In non-blocking
// mode with a timeout, it waits up to that long and then receives whatever the wait found. The
// wait's result is ignored, so a timeout shows up as the receive's own failure.
int TcpConn::recv(uint8_t* buf, int size, int flags) {
    bool blocking;
    T_TimeVal wait;
    {
        std::lock_guard<std::mutex> hold(opt_lock);
        blocking = block_flag;
        wait = r_timeout;
    }
    if (!blocking && (wait.tv_sec != 0 || wait.tv_usec != 0))
        sock_plat_wait(socket, k_wait_read, wait.tv_sec * 1000000 + wait.tv_usec);
    return sock_plat_recv(socket, buf, size, flags);
}

// Flag 2 means peek. Peeked bytes are really taken from the socket and kept in a 4096-byte ring,
// and a later plain read returns them first. For example, a peek for 10 bytes with an empty ring
// receives and stores 10; a following plain read for 4 takes 4 of them from the ring.
int TcpConn::recv_ss(uint8_t* buf, int size, int flags) {
    const int peek = 2;
    const int32_t ring_size = 4096;
    if (size <= 0) return -1;
    if (flags & peek) {
        if (!ring_bytes) ring_bytes = ring_bytes_creat(ring_size, std::malloc, nullptr);
        // Without a ring, the peek flag goes through unchanged to the platform receive.
        if (!ring_bytes) return recv(buf, size, flags);
        int copied = ring_bytes_get_try(ring_bytes, buf, size);
        if (copied >= size) return copied;
        // Receive no more than the ring can keep: a full ring would drop the oldest
        // peeked bytes, which the stream no longer holds.
        int room = ring_size - ring_bytes_get_size(ring_bytes);
        if (room <= 0) return copied;
        int want = size - copied < room ? size - copied : room;
        int r = recv(buf + copied, want, flags & ~peek);
        // Bytes already copied from the ring are returned in preference to the receive's failure.
        if (r <= 0) return copied > 0 ? copied : r;
        ring_bytes_put(ring_bytes, buf + copied, r);
        return copied + r;
    }
    int taken = 0;
    // Plain reads drain the ring first, then top up from the socket.
    if (ring_bytes && ring_bytes_get_size(ring_bytes) > 0) taken = ring_bytes_get(ring_bytes, buf, size);
    if (taken >= size) return taken;
    int r = recv(buf + taken, size - taken, flags);
    if (r > 0) return taken + r;
    // A failed top-up after some ring bytes still returns those bytes.
    return taken > 0 ? taken : r;
}

void TcpConn::release_ring() {
    if (ring_bytes) ring_bytes_del(ring_bytes, std::free);
    ring_bytes = nullptr;
}

// Returns 0 whatever the platform call did.
int TcpConn::set_nodelay(bool on) {
    sock_plat_set_nodelay(socket, on);
    return 0;
}

// Only the interval is used: 5 seconds becomes 5000 ms. Only a failure to switch keep-alive on is
// reported; a failure to set the times is ignored.
E_Error TcpConn::set_keepalive(int keepalive_intvl, int /*keepalive_cnt*/, int /*keepalive_idle*/) {
    if (sock_plat_set_keepalive_on(socket) != 0) return e_error;
    // The idle time is fixed: links must notice a dead peer within seconds, not hours.
    // In milliseconds, held to 32 bits: a long interval must not wrap to a short one.
    sock_plat_set_keepalive_vals(socket, 10000, range_held<uint32_t>(int64_t{keepalive_intvl} * 1000));
    return e_error_normal;
}

// The all-ones value switches the socket to blocking with no timeout. Any other value makes it
// non-blocking with that timeout: 2500 ms gives tv_sec 2 and tv_usec 500000.
void TcpConn::set_read_timeout(uint32_t ms) {
    std::lock_guard<std::mutex> hold(opt_lock);
    if (ms == 0xFFFFFFFFu) {
        set_sock_block(socket, true);
        block_flag = true;
        return;
    }
    if (block_flag) set_sock_block(socket, false);
    block_flag = false;
    r_timeout.tv_sec = ms / 1000;
    r_timeout.tv_usec = (ms % 1000) * 1000;
}

void TcpConn::register_del(const std::function<void()>& f) { at_del = f; }

// A positive receive result is never a close. The receive's error is saved before the close test,
// because that test can overwrite it.
bool TcpConn::f_is_close(int recv_ret) {
    if (recv_ret > 0) return false;
    bool blocking;
    {
        std::lock_guard<std::mutex> hold(opt_lock);
        blocking = block_flag;
    }
    const SockPlatError recv_error = sock_plat_error_save();
    if (!sock_plat_close_pending(socket, blocking)) return false;
    // A receive that failed by the link's end (a reset, say) has named it already; the
    // close test then finds only a closed socket. A receive that found nothing yet
    // leaves the naming to the close test.
    const int err = recv_error.number;
    if (recv_ret < 0 && err != 0 && err != k_err_would_block && err != k_err_interrupted)
        sock_plat_error_restore(recv_error);
    return true;
}

// ---- UdpConn

UdpConn::UdpConn(std::shared_ptr<AutoCLoseSock> s, const std::string& ip, uint16_t port) : udp_fd(std::move(s)) {
    if (!udp_fd || !sock_valid(udp_fd->fd)) return;
    addr = sock_plat_addr_new();
    if (peer_to_socket_in(addr, ip, port) != 0) {
        sock_plat_addr_free(addr);
        addr = nullptr;
    }
}

// The given address is copied only when it names a peer.
UdpConn::UdpConn(std::shared_ptr<AutoCLoseSock> s, const sockaddr_in* a) : udp_fd(std::move(s)) {
    if (udp_fd && sock_valid(udp_fd->fd) && a && !names_no_peer(reinterpret_cast<const sockaddr*>(a), k_addr_len))
        addr = sock_plat_addr_copy(a);
}

// The callback runs before the socket reference is dropped.
UdpConn::~UdpConn() {
    if (at_del) at_del();
    if (udp_fd) close();
}

// Resetting drops this connection's share; the AutoCLoseSock closes the socket only when MyUdp and
// every other UdpConn holding it have let go.
E_Error UdpConn::close() {
    sock_plat_addr_free(addr);
    addr = nullptr;
    udp_fd.reset();
    return e_error_normal;
}

// Without a socket returns 0. Without a destination returns -1 with destination-address-required
// set. A negative size is sent as zero bytes.
int UdpConn::send(const uint8_t* buf, int size) {
    if (!udp_fd) return 0;
    if (!addr) {
        SockErrno = k_err_dest_addr_req;
        return -1;
    }
    return ::sendto(udp_fd->fd, buf, size < 0 ? 0 : static_cast<size_t>(size), 0,
                    reinterpret_cast<const sockaddr*>(addr), k_addr_len);
}

// Receives from any sender on the shared socket and discards the sender's address.
int UdpConn::recv(uint8_t* buf, int size) {
    if (!udp_fd) return 0;
    AddrHolder from;
    return sock_plat_recvfrom(udp_fd->fd, buf, size, from.a);
}

// ---- MyTcpClient

MyTcpClient::MyTcpClient() {
    socket_start();
    client = sock_plat_socket(e_sock_stream);
    set_sock_block(client, false);
}

MyTcpClient::~MyTcpClient() {
    if (client != k_invalid_socket) ::close(client);
}

// Fails without binding when the text does not convert. KeepSockErrno keeps the bind's error
// number through the log line.
E_Error MyTcpClient::bind(const std::string& ip, uint16_t port) {
    AddrHolder addr;
    int error = ip_to_socket_in(k_af_inet, addr.a, ip, port);
    if (error == 0) error = sock_plat_bind(client, addr.a);
    if (error != 0) {
        KeepSockErrno keep;
        kq_assert_str_out("bind", k_src, 518, "error == 0", "");
        return e_error_error;
    }
    return e_error_normal;
}

namespace {
// Total time a non-blocking connect is given, in microseconds.
constexpr int64_t k_connect_limit_us = 500000;
// How often a connect that can be stopped looks at its condition.
constexpr int64_t k_connect_step_us = 10000;

// Waits for a connect in progress; the ready events, 0 when the time ran out or the
// wait was stopped (the error number says which), -1 when it failed.
int wait_connected(T_Socket s, const std::function<bool()>& stopped) {
    const unsigned events = k_wait_read | k_wait_write | k_wait_except;
    if (!stopped) return sock_plat_wait(s, events, k_connect_limit_us);
    for (int64_t waited = 0; waited < k_connect_limit_us; waited += k_connect_step_us) {
        if (stopped()) {
            SockErrno = k_err_interrupted;
            return 0;
        }
        const int64_t step = std::min(k_connect_step_us, k_connect_limit_us - waited);
        const int ready = sock_plat_wait(s, events, step);
        if (ready != 0) return ready;
    }
    SockErrno = k_err_timed_out;
    return 0;
}
}  // namespace

// After a success, the socket belongs to the returned TcpConn and client becomes invalid, so the
// client's destructor no longer closes it.
std::shared_ptr<TcpConn> MyTcpClient::connect(const std::string& ip, uint16_t port,
                                             const std::function<bool()>& stopped) {
    AddrHolder addr;
    if (peer_to_socket_in(addr.a, ip, port) != 0) return nullptr;
    int r = sock_plat_connect(client, addr.a);
    if (r != 0) {
        // A blocking client does not wait for a connect that has not finished.
        if (block_flag) return nullptr;
        int err = SockErrno;
        if (err != k_err_would_block && err != k_err_in_progress) return nullptr;
        int ready = wait_connected(client, stopped);
        if (ready < 0) return nullptr;
        if (ready == 0) {
            // With a stop condition, wait_connected has already set the error number to
            // interrupted or timed out.
            if (!stopped) SockErrno = k_err_timed_out;
            return nullptr;
        }
        int pending = 0;
        // A socket can signal ready while the connect has in fact failed; its pending error tells
        // which.
        if (sock_plat_pending_error(client, &pending) != 0) return nullptr;
        if (pending != 0) {
            SockErrno = pending;
            return nullptr;
        }
    }
    auto conn = std::make_shared<TcpConn>(client);
    client = k_invalid_socket;
    conn_ = conn;
    return conn;
}

// ---- MyTcpServer

namespace {

// Logs the assertion, closes the socket if there is one, and throws with text kept in the string
// ring.
[[noreturn]] void server_fail(T_Socket s, int line, const char* cond, const char* text) {
    kq_assert_run_out("MyTcpServer", k_src, line, cond, "throw std::runtime_error(throw_func(ss))");
    if (s != k_invalid_socket) ::close(s);
    std::stringstream ss;
    ss << k_src << ":" << line << ":" << text;
    throw std::runtime_error(throw_func(ss));
}

// Sets address reuse on the socket before any bind, and throws on failure.
T_Socket server_socket(int line_creat, int line_opt) {
    socket_start();
    T_Socket s = sock_plat_socket(e_sock_stream);
    set_sock_block(s, false);
    if (static_cast<int>(s) < 0) server_fail(k_invalid_socket, line_creat, "(int)server >= 0", "tcp socket creat fail\n");
    if (sock_plat_set_reuseaddr(s) != 0) server_fail(s, line_opt, "error == 0", "tcp socket setsockopt fail\n");
    return s;
}

}  // namespace

// A bind that fails throws out of the constructor, and server_fail closes the socket.
MyTcpServer::MyTcpServer(const std::string& ip, uint16_t port) : server(server_socket(411, 414)) {
    if (bind(ip, port) != e_error_normal) {
        T_Socket s = server;
        server = k_invalid_socket;
        server_fail(s, 416, "error == 0", "tcp socket bind ip %s %d fail\n");
    }
}

// The socket is left unbound.
MyTcpServer::MyTcpServer() : server(server_socket(431, 434)) {}

MyTcpServer::~MyTcpServer() {
    if (server != k_invalid_socket) ::close(server);
}

// Returns the bind's own result, cast to E_Error.
E_Error MyTcpServer::bind(const std::string& ip, uint16_t port) {
    AddrHolder addr;
    if (ip_to_socket_in(k_af_inet, addr.a, ip, port) != 0) {
        // Never listen on every address because a text did not convert.
        kq_assert_str_out("bind", k_src, 446, "error == E_Error::e_error_normal", "");
        return e_error;
    }
    int r = sock_plat_bind(server, addr.a);
    if (r != 0) {
        KeepSockErrno keep;
        kq_assert_str_out("bind", k_src, 448, "error == E_Error::e_error_normal", "");
    }
    return static_cast<E_Error>(r);
}

E_Error MyTcpServer::listen(int backlog) { return static_cast<E_Error>(sock_plat_listen(server, backlog)); }

// Returns nullptr when accept fails. *port gets the port as read, in network byte order, while *ip
// gets text.
std::shared_ptr<TcpConn> MyTcpServer::accept(std::string* ip, uint16_t* port) {
    AddrHolder peer;
    T_Socket s = sock_plat_accept(server, peer.a);
    if (s == k_invalid_socket) return nullptr;
    kq_log_out("(%lld) %s: accept success %d\n\n", (long long)get_cur_time_ms_stamp(), "accept", (int)s);
    auto conn = std::make_shared<TcpConn>(s);
    uint32_t ip_net = 0;
    uint16_t port_net = 0;
    sock_plat_addr_read(peer.a, &ip_net, &port_net);
    if (port) *port = port_net;
    if (ip) *ip = sock_plat_ntop(ip_net);
    return conn;
}

// ---- MyUdp

MyUdp::MyUdp() {
    // The handle is wrapped even when creation fails; the failure is only logged.
    socket_start();
    T_Socket fd = sock_plat_socket(e_sock_dgram);
    set_sock_block(fd, false);
    if (static_cast<int>(fd) < 0) kq_assert_str_out("MyUdp", k_src, 628, "(int)fd >= 0", "");
    udp_fd = std::make_shared<AutoCLoseSock>(fd);
}

MyUdp::~MyUdp() = default;

E_Error MyUdp::bind(const std::string& ip, uint16_t port) {
    AddrHolder addr;
    // A text that does not convert must not bind every local address instead.
    int error = ip_to_socket_in(k_af_inet, addr.a, ip, port);
    if (error == 0) error = sock_plat_bind(get_handle(), addr.a);
    if (error != 0) {
        KeepSockErrno keep;
        std::string text = "\"" + ip + "\"" + std::to_string(port);
        kq_assert_str_out("bind", k_src, 641, "error == 0", text.c_str());
        return e_error_error;
    }
    return e_error_normal;
}

// Takes ip in host order, and converts it and the port when filling the address.
E_Error MyUdp::bind(uint32_t ip, uint16_t port) {
    AddrHolder addr;
    ip_to_socket_in(k_af_inet, addr.a, ip, port);
    if (sock_plat_bind(get_handle(), addr.a) != 0) {
        KeepSockErrno keep;
        kq_assert_str_out("bind", k_src, 653, "error == 0", "");
        return e_error_error;
    }
    return e_error_normal;
}

int MyUdp::sendto(const uint8_t* buf, int size, sockaddr_in* addr) {
    return ::sendto(get_handle(), buf, size < 0 ? 0 : static_cast<size_t>(size), 0,
                    reinterpret_cast<const sockaddr*>(addr), k_addr_len);
}

// ip and port go into the address unconverted, so they must already be in network byte order.
int MyUdp::sendto(const uint8_t* buf, int size, uint32_t ip, uint16_t port) {
    AddrHolder addr;
    sock_plat_addr_fill(addr.a, k_af_inet, ip, port);
    return sendto(buf, size, addr.a);
}

// Returns nullptr when the peer is refused, for example an empty or unconvertible text.
std::shared_ptr<UdpConn> MyUdp::connect(const std::string& ip, uint16_t port) {
    auto conn = std::make_shared<UdpConn>(udp_fd, ip, port);
    if (!conn->has_destination()) return nullptr;
    return conn;
}

std::shared_ptr<UdpConn> MyUdp::connect(const sockaddr_in* addr) {
    auto conn = std::make_shared<UdpConn>(udp_fd, addr);
    if (!conn->has_destination()) return nullptr;
    return conn;
}

// *len gives the buffer size on entry and the received length on return, 0 on failure. Returns a
// connection to the sender, or nullptr when the sender's address is all zero.
std::shared_ptr<UdpConn> MyUdp::recv_accept(uint8_t* data, int* len) {
    AddrHolder from;
    int r = recvfrom(data, *len, from.a);
    if (r < 0) {
        *len = 0;
        return nullptr;
    }
    *len = r;
    return connect(from.a);
}

int MyUdp::recvfrom(uint8_t* buf, int size, sockaddr_in* addr) {
    AddrHolder scratch;
    // A null addr receives into a scratch address. Any negative result becomes -1.
    int r = sock_plat_recvfrom(get_handle(), buf, size, addr ? addr : scratch.a);
    return r < 0 ? -1 : r;
}

// Returns the invalid socket value once no socket is held.
T_Socket MyUdp::get_handle() const { return udp_fd ? udp_fd->fd : k_invalid_socket; }
