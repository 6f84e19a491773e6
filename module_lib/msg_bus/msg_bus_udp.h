// Datagram bus: IPv4/UDP-shaped datagrams (28-byte header, two Internet checksums, at
// most 512 bytes) carried over a byte stream that the user supplies as a send and a
// receive function. Local interfaces are registered by address; sockets bind to an
// interface address and a port. Nothing here opens a network socket or starts a
// thread: datagrams arrive only while the user calls the interface's receive pump.
//
// Addresses and ports are in network byte order, exactly as `sockaddr_in` holds them;
// the bus copies and compares them as stored and never converts them.
//
// Calling order: mbu_net_creat for each local address, then mbu_socket, mbu_bind,
// optionally mbu_settimeout_rx, then mbu_sendto / mbu_recvfrom, finally mbu_close.
// Someone must call mbu_recv_net_msg repeatedly for datagrams to arrive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base_lib/c_list.h"
#include "base_lib/c_map.h"
#include "base_lib/kq_container.h"
#include "base_lib/msg_parser.h"
#include "msg_bus/msg_bus_sockaddr.h"

typedef uint32_t mbu_ip_addr;

enum : int32_t {
    MBU_MTU = 512,         // largest datagram, header included
    MBU_HEADER_LEN = 28,   // IPv4 part (20) + UDP part (8)
    MBU_MAX_PAYLOAD = MBU_MTU - MBU_HEADER_LEN,
    MBU_RECV_QUEUE_LEN = 32,
};

// Datagram header as it travels. total_length, identification and length are
// big-endian; the checksums are stored high byte first; addresses and ports as stored.
// The payload follows directly.
typedef struct T_MsgBusHeader {
    uint8_t fixed_45;          // 0x45
    uint8_t tos;               // 0
    uint16_t total_length;     // payload + 28
    uint16_t identification;   // per sending interface, wraps
    uint16_t flag_offset;      // 0: nothing is fragmented
    uint8_t TTL;               // 10
    uint8_t pro_type;          // 17
    uint16_t header_checksum;  // over bytes 0-19
    uint32_t src_ip;
    uint32_t dst_ip;
    uint16_t src_port;
    uint16_t dst_port;
    uint16_t length;    // payload + 8
    uint16_t checksum;  // over bytes 20-27 and the payload, no pseudo-header
} T_MsgBusHeader;

// The user's stream. `send` writes bytes and returns how many (> 0 is success);
// `recv` places up to len bytes (len may be 0) and returns how many (negative counts
// as none); a null `recv` makes the interface send-only. Both get the address of the
// interface that owns the stream. They may be called from several threads, but never
// concurrently for one interface and direction.
typedef struct T_MsgBusPhyConn {
    int (*send)(mbu_ip_addr ip, const void* data, size_t len);
    int (*recv)(mbu_ip_addr ip, void* buf, size_t len);
} T_MsgBusPhyConn;

// Per-port fill-level records registered by mbu_settimeout_rx, keyed by the port's two
// bytes as stored. The map does not own them: each belongs to its socket.
typedef struct MbuContainerMap {
    map_base_t base;
    T_Container** ref;
    T_Container* tmp;
} MbuContainerMap;

// One local interface. Its address stays valid for the life of the process.
typedef struct MsgBusUdpNet {
    mbu_ip_addr ip;
    T_MsgBusPhyConn conn;
    MsgParser* msg_parser;               // null on a send-only interface
    std::atomic<uint32_t> atomic_lock;   // 1 while a pump call runs
    std::mutex* recv_lock;               // guards the receive queue
    std::mutex* send_lock;               // one send at a time on the stream
    uint16_t g_identification;           // of the next datagram sent
    CList* recv_buffer_list;             // 32 entries of 512 bytes; null when send-only
    MbuContainerMap recv_container_map;  // guarded by the bus's table lock
} MsgBusUdpNet;

// One socket: one sending thread at a time; receiving may run on another thread.
typedef struct MsgBusUdpSocket {
    MsgBusUdpNet* local_net;  // null until bound
    uint16_t local_port;      // network order
    MsgBusUdpNet* send_cache;
    T_Container* port_recv_size;  // owned; registered in local_net's port map
    uint32_t rx_timeout;          // recorded only: receiving never waits
} MsgBusUdpSocket;

// Registers a local interface (the stream record is copied) and returns it. Null when
// the address is already registered (the existing interface stays as it is), when
// `conn` or its send function is missing, or when memory is short.
MsgBusUdpNet* mbu_net_creat(mbu_ip_addr ip, const T_MsgBusPhyConn* conn);
// A new unbound socket, all fields zero; null when memory is short.
MsgBusUdpSocket* mbu_socket();
// Records the receive time-out (0 drops it). 0, or -1 for an unbound socket.
int mbu_settimeout_rx(MsgBusUdpSocket* s, uint32_t ms);
// 0 bound (binding again rebinds), -1 when the address of `name` is not registered.
int mbu_bind(MsgBusUdpSocket* s, sockaddr_in* name, socklen_t namelen);
// Takes the first queued datagram for the socket's port whose sender passes the filter
// in `from` (port 0 = any port; address 0 or 255.255.255.255 = any address) and writes
// its sender into `from`. A datagram longer than len yields its payload over several
// calls. Returns the bytes copied (0 for an empty datagram), or -1 when nothing matches
// or the socket is unbound. Never waits. A len of 0, or above INT32_MAX (never cut to
// 32 bits), is refused with 0 before anything is taken.
int mbu_recvfrom(MsgBusUdpSocket* s, void* mem, size_t len, int flags, sockaddr_in* from, socklen_t* fromlen);
// Sends through the socket's interface in datagrams of at most 484 payload bytes.
// Returns the payload bytes of the datagrams that went out whole (0 for an empty send
// or when the stream failed before any datagram went out), -1 only when the socket is
// unbound or has no interface. A size of 0, or above INT32_MAX (never cut to 32 bits),
// is refused: "sign_len fail" is logged and 0 returned.
int mbu_sendto(MsgBusUdpSocket* s, const void* dataptr, size_t size, int flags, const sockaddr_in* to,
               socklen_t tolen);
// Frees the socket and its time-out record.
void mbu_close(MsgBusUdpSocket* s);
// Receive pump: takes at most one datagram from the interface's stream into its queue;
// a call while another runs on the same interface returns at once. Always 0.
int mbu_recv_net_msg(MsgBusUdpNet* net);

// Helpers that the bus itself does not call.
// Name to address: the bus has no name service, so every name gives 0.
mbu_ip_addr msg_bus_dns(const char* name);
// Recomputes the header's header_checksum (over bytes 0-19, the field taken as zero)
// and stores it, e.g. after a header field was changed.
void msg_bus_ip_check_sum_cal(T_MsgBusHeader* header);
