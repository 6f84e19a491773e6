// Socket wrappers for IPv4: non-blocking TCP clients with a bounded connect and receive
// waits, UDP sockets with senders bound to one destination, a TCP server and a few
// address functions.
//
// Failures are reported by results and by the calling thread's socket error number
// (SockErrno), which is in the Windows Sockets numbering on every platform. Read it on
// the failing thread, right after the failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "my_socket/my_socket_types.h"

// The platform's address records; only pointers to them cross this header.
struct sockaddr;
struct sockaddr_in;
struct _RingBytes;
// The descriptor set of the platform's select. The Windows header names its struct, so
// a declaration is enough there; elsewhere it is an unnamed struct and needs its header.
#if defined(_WIN32)
struct fd_set;
#else
#include <sys/select.h>
#endif

// The calling thread's socket error number: TSockErrno(n) sets it, int(SockErrno) reads it.
class TSockErrno {
public:
    TSockErrno(int err);  // NOLINT: implicit on purpose, so "SockErrno = n" sets the number
    operator int() const;
};
extern TSockErrno SockErrno;

namespace MySocket {

enum E_Error {
    e_error = -1,
    e_error_normal = 0,
    e_error_error = 1,
    e_error_timeout = 2,
};

struct T_TimeVal {
    int64_t tv_sec;
    int64_t tv_usec;
};

class WsaStart {
public:
    WsaStart();
};

// Starts the socket library once per process; every socket constructor calls it.
void socket_start();

class AutoCLoseSock {
public:
    explicit AutoCLoseSock(T_Socket s) : fd(s) {}
    ~AutoCLoseSock();
    AutoCLoseSock(const AutoCLoseSock&) = delete;
    AutoCLoseSock& operator=(const AutoCLoseSock&) = delete;

    T_Socket fd;
};

// One connected TCP socket.
class TcpConn {
public:
    explicit TcpConn(T_Socket s);
    ~TcpConn();
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    E_Error shutdown(int how);
    E_Error close();
    int send(const uint8_t* buf, int size);
    int recv(uint8_t* buf, int size, int flags);
    // Like recv, but peeked bytes (flag 2) are kept by the connection.
    int recv_ss(uint8_t* buf, int size, int flags);
    int set_nodelay(bool on);
    // Probes every keepalive_intvl s after 10 s idle (the other two are not used). An
    // interval beyond 32 bits of milliseconds is held, not wrapped; a negative one is 0.
    E_Error set_keepalive(int keepalive_intvl, int keepalive_cnt, int keepalive_idle);
    // 0xFFFFFFFF: blocking receives; any other value: receives wait at most ms.
    void set_read_timeout(uint32_t ms);
    void register_del(const std::function<void()>& f);
    // True when recv_ret <= 0 and the peer's close is pending; the socket error then
    // names what ended the link (0 for an orderly close). Call it right after the receive.
    bool f_is_close(int recv_ret);
    T_Socket get_handle() const { return socket; }

private:
    void release_ring();

    struct _RingBytes* ring_bytes = nullptr;
    T_Socket socket;
    bool block_flag = false;
    T_TimeVal r_timeout{0, 0};
    std::function<void()> at_del;
    // Receives read the wait settings while another thread may change them.
    std::mutex opt_lock;
};

// A sender to one destination over a shared UDP socket.
class UdpConn {
public:
    UdpConn(std::shared_ptr<AutoCLoseSock> s, const std::string& ip, uint16_t port);
    UdpConn(std::shared_ptr<AutoCLoseSock> s, const sockaddr_in* a);
    ~UdpConn();
    UdpConn(const UdpConn&) = delete;
    UdpConn& operator=(const UdpConn&) = delete;

    E_Error close();
    int send(const uint8_t* buf, int size);
    int recv(uint8_t* buf, int size);
    // True when the sender has a destination address.
    bool has_destination() const { return addr != nullptr; }

    std::function<void()> at_del;

private:
    std::shared_ptr<AutoCLoseSock> udp_fd;
    sockaddr_in* addr = nullptr;
};

class MyTcpClient {
public:
    MyTcpClient();
    ~MyTcpClient();
    MyTcpClient(const MyTcpClient&) = delete;
    MyTcpClient& operator=(const MyTcpClient&) = delete;

