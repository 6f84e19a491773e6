/*
 * Fakes a byte-stream link for the datagram bus. A process-wide map gives each address one MbuEnd.
 * wire_send and wire_recv look that end up on every call and apply its limits, and joining two
 * interfaces only means sharing one end's out pipe as the other's in pipe.
 */
#include "support/mbu_wire.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace tz9test {

void BytePipe::write(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), p, p + n);
}

size_t BytePipe::read(void* buf, size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(max, bytes_.size());
    std::copy_n(bytes_.begin(), n, static_cast<uint8_t*>(buf));
    // Bytes that are read are removed, so every byte is delivered only once.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

size_t BytePipe::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
}

std::vector<uint8_t> BytePipe::take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> all(bytes_.begin(), bytes_.end());
    bytes_.clear();
    return all;
}

namespace {

std::mutex g_ends_mutex;
std::map<mbu_ip_addr, std::shared_ptr<MbuEnd>>& ends() {
    static auto* map = new std::map<mbu_ip_addr, std::shared_ptr<MbuEnd>>();  // outlives the interfaces
    return *map;
}

int wire_send(mbu_ip_addr ip, const void* data, size_t len) {
    std::shared_ptr<MbuEnd> end = mbu_end(ip);
    // send_calls counts every call, including the ones that go on to fail.
    end->send_calls.fetch_add(1);
    // The compare-exchange decrements sends_left only while it is positive. With 2, the first two
    // calls succeed and leave it at 0, and every later call returns 0. A value of -1 is never
    // changed, so sending never fails.
    int left = end->sends_left.load();
    while (left > 0 && !end->sends_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return 0;
    // A short write keeps the first send_max bytes and drops the rest. The returned count tells
    // the caller how many were taken.
    const size_t n = std::min(len, static_cast<size_t>(end->send_max.load()));
    end->out->write(data, n);
    return static_cast<int>(n);
}

int wire_recv(mbu_ip_addr ip, void* buf, size_t len) {
    std::shared_ptr<MbuEnd> end = mbu_end(ip);
    // At most recv_max bytes are read per call, and 0 comes back when the pipe is empty.
    const size_t n = std::min(len, static_cast<size_t>(end->recv_max.load()));
    return static_cast<int>(end->in->read(buf, n));
}

}  // namespace

mbu_ip_addr mbu_unique_ip() {
    static std::atomic<uint32_t> next{1};
    const uint32_t n = next.fetch_add(1);
    const uint8_t bytes[4] = {10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n)};
    mbu_ip_addr ip;
    memcpy(&ip, bytes, sizeof ip);
    return ip;
}

std::shared_ptr<MbuEnd> mbu_end(mbu_ip_addr ip) {
    std::lock_guard<std::mutex> lock(g_ends_mutex);
    // operator[] inserts an empty pointer on first use. The lock makes lookup and creation one
    // step for concurrent senders.
    std::shared_ptr<MbuEnd>& end = ends()[ip];
    if (!end) end = std::make_shared<MbuEnd>();
    return end;
}

T_MsgBusPhyConn mbu_wire_conn(bool with_recv) { return T_MsgBusPhyConn{wire_send, with_recv ? wire_recv : nullptr}; }

MsgBusUdpNet* mbu_wired_net(std::shared_ptr<MbuEnd>* end, bool with_recv) {
    const mbu_ip_addr ip = mbu_unique_ip();
    *end = mbu_end(ip);
    const T_MsgBusPhyConn conn = mbu_wire_conn(with_recv);
    // Only the function pointers in conn are passed, and the interface dispatches by its own
    // address.
    return mbu_net_creat(ip, &conn);
}

MbuLink mbu_make_link() {
    MbuLink link;
    link.a = mbu_wired_net(&link.end_a);
    link.b = mbu_wired_net(&link.end_b);
    // The in pipes are replaced by the other side's out pipe. The original in pipes are dropped,
    // so bytes written to them before the join are lost.
    link.end_b->in = link.end_a->out;
    link.end_a->in = link.end_b->out;
    return link;
}

sockaddr_in mbu_addr(mbu_ip_addr ip, uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_addr.s_addr = ip;
    // The high byte is stored first, so port 0x1234 is stored as the bytes 0x12 then 0x34.
    const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    memcpy(&a.sin_port, bytes, sizeof bytes);
    return a;
}

uint16_t mbu_port_of(const sockaddr_in& a) {
    uint8_t bytes[2];
    memcpy(bytes, &a.sin_port, sizeof bytes);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

void mbu_pump_all(MsgBusUdpNet* net, MbuEnd& end) {
    // The million-call bound ends the loop if the interface stops consuming bytes. The four
    // further calls let the interface handle anything still pending after the last bytes.
    for (int i = 0; i < 1000000 && end.in->size() > 0; ++i) mbu_recv_net_msg(net);
    for (int i = 0; i < 4; ++i) mbu_recv_net_msg(net);
}

}  // namespace tz9test
