// Windows Sockets 2 behind the socket wrappers.
// Room for the hub links of the discovery loop and the data sockets in one select set.
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <string>

#include "my_socket/my_socket.h"
#include "my_socket/src/sock_plat.h"

// The shared code uses these numbers and record sizes as written, so a Windows header that
// disagreed would break every wrapper; the handle check lets a SOCKET travel as T_Socket
// unchanged, with INVALID_SOCKET arriving as k_invalid_socket.
static_assert(AF_INET == MySocket::k_af_inet, "IPv4 family number");
static_assert(MSG_PEEK == 2 && MSG_OOB == 1, "receive flag numbers");
static_assert(sizeof(sockaddr_in) == MySocket::plat::k_addr_len, "IPv4 address size");
static_assert(sizeof(SOCKET) == sizeof(MySocket::T_Socket) && INVALID_SOCKET == MySocket::k_invalid_socket,
              "socket handle");

namespace MySocket {
namespace plat {
namespace {

SOCKET sock(T_Socket s) { return static_cast<SOCKET>(s); }

// Maps SOCKET_ERROR to -1 and passes any other value (0, a byte count) through; the error number
// stays where Windows put it, which sock_plat_last_error reads.
int result(int r) { return r == SOCKET_ERROR ? -1 : r; }

// A handle a child process inherits keeps the port bound and the link open after we
// close ours, for as long as the child lives.
SOCKET keep_from_children(SOCKET s) {
    // A failure here is ignored: the handle is returned either way.
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

// Not inheritable from the start, so no CreateProcess of another thread can copy it
// in between; systems that lack the flag refuse it, and get it cleared right after.
SOCKET new_socket(int type, int protocol) {
    // Any failure other than WSAEINVAL returns INVALID_SOCKET with the Windows error left in
    // place; only WSAEINVAL takes the fallback, whose inheritance is cleared afterwards.
    SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET || WSAGetLastError() != WSAEINVAL) return s;
    return keep_from_children(::socket(AF_INET, type, protocol));
}

// Splits microseconds into select's two fields, e.g. 2500000 gives 2 s and 500000 us; callers pass
// no timeval at all when the value is negative.
timeval to_timeval(int64_t timeout_us) {
    timeval tv;
    tv.tv_sec = static_cast<long>(timeout_us / 1000000);
    tv.tv_usec = static_cast<long>(timeout_us % 1000000);
    return tv;
}

}  // namespace

bool sock_plat_startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

int sock_plat_last_error() { return WSAGetLastError(); }

void sock_plat_set_last_error(int err) { WSASetLastError(err); }

// Windows keeps a single number, so both fields carry it, and restoring needs only that number.
SockPlatError sock_plat_error_save() {
    const int err = WSAGetLastError();
    return SockPlatError{err, err};
}

void sock_plat_error_restore(const SockPlatError& e) { WSASetLastError(e.number); }

namespace {

struct ErrorText {
    int number;
    const char* text;
};

// The system's own texts of the Windows Sockets errors.
const ErrorText k_texts[] = {
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other "
            "network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041, "A protocol was specified in the socket function call that does not support the semantics of the "
            "socket type requested."},
    {10042, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10046, "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation "
            "was in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space "
            "or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when "
            "sending on a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in "
            "that direction with a previous shutdown call."},
    {10059, "Too many references to some kernel object."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of "
            "time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10062, "Cannot translate name."},
    {10063, "Name component or name was too long."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did "
            "not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

}  // namespace

// A linear search of the table; a number it lacks gets a generic text, e.g. 10101 gives "Windows
// Sockets error 10101". It reads the current error, so call it before any other socket call on
// this thread.
std::string sock_plat_last_error_text() {
    const int err = WSAGetLastError();
    for (const ErrorText& t : k_texts)
        if (t.number == err) return t.text;
    return "Windows Sockets error " + std::to_string(err);
}

// TCP for streams, UDP for datagrams; a failure arrives as k_invalid_socket, by the handle
// assertion above.
T_Socket sock_plat_socket(E_SockType type) {
    SOCKET s = type == e_sock_stream ? new_socket(SOCK_STREAM, IPPROTO_TCP) : new_socket(SOCK_DGRAM, IPPROTO_UDP);
    return static_cast<T_Socket>(s);
}

int sock_plat_close(T_Socket s) { return result(closesocket(sock(s))); }

int sock_plat_shutdown(T_Socket s, int how) { return result(::shutdown(sock(s), how)); }

// FIONBIO takes 1 to make the socket non-blocking, so the requested mode is inverted here.
int sock_plat_set_block(T_Socket s, bool block) {
    u_long non_blocking = block ? 0 : 1;
    return result(ioctlsocket(sock(s), FIONBIO, &non_blocking));
}

// Windows setsockopt takes the value as a char pointer; every option set through here is a 32-bit
// int.
static int set_int_opt(T_Socket s, int level, int name, int value) {
    return result(setsockopt(sock(s), level, name, reinterpret_cast<const char*>(&value), sizeof value));
}

int sock_plat_set_reuseaddr(T_Socket s) { return set_int_opt(s, SOL_SOCKET, SO_REUSEADDR, 1); }

int sock_plat_set_nodelay(T_Socket s, bool on) { return set_int_opt(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int sock_plat_set_keepalive_on(T_Socket s) { return set_int_opt(s, SOL_SOCKET, SO_KEEPALIVE, 1); }

// One call turns keep-alive on and sets both times in milliseconds as given, e.g. 10000 idle and
// 3000 between probes; unlike the POSIX side nothing is rounded to seconds, and the probe count
// stays the system's own.
int sock_plat_set_keepalive_vals(T_Socket s, uint32_t idle_ms, uint32_t interval_ms) {
    tcp_keepalive vals;
    vals.onoff = 1;
    vals.keepalivetime = idle_ms;
    vals.keepaliveinterval = interval_ms;
    DWORD returned = 0;
    return result(WSAIoctl(sock(s), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr));
}

// On a non-blocking socket this normally fails with 10035 while the link is still being made; the
// caller then waits for writability and reads the pending error.
int sock_plat_connect(T_Socket s, const sockaddr_in* addr) {
    return result(::connect(sock(s), reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in)));
}

int sock_plat_bind(T_Socket s, const sockaddr_in* addr) {
    return result(::bind(sock(s), reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in)));
}

int sock_plat_listen(T_Socket s, int backlog) { return result(::listen(sock(s), backlog)); }

// peer is written only when a socket was accepted; inheritance is cleared on the new handle before
// it is returned.
T_Socket sock_plat_accept(T_Socket s, sockaddr_in* peer) {
    sockaddr_in scratch{};
    int len = sizeof scratch;
    SOCKET c = keep_from_children(::accept(sock(s), reinterpret_cast<sockaddr*>(&scratch), &len));
    if (c != INVALID_SOCKET && peer) *peer = scratch;
    return static_cast<T_Socket>(c);
}

// SO_ERROR is already in the Windows numbering here, so it needs no mapping.
int sock_plat_pending_error(T_Socket s, int* err) {
    int value = 0;
    int len = sizeof value;
    if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len) == SOCKET_ERROR) return -1;
    *err = value;
    return 0;
}

// Flags are 0: Windows raises no signal for a send to a closed peer.
int sock_plat_send(T_Socket s, const uint8_t* buf, int size) {
    return result(::send(sock(s), reinterpret_cast<const char*>(buf), size, 0));
}

int sock_plat_recv(T_Socket s, uint8_t* buf, int size, int flags) {
    return result(::recv(sock(s), reinterpret_cast<char*>(buf), size, flags));
}

// Windows takes an int length, so a longer buffer is cut to INT_MAX bytes.
int sock_plat_sendto(T_Socket s, const uint8_t* buf, size_t n, int flags, const sockaddr* addr, int addr_len) {
    int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    return result(::sendto(sock(s), reinterpret_cast<const char*>(buf), len, flags, addr, addr_len));
}

// Windows itself fails a datagram longer than size with 10040, so no length check is needed here.
int sock_plat_recvfrom(T_Socket s, uint8_t* buf, int size, sockaddr_in* from) {
    sockaddr_in scratch{};
    int len = sizeof scratch;
    int r = ::recvfrom(sock(s), reinterpret_cast<char*>(buf), size, 0, reinterpret_cast<sockaddr*>(&scratch), &len);
    if (r == SOCKET_ERROR) return -1;
    if (from) *from = scratch;
    return r;
}

// Only the requested sets go to select (the others as null), and the unrequested ones stay zeroed,
// so the FD_ISSET tests below cannot report an event nobody asked for.
int sock_plat_wait(T_Socket s, unsigned events, int64_t timeout_us) {
    fd_set read_set, write_set, except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    if (events & k_wait_read) FD_SET(sock(s), &read_set);
    if (events & k_wait_write) FD_SET(sock(s), &write_set);
    if (events & k_wait_except) FD_SET(sock(s), &except_set);
    fd_set* reads = (events & k_wait_read) ? &read_set : nullptr;
    fd_set* writes = (events & k_wait_write) ? &write_set : nullptr;
    fd_set* excepts = (events & k_wait_except) ? &except_set : nullptr;
    // Chained so each set can raise the count; on Windows get_select_nfds returns 0, which select
    // ignores.
    const int nfds = get_select_nfds(get_select_nfds(get_select_nfds(0, reads), writes), excepts);
    timeval tv = to_timeval(timeout_us);
    int r = select(nfds, reads, writes, excepts, timeout_us < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return -1;
    if (r == 0) return 0;
    unsigned ready = 0;
    if (FD_ISSET(sock(s), &read_set)) ready |= k_wait_read;
    if (FD_ISSET(sock(s), &write_set)) ready |= k_wait_write;
    if (FD_ISSET(sock(s), &except_set)) ready |= k_wait_except;
    return static_cast<int>(ready);
}

int sock_plat_wait_readable_any(const std::vector<T_Socket>& sockets, int64_t timeout_us,
                                std::vector<T_Socket>* ready) {
    // An fd_set holds at most FD_SETSIZE handles (1024 by the define at the top), so a longer list
    // is refused with 10022 instead of being cut short.
    if (sockets.size() > FD_SETSIZE) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    fd_set read_set;
    FD_ZERO(&read_set);
    // FD_SET stores a repeated handle once, but the loop below walks the given list, so a socket
    // listed twice is reported and counted twice.
    for (T_Socket s : sockets) FD_SET(sock(s), &read_set);
    timeval tv = to_timeval(timeout_us);
    int r = select(get_select_nfds(0, &read_set), &read_set, nullptr, nullptr, timeout_us < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return -1;
    // Cleared only after a successful select; on a time-out the loop finds nothing and 0 is
    // returned with ready empty.
    if (ready) ready->clear();
    int count = 0;
    for (T_Socket s : sockets) {
        if (!FD_ISSET(sock(s), &read_set)) continue;
        if (ready) ready->push_back(s);
        ++count;
    }
    return count;
}

// Watches for FD_CLOSE with a wait of 0 ms, so it never blocks. When no close is seen, the
// caller's error number is put back, as the header requires.
bool sock_plat_close_pending(T_Socket s, bool blocking) {
    int saved = WSAGetLastError();
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        WSASetLastError(saved);
        return false;
    }
    bool closed = false;
    int close_error = 0;
    // Attaching the event also switches the socket to non-blocking, which is why blocking is
    // restored below once the event is detached.
    if (WSAEventSelect(sock(s), event, FD_CLOSE) == 0) {
        closed = WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE) == WSA_WAIT_EVENT_0;
        // What ended the link: 0 for an orderly close, else the reset's error.
        WSANETWORKEVENTS seen{};
        // The error of the close is read only when the event fired and FD_CLOSE is among the
        // recorded events; otherwise close_error stays 0.
        if (closed && WSAEnumNetworkEvents(sock(s), event, &seen) == 0 && (seen.lNetworkEvents & FD_CLOSE))
            close_error = seen.iErrorCode[FD_CLOSE_BIT];
        // Detach the event again: an attached socket cannot be switched back to blocking,
        // and the event is about to be freed.
        WSAEventSelect(sock(s), nullptr, 0);
        if (blocking) {
            u_long non_blocking = 0;
            ioctlsocket(sock(s), FIONBIO, &non_blocking);
        }
    }
    WSACloseEvent(event);
    // Set last, after the detach, ioctl and event release, which could otherwise overwrite it.
    WSASetLastError(closed ? close_error : saved);
    return closed;
}

// Both values are copied as the record holds them, already in network byte order.
int sock_plat_local_addr(T_Socket s, uint32_t* ip_net, uint16_t* port_net) {
    sockaddr_in a{};
    int len = sizeof a;
    if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &len) == SOCKET_ERROR) return -1;
    *ip_net = a.sin_addr.s_addr;
    *port_net = a.sin_port;
    return 0;
}

// One byte of name is kept back, so the buffer stays zero-terminated. A failed lookup returns
// false with the Windows error as the call left it; repeated addresses are kept, unlike the POSIX
// side.
bool sock_plat_host_addrs(std::vector<uint32_t>* ips_net) {
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) == SOCKET_ERROR) return false;
    hostent* host = gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET) return false;
    ips_net->clear();
    for (char** p = host->h_addr_list; p && *p; ++p) {
        uint32_t ip;
        // Each entry is four bytes for AF_INET; memcpy reads it without relying on the entry's
        // alignment.
        std::memcpy(&ip, *p, sizeof ip);
        ips_net->push_back(ip);
    }
    return true;
}

// The address records are the same BSD shape on every platform.
using sock_family_t = ADDRESS_FAMILY;
#include "my_socket/src/sock_plat_addr.inl"

}  // namespace plat
}  // namespace MySocket
