/*
 * Tests the UDP message bus under concurrency: many threads creating nets at once, then pumps,
 * senders and receivers running together over one linked pair of interfaces. Each sender and its
 * receiver share a Flow. The receiver's in-order count limits how far the sender may run ahead,
 * and its bad flag records any datagram that arrives late, cut short or altered. Receivers find
 * the flow from the sender number in each datagram and compare the whole datagram with message().
 * The pump threads call mbu_recv_net_msg until stop is set after every flow thread has joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "msg_bus/msg_bus_udp.h"
#include "support/mbu_wire.h"

namespace {

using tz9test::mbu_addr;
using Clock = std::chrono::steady_clock;

// Declared first: run alone, it is the process's first use of the bus, so its threads
// race to make the bus's table lock.
TEST(MsgBusUdpThreads, FirstRegistrationsFromManyThreadsAtOnce) {
    constexpr int k_threads = 8;
    constexpr int k_each = 20;
    const mbu_ip_addr shared = tz9test::mbu_unique_ip();
    std::vector<std::vector<mbu_ip_addr>> ips(k_threads);
    for (auto& list : ips) {
        for (int i = 0; i < k_each; ++i) list.push_back(tz9test::mbu_unique_ip());
    }
    // Every thread spins on this flag so that their first mbu_net_creat calls start together.
    std::atomic<bool> go{false};
    std::atomic<int> shared_wins{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            const T_MsgBusPhyConn conn = tz9test::mbu_wire_conn();
            while (!go.load()) std::this_thread::yield();
            // Every thread asks for the same address, and the test requires exactly one of them to
            // get a net.
            if (mbu_net_creat(shared, &conn)) shared_wins.fetch_add(1);
            for (mbu_ip_addr ip : ips[t]) {
                MsgBusUdpNet* net = mbu_net_creat(ip, &conn);
                if (!net || net->ip != ip) failures.fetch_add(1);
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared_wins.load(), 1);
    EXPECT_EQ(failures.load(), 0);
    // Every address that a thread created must afterwards accept a bind on port 1.
    for (const auto& list : ips) {
        for (mbu_ip_addr ip : list) {
            MsgBusUdpSocket* s = mbu_socket();
            sockaddr_in a = mbu_addr(ip, 1);
            EXPECT_EQ(mbu_bind(s, &a, sizeof a), 0);
            mbu_close(s);
        }
    }
}

// Payload: sender number, sequence number (both 4 bytes), then a pattern of both.
std::vector<uint8_t> message(uint32_t sender, uint32_t seq) {
    // The length runs from 8 to 477 bytes, so it fits the receiver's 600-byte buffer. For example,
    // sender 1 with seq 2 gives 8 + (106 + 11) % 470 = 125 bytes.
    std::vector<uint8_t> m(8 + (seq * 53 + sender * 11) % 470);
    memcpy(&m[0], &sender, 4);
    memcpy(&m[4], &seq, 4);
    for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<uint8_t>(sender * 31 + seq + i);
    return m;
}

struct Flow {
    static constexpr uint32_t k_count = 300;
    static constexpr uint32_t k_window = 8;  // datagrams in flight per sender: no queue overflow
    std::atomic<uint32_t> received{0};
    std::atomic<bool> bad{false};
};

bool before(Clock::time_point deadline) { return Clock::now() < deadline; }

void send_flow(MsgBusUdpNet* from_net, uint16_t from_port, const sockaddr_in& to, uint32_t sender, Flow* flow,
               Clock::time_point deadline) {
    MsgBusUdpSocket* s = mbu_socket();
    sockaddr_in local = mbu_addr(from_net->ip, from_port);
    mbu_bind(s, &local, sizeof local);
    for (uint32_t seq = 0; seq < Flow::k_count && before(deadline); ++seq) {
        while (seq - flow->received.load() >= Flow::k_window && before(deadline)) std::this_thread::yield();
        const std::vector<uint8_t> m = message(sender, seq);
        if (mbu_sendto(s, m.data(), m.size(), 0, &to, sizeof to) != static_cast<int>(m.size())) flow->bad = true;
    }
    mbu_close(s);
}

// Takes datagrams until every flow is complete; each must arrive whole and in order.
void receive_flows(MsgBusUdpNet* net, uint16_t port, std::vector<Flow*> flows, uint32_t first_sender,
                   Clock::time_point deadline) {
    MsgBusUdpSocket* s = mbu_socket();
    sockaddr_in local = mbu_addr(net->ip, port);
    mbu_bind(s, &local, sizeof local);
    auto done = [&] {
        for (Flow* f : flows) {
            if (f->received.load() < Flow::k_count) return false;
        }
        return true;
    };
    std::vector<uint8_t> buf(600);
    while (!done() && before(deadline)) {
        sockaddr_in from = mbu_addr(0, 0);
        const int n = mbu_recvfrom(s, buf.data(), buf.size(), 0, &from, nullptr);
        // A negative count means nothing is queued yet, so the thread yields and polls again until
        // done or the deadline.
        if (n < 0) {
            std::this_thread::yield();
            continue;
        }
        uint32_t sender = 0;
        uint32_t seq = 0;
        memcpy(&sender, &buf[0], 4);
        memcpy(&seq, &buf[4], 4);
        // A sender number below first_sender wraps the unsigned difference to a large value, which
        // fails the size check and gives null.
        Flow* flow = sender - first_sender < flows.size() ? flows[sender - first_sender] : nullptr;
        const std::vector<uint8_t> expect = message(sender, seq);
        // A rejected datagram is not counted, so its flow cannot reach k_count and the receiver
        // keeps running until the deadline.
        if (!flow || seq != flow->received.load() || static_cast<size_t>(n) != expect.size() ||
            !std::equal(expect.begin(), expect.end(), buf.begin())) {
            if (flow) flow->bad = true;
            continue;
        }
        flow->received.fetch_add(1);
    }
    mbu_close(s);
}

void pump_until(MsgBusUdpNet* net, const std::atomic<bool>* stop) {
    while (!stop->load()) {
        mbu_recv_net_msg(net);
        std::this_thread::yield();
    }
}

TEST(MsgBusUdpThreads, PumpingSendingAndReceivingAtOnce) {
    tz9test::MbuLink link = tz9test::mbu_make_link();
    link.end_a->send_max = 100;  // short writes interleave with the other side's reads
    link.end_b->recv_max = 64;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    Flow ab1, ab2, ba;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Two pumps per interface: only one may run at a time, the other returns at once.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back(pump_until, link.a, &stop);
        threads.emplace_back(pump_until, link.b, &stop);
    }
    // With first_sender 1, sender numbers 1 and 2 select ab1 and ab2.
    threads.emplace_back(receive_flows, link.b, 2000, std::vector<Flow*>{&ab1, &ab2}, 1u, deadline);
    threads.emplace_back(receive_flows, link.a, 3000, std::vector<Flow*>{&ba}, 3u, deadline);
    threads.emplace_back(send_flow, link.a, 1001, mbu_addr(link.b->ip, 2000), 1u, &ab1, deadline);
    threads.emplace_back(send_flow, link.a, 1002, mbu_addr(link.b->ip, 2000), 2u, &ab2, deadline);
    threads.emplace_back(send_flow, link.b, 1003, mbu_addr(link.a->ip, 3000), 3u, &ba, deadline);
    // Receivers and senders end by themselves; then the pumps are stopped.
    for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
    stop = true;
    for (size_t i = 0; i < 4; ++i) threads[i].join();
    for (Flow* f : {&ab1, &ab2, &ba}) {
        EXPECT_EQ(f->received.load(), Flow::k_count);
        EXPECT_FALSE(f->bad.load());
    }
}

}  // namespace