    E_Error bind(const std::string& ip, uint16_t port);
    // Connects within 500 ms; empty on failure (the socket error number says why).
    // When `stopped` is given, the wait gives up (error 10004) soon after it holds.
    std::shared_ptr<TcpConn> connect(const std::string& ip, uint16_t port,
                                     const std::function<bool()>& stopped = nullptr);

private:
    std::weak_ptr<TcpConn> conn_;
    T_Socket client;
    bool block_flag = false;
};

class MyTcpServer {
public:
    MyTcpServer(const std::string& ip, uint16_t port);
    MyTcpServer();
    ~MyTcpServer();
    MyTcpServer(const MyTcpServer&) = delete;
    MyTcpServer& operator=(const MyTcpServer&) = delete;

    E_Error bind(const std::string& ip, uint16_t port);
    E_Error listen(int backlog);
    std::shared_ptr<TcpConn> accept(std::string* ip, uint16_t* port);
    T_Socket get_handle() const { return server; }

private:
    T_Socket server;
};

class MyUdp : public std::enable_shared_from_this<MyUdp> {
public:
    MyUdp();
    ~MyUdp();
    MyUdp(const MyUdp&) = delete;
    MyUdp& operator=(const MyUdp&) = delete;

    E_Error bind(const std::string& ip, uint16_t port);
    E_Error bind(uint32_t ip, uint16_t port);
    int sendto(const uint8_t* buf, int size, sockaddr_in* addr);
    // ip and port already in network byte order.
    int sendto(const uint8_t* buf, int size, uint32_t ip, uint16_t port);
    // A sender to ip and port; empty when ip is not an IPv4 address.
    std::shared_ptr<UdpConn> connect(const std::string& ip, uint16_t port);
    std::shared_ptr<UdpConn> connect(const sockaddr_in* addr);
    std::shared_ptr<UdpConn> recv_accept(uint8_t* data, int* len);
    // One datagram; -1 for any failure, a datagram longer than size included.
    int recvfrom(uint8_t* buf, int size, sockaddr_in* addr);
    T_Socket get_handle() const;

private:
    std::shared_ptr<AutoCLoseSock> udp_fd;
};

uint32_t get_ip_v4(uint32_t net);
uint16_t get_port(uint32_t ip);
uint32_t ip_v4_to_int(const std::string& ip);
std::string ip_v4_to_str(uint32_t ip);
uint16_t get_sock_addr(T_Socket s, uint32_t* ip, uint16_t* port);
// The count argument of select after adding fset to a call whose count so far is
// last_nfds. Windows ignores that argument: 0. Elsewhere select watches only the
// descriptors below it: one above the highest descriptor in fset, or last_nfds when
// that is higher (a null fset adds nothing).
int get_select_nfds(int last_nfds, const fd_set* fset);

// The text of the calling thread's socket error as this system names it (on Linux the
// text of the errno the failing call left, on Windows the Windows Sockets text). Read it
// on the failing thread, right after the failure.
std::string last_error_text();

// Waits until s is readable, at most ms (0xFFFFFFFF: no limit): 1 readable (or closed),
// 0 timed out, -1 the wait failed (socket error set).
int wait_readable(T_Socket s, uint32_t ms);
// Waits until any of sockets is readable, at most ms (0xFFFFFFFF: no limit); ready gets
// the readable ones in the order given. Their count, 0 on time-out, -1 on failure.
int wait_readable_any(const std::vector<T_Socket>& sockets, uint32_t ms, std::vector<T_Socket>* ready);

}  // namespace MySocket

int close(MySocket::T_Socket s);
int sendto(MySocket::T_Socket s, const uint8_t* buf, size_t n, int flags, const sockaddr* addr, int addr_len);
int ip_to_socket_in(int family, sockaddr_in* addr, const std::string& ip, uint16_t port);
int ip_to_socket_in(int family, sockaddr_in* addr, uint32_t ip, uint16_t port);
// A peer's address from its text: 0 ok; else 1 with socket error 10049 (the address is
// not valid), as Windows refuses address 0, for a text that names no address or names
// address 0 (an empty one included), which other systems take for this computer.
int peer_to_socket_in(sockaddr_in* addr, const std::string& ip, uint16_t port);
// True for an IPv4 address that names no peer (address 0); socket error 10049 then.
bool names_no_peer(const sockaddr* addr, int addr_len);
int set_sock_block(MySocket::T_Socket s, bool block);
const char* throw_func(const std::stringstream& ss);
