// The platform's socket calls behind the socket wrappers: one small set of functions,
// implemented once per platform (sock_plat_win.cpp, sock_plat_posix.cpp). The wrapper
// classes never see a platform header.
//
// Every failing call leaves the calling thread's socket error number set, in the
// Windows Sockets numbering on every platform (10035 would block, 10060 timed out, ...),
// so callers, logs and raw-transfer codes read the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "my_socket/my_socket_types.h"

struct sockaddr;
struct sockaddr_in;

namespace MySocket {
namespace plat {

// Socket error numbers the shared code sets itself.
constexpr int k_err_interrupted = 10004;
constexpr int k_err_would_block = 10035;
constexpr int k_err_in_progress = 10036;
constexpr int k_err_dest_addr_req = 10039;
constexpr int k_err_msg_size = 10040;
constexpr int k_err_addr_not_avail = 10049;
constexpr int k_err_not_conn = 10057;
constexpr int k_err_timed_out = 10060;

// Events of sock_plat_wait.
constexpr unsigned k_wait_read = 1;
constexpr unsigned k_wait_write = 2;
constexpr unsigned k_wait_except = 4;

enum E_SockType { e_sock_stream, e_sock_dgram };

// Starts the socket library (version 2.2 on Windows); false when it refuses.
bool sock_plat_startup();

int sock_plat_last_error();
void sock_plat_set_last_error(int err);
// The calling thread's socket error whole (with what the system said), to be put back
// after calls that may change it.
struct SockPlatError {
    int number;
    int native;
};
SockPlatError sock_plat_error_save();
void sock_plat_error_restore(const SockPlatError& e);
// The text of the calling thread's socket error as this system names it: on Windows the
// Windows Sockets text of the number (from a table of ours: the system's message lookup
// may need the loader lock); elsewhere the C library's text of the errno the failing
// call left.
std::string sock_plat_last_error_text();

// A new IPv4 socket, or k_invalid_socket.
T_Socket sock_plat_socket(E_SockType type);
int sock_plat_close(T_Socket s);
int sock_plat_shutdown(T_Socket s, int how);
int sock_plat_set_block(T_Socket s, bool block);
int sock_plat_set_reuseaddr(T_Socket s);
int sock_plat_set_nodelay(T_Socket s, bool on);
int sock_plat_set_keepalive_on(T_Socket s);
// Keep-alive idle time and probe interval, in milliseconds.
int sock_plat_set_keepalive_vals(T_Socket s, uint32_t idle_ms, uint32_t interval_ms);

int sock_plat_connect(T_Socket s, const sockaddr_in* addr);
int sock_plat_bind(T_Socket s, const sockaddr_in* addr);
int sock_plat_listen(T_Socket s, int backlog);
// peer may be null. Returns the new socket or k_invalid_socket.
T_Socket sock_plat_accept(T_Socket s, sockaddr_in* peer);
// The pending error of a connect (SO_ERROR); 0 ok, -1 when it cannot be read.
int sock_plat_pending_error(T_Socket s, int* err);

int sock_plat_send(T_Socket s, const uint8_t* buf, int size);
// flags: 1 out-of-band, 2 peek (the same numbers on every platform).
int sock_plat_recv(T_Socket s, uint8_t* buf, int size, int flags);
int sock_plat_sendto(T_Socket s, const uint8_t* buf, size_t n, int flags, const sockaddr* addr, int addr_len);
// One datagram; -1 (error 10040) when it is longer than size. from may be null.
int sock_plat_recvfrom(T_Socket s, uint8_t* buf, int size, sockaddr_in* from);

// Waits for any of events, at most timeout_us (negative: no limit). Returns the events
// that are ready (k_wait_except also for an error or hang-up), 0 when the time ran out,
// -1 when the wait failed.
int sock_plat_wait(T_Socket s, unsigned events, int64_t timeout_us);
// Waits until any of sockets is readable, at most timeout_us (negative: no limit);
// ready receives the readable ones in the order given. Count ready, 0 or -1.
int sock_plat_wait_readable_any(const std::vector<T_Socket>& sockets, int64_t timeout_us,
                                std::vector<T_Socket>* ready);
// True when the peer's close (orderly or reset) is pending on s; never waits. blocking
// is the mode the socket must be left in. When true the socket error names what ended
// the link: 0 for an orderly close, else the reset's error; when false it is untouched.
bool sock_plat_close_pending(T_Socket s, bool blocking);

// Local address of s, both in network byte order; -1 when the query fails.
int sock_plat_local_addr(T_Socket s, uint32_t* ip_net, uint16_t* port_net);
// The IPv4 addresses of this computer's host name, network byte order, in the order the
// resolver gives them; false when the lookup fails.
bool sock_plat_host_addrs(std::vector<uint32_t>* ips_net);

// Socket addresses: all fields in network byte order.
sockaddr_in* sock_plat_addr_new();
sockaddr_in* sock_plat_addr_copy(const sockaddr_in* a);
void sock_plat_addr_free(sockaddr_in* a);
void sock_plat_addr_fill(sockaddr_in* a, int family, uint32_t ip_net, uint16_t port_net);
void sock_plat_addr_read(const sockaddr_in* a, uint32_t* ip_net, uint16_t* port_net);
int sock_plat_addr_family(const sockaddr_in* a);
constexpr int k_addr_len = 16;
// Dotted text to an address; false when the text is not one.
bool sock_plat_pton(const char* text, uint32_t* ip_net);
std::string sock_plat_ntop(uint32_t ip_net);

}  // namespace plat
}  // namespace MySocket
