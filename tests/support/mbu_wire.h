// In-memory byte streams for the datagram bus. Each interface address gets an end: its
// send function writes into the end's `out` pipe and its receive function reads from
// its `in` pipe, with knobs for short writes, failing writes and short reads.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "msg_bus/msg_bus_udp.h"

namespace tz9test {

class BytePipe {
public:
    void write(const void* data, size_t n);
    size_t read(void* buf, size_t max);
    size_t size();
    std::vector<uint8_t> take_all();

private:
    std::mutex mutex_;
    std::deque<uint8_t> bytes_;
};

struct MbuEnd {
    std::shared_ptr<BytePipe> out = std::make_shared<BytePipe>();  // what the interface sends
    std::shared_ptr<BytePipe> in = std::make_shared<BytePipe>();   // what it receives
    std::atomic<int> send_max{INT_MAX};  // most bytes one send call accepts
    std::atomic<int> recv_max{INT_MAX};  // most bytes one receive call gives
    std::atomic<int> sends_left{-1};     // send calls before every send fails; -1: never
    std::atomic<int> send_calls{0};
};

// A fresh address, unique in this process (interfaces live for the whole process).
mbu_ip_addr mbu_unique_ip();
// The end of an address, made on first use.
std::shared_ptr<MbuEnd> mbu_end(mbu_ip_addr ip);
// Stream functions that dispatch to the end of the interface's address.
T_MsgBusPhyConn mbu_wire_conn(bool with_recv = true);
// An interface on a fresh address wired to its own end (the end's pipes are unjoined).
MsgBusUdpNet* mbu_wired_net(std::shared_ptr<MbuEnd>* end, bool with_recv = true);

// Two interfaces whose streams are joined both ways: a's out is b's in and back.
struct MbuLink {
    MsgBusUdpNet* a = nullptr;
    MsgBusUdpNet* b = nullptr;
    std::shared_ptr<MbuEnd> end_a;
    std::shared_ptr<MbuEnd> end_b;
};
MbuLink mbu_make_link();

// An address record; the port is given in host order and stored in network order.
sockaddr_in mbu_addr(mbu_ip_addr ip, uint16_t port);
uint16_t mbu_port_of(const sockaddr_in& a);
// Pumps until the end's incoming bytes are used up (with a bound), then a few more times.
void mbu_pump_all(MsgBusUdpNet* net, MbuEnd& end);

}  // namespace tz9test
