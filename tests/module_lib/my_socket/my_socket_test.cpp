// Socket wrappers over the loopback interface only (127.0.0.1, ephemeral ports).
#include "my_socket/my_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/tcp_pair.h"
#include "support/tz9_wait.h"

using namespace MySocket;
using Clock = std::chrono::steady_clock;

namespace {

using tz9test::Listener;
using tz9test::TcpPair;

const char* const k_loopback = "127.0.0.1";
const uint32_t k_loopback_host = 0x7F000001;

int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int send_text(TcpConn& conn, const char* text) {
    return conn.send(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)));
}

std::string as_text(const uint8_t* buf, int n) { return std::string(reinterpret_cast<const char*>(buf), n > 0 ? n : 0); }

}  // namespace

TEST(MySocketTcp, ConnectSucceedsAndCarriesBytesBothWays) {
    TcpPair pair;
    ASSERT_TRUE(pair.near);
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(5000);
    pair.near->set_read_timeout(5000);

    EXPECT_EQ(5, send_text(*pair.near, "hello"));
    uint8_t buf[16];
    EXPECT_EQ("hello", as_text(buf, pair.far->recv(buf, sizeof buf, 0)));
    EXPECT_EQ(3, send_text(*pair.far, "ack"));
    EXPECT_EQ("ack", as_text(buf, pair.near->recv(buf, sizeof buf, 0)));
}

TEST(MySocketTcp, AcceptReportsPeerAddressAndPortAsStored) {
    Listener listener;
    MyTcpClient client;
    auto near = client.connect(k_loopback, listener.port);
    ASSERT_TRUE(near);
    ASSERT_EQ(1, wait_readable(listener.server.get_handle(), 10000));
    std::string ip;
    uint16_t port_net = 0;
    auto far = listener.server.accept(&ip, &port_net);
    ASSERT_TRUE(far);
    EXPECT_EQ(k_loopback, ip);
    // The peer's port as the address holds it: network byte order.
    uint16_t local_port = get_sock_addr(near->get_handle(), nullptr, nullptr);
    EXPECT_EQ(local_port, static_cast<uint16_t>((port_net >> 8) | (port_net << 8)));
}

TEST(MySocketTcp, AcceptWithNothingPendingIsEmpty) {
    Listener listener;
    EXPECT_FALSE(listener.server.accept(nullptr, nullptr));
}

TEST(MySocketTcp, RefusedConnectReportsThePendingError) {
    uint16_t port = get_port(k_loopback_host);  // free: nothing listens there now
    ASSERT_NE(0, port);
    MyTcpClient client;
    EXPECT_FALSE(client.connect(k_loopback, port));
    EXPECT_EQ(10061, static_cast<int>(SockErrno));
}

TEST(MySocketTcp, SilentPeerTimesOutWith10060AfterAbout500ms) {
    // A listener whose accept queue is full drops further connection requests unanswered.
    Listener listener(0);
    std::vector<std::unique_ptr<MyTcpClient>> clients;
    std::vector<std::shared_ptr<TcpConn>> links;
    int64_t waited = -1;
    int err = 0;
    for (int i = 0; i < 16 && waited < 0; ++i) {
        clients.push_back(std::make_unique<MyTcpClient>());
        auto start = Clock::now();
        auto conn = clients.back()->connect(k_loopback, listener.port);
        if (conn) {
            links.push_back(conn);
            continue;
        }
        err = SockErrno;
        waited = ms_since(start);
    }
    ASSERT_GE(waited, 0) << "the backlog never filled";
    EXPECT_EQ(10060, err);
    EXPECT_GE(waited, 400);
    EXPECT_LT(waited, 5000);
}

TEST(MySocketTcp, ConnectToTextThatIsNoAddressLogsAndFails) {
    tz9test::LogCapture log;
    MyTcpClient client;
    EXPECT_FALSE(client.connect("not-an-ip", 80));
    EXPECT_TRUE(log.contains("ip_to_socket_in: file:module_lib/my_socket/my_socket:51 assert_str(error == 1, \"\")"));
    EXPECT_TRUE(log.contains("ip_to_socket_in: file:module_lib/my_socket/my_socket:61 assert_str(error == 0, \"\")"));
}

TEST(MySocketTcp, SecondConnectOfOneClientFails) {
    Listener listener;
    MyTcpClient client;
    ASSERT_TRUE(client.connect(k_loopback, listener.port));
    EXPECT_FALSE(client.connect(k_loopback, listener.port));
}

struct ReadWaitCase {
    uint32_t timeout_ms;
    int64_t min_ms;
    int64_t max_ms;
};

void PrintTo(const ReadWaitCase& c, std::ostream* os) { *os << "timeout " << c.timeout_ms << " ms"; }

class MySocketReadWait : public ::testing::TestWithParam<ReadWaitCase> {};

TEST_P(MySocketReadWait, NothingPendingWaitsTheReadTimeoutThenWouldBlock) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(GetParam().timeout_ms);
    uint8_t buf[8];
    auto start = Clock::now();
    EXPECT_EQ(-1, pair.far->recv(buf, sizeof buf, 0));
    EXPECT_EQ(10035, static_cast<int>(SockErrno));
    int64_t waited = ms_since(start);
    EXPECT_GE(waited, GetParam().min_ms);
    EXPECT_LT(waited, GetParam().max_ms);
}

INSTANTIATE_TEST_SUITE_P(Waits, MySocketReadWait,
                         ::testing::Values(ReadWaitCase{0, 0, 400}, ReadWaitCase{1500, 1400, 6000},
                                           ReadWaitCase{200, 180, 4000}));

TEST(MySocketTcp, ReadTimeoutReturnsAsSoonAsBytesArrive) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(30000);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_text(*pair.near, "late");
    });
    uint8_t buf[8];
    auto start = Clock::now();
    EXPECT_EQ("late", as_text(buf, pair.far->recv(buf, sizeof buf, 0)));
    EXPECT_LT(ms_since(start), 20000);
    sender.join();
}

TEST(MySocketTcp, InfiniteReadTimeoutBlocksUntilThePeerCloses) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(0xFFFFFFFF);
    std::atomic<int> got{-2};
    std::thread reader([&] {
        uint8_t buf[8];
        got = pair.far->recv(buf, sizeof buf, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(-2, got.load()) << "a blocking receive returned before anything happened";
    pair.near.reset();  // orderly close
    reader.join();
    EXPECT_EQ(0, got.load());
    EXPECT_TRUE(pair.far->f_is_close(0));
}

TEST(MySocketTcp, InfiniteReadTimeoutReturnsData) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(0xFFFFFFFF);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_text(*pair.near, "data");
    });
    uint8_t buf[8];
    EXPECT_EQ("data", as_text(buf, pair.far->recv(buf, sizeof buf, 0)));
    sender.join();
}

TEST(MySocketTcp, BlockingModeSurvivesTheCloseTest) {
    // The close test must leave a blocking socket blocking.
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(0xFFFFFFFF);
    EXPECT_FALSE(pair.far->f_is_close(-1));
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_text(*pair.near, "x");
    });
    uint8_t buf[4];
    EXPECT_EQ(1, pair.far->recv(buf, sizeof buf, 0));
    sender.join();
}

TEST(MySocketTcp, SwitchingBackFromBlockingRestoresTheWait) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(0xFFFFFFFF);
    pair.far->set_read_timeout(0);
    uint8_t buf[4];
    EXPECT_EQ(-1, pair.far->recv(buf, sizeof buf, 0));
    EXPECT_EQ(10035, static_cast<int>(SockErrno));
}

TEST(MySocketTcp, PeekLeavesBytesQueued) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(5000);
    send_text(*pair.near, "abc");
    uint8_t buf[8];
    EXPECT_EQ("abc", as_text(buf, pair.far->recv(buf, sizeof buf, 2)));
    EXPECT_EQ("abc", as_text(buf, pair.far->recv(buf, sizeof buf, 0)));
}

TEST(MySocketTcp, BufferedPeekKeepsBytesForTheNextReceive) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(5000);
    send_text(*pair.near, "abcdef");
    uint8_t buf[8];
    EXPECT_EQ("abc", as_text(buf, pair.far->recv_ss(buf, 3, 2)));
    // The kept bytes come first; the rest is peeked from the socket and kept too.
    EXPECT_EQ("abcdef", as_text(buf, pair.far->recv_ss(buf, 6, 2)));
    pair.far->set_read_timeout(0);
    EXPECT_EQ("ab", as_text(buf, pair.far->recv_ss(buf, 2, 0)));
    EXPECT_EQ("cdef", as_text(buf, pair.far->recv_ss(buf, sizeof buf, 0)));
    EXPECT_EQ(-1, pair.far->recv_ss(buf, sizeof buf, 0));
    EXPECT_EQ(-1, pair.far->recv_ss(buf, 0, 2));
}

TEST(MySocketTcp, BufferedPeekLargerThanItsStoreLosesNothing) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    std::vector<uint8_t> sent(6000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(6000, pair.near->send(sent.data(), 6000));
    pair.far->set_read_timeout(5000);
    std::vector<uint8_t> buf(6000);
    // Peek until the store is full; it holds 4096 bytes.
    int peeked = 0;
    for (int i = 0; i < 50 && peeked < 4096; ++i) peeked = pair.far->recv_ss(buf.data(), 6000, 2);
    EXPECT_EQ(4096, peeked);
    std::vector<uint8_t> got;
    for (int i = 0; i < 50 && got.size() < sent.size(); ++i) {
        int n = pair.far->recv_ss(buf.data(), 6000, 0);
        if (n > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(sent, got);
}

TEST(MySocketTcp, CloseTestFollowsThePeer) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far->set_read_timeout(0);
    uint8_t buf[8];
    // A positive count never asks the socket; a time-out counts as open.
    EXPECT_FALSE(pair.far->f_is_close(5));
    EXPECT_EQ(-1, pair.far->recv(buf, sizeof buf, 0));
    EXPECT_FALSE(pair.far->f_is_close(-1));

    pair.near->shutdown(2);
    pair.near.reset();
    pair.far->set_read_timeout(5000);
    int r = pair.far->recv(buf, sizeof buf, 0);
    EXPECT_EQ(0, r);
    EXPECT_TRUE(pair.far->f_is_close(r));
    EXPECT_FALSE(pair.far->f_is_close(1));
}

TEST(MySocketTcp, CloseIsSeenBeforeAnyReceive) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.near.reset();
    EXPECT_TRUE(tz9test::wait_until([&] { return pair.far->f_is_close(-1); }));
}

TEST(MySocketTcp, SendToAClosedPeerFailsWithoutEndingTheProcess) {
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    pair.far.reset();
    std::vector<uint8_t> block(65536, 0x55);
    int r = 0;
    auto start = Clock::now();
    while (r >= 0 && ms_since(start) < 10000) {
        r = pair.near->send(block.data(), static_cast<int>(block.size()));
        if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(-1, r);
    int err = SockErrno;
    EXPECT_TRUE(err == 10054 || err == 10053) << err;
}

TEST(MySocketTcp, DestroyRunsHookFirstThenLogsTwoCloseLines) {
    tz9test::LogCapture log;
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    int fd = static_cast<int>(pair.far->get_handle());
    std::atomic<T_Socket> seen_in_hook{0};
    TcpConn* raw = pair.far.get();
    pair.far->register_del([&] { seen_in_hook = raw->get_handle(); });
    pair.far.reset();
    // The hook still sees the open socket: it may use the handle as a key.
    EXPECT_EQ(static_cast<T_Socket>(fd), seen_in_hook.load());
    std::string n = std::to_string(fd);
    EXPECT_TRUE(log.contains("~TcpConn: TcpConn close " + n + "\n\n"));
    EXPECT_TRUE(log.contains("close: TcpConn close " + n + "\n\n"));
}

TEST(MySocketTcp, ExplicitCloseLogsOnceAndDestroyAddsNothing) {
    tz9test::LogCapture log;
    TcpPair pair;
    ASSERT_TRUE(pair.far);
    std::string n = std::to_string(static_cast<int>(pair.far->get_handle()));
    EXPECT_EQ(e_error_normal, pair.far->close());
    EXPECT_EQ(k_invalid_socket, pair.far->get_handle());
    EXPECT_EQ(e_error_error, pair.far->close());
    pair.far.reset();
    EXPECT_EQ(1, log.count("TcpConn close " + n + "\n"));
    EXPECT_EQ(0, log.count("~TcpConn: TcpConn close " + n + "\n"));
}

TEST(MySocketTcp, NewConnectionIsLogged) {
    tz9test::LogCapture log;
    TcpPair pair;
    ASSERT_TRUE(pair.near);
    EXPECT_TRUE(log.contains("TcpConn: TcpConn new " + std::to_string(static_cast<int>(pair.near->get_handle()))));
    EXPECT_TRUE(log.contains("accept: accept success " + std::to_string(static_cast<int>(pair.far->get_handle()))));
}

TEST(MySocketTcp, KeepAliveAndNoDelaySucceedOnALink) {
    TcpPair pair;
    ASSERT_TRUE(pair.near);
    EXPECT_EQ(e_error_normal, pair.near->set_keepalive(10, 3, 3));
    EXPECT_EQ(0, pair.near->set_nodelay(true));
}

TEST(MySocketTcp, ServerWithTextThatIsNoAddressThrowsTheBindText) {
    tz9test::LogCapture log;
    try {
        MyTcpServer server("300.1.2.3", 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("module_lib/my_socket/my_socket:416:tcp socket bind ip %s %d fail\n", e.what());
    }
    EXPECT_TRUE(log.contains(
        "bind: file:module_lib/my_socket/my_socket:446 assert_str(error == E_Error::e_error_normal, \"\")"));
    EXPECT_TRUE(log.contains("MyTcpServer: file:module_lib/my_socket/my_socket:416 assert(error == 0, run "));
}

// ---- UDP

namespace {

struct UdpReceiver {
    UdpReceiver() {
        EXPECT_EQ(e_error_normal, udp.bind(k_loopback, 0));
        port = get_sock_addr(udp.get_handle(), nullptr, nullptr);
    }
    int receive(uint8_t* buf, int size) {
        if (wait_readable(udp.get_handle(), 10000) != 1) return -2;
        return udp.recvfrom(buf, size, nullptr);
    }
    MyUdp udp;
    uint16_t port = 0;
};

}  // namespace

TEST(MySocketUdp, SenderDeliversOneDatagram) {
    UdpReceiver receiver;
    MyUdp sender_socket;
    auto sender = sender_socket.connect(k_loopback, receiver.port);
    ASSERT_TRUE(sender);
    const uint8_t msg[] = {'a', 0, 'b'};
    EXPECT_EQ(3, sender->send(msg, 3));
    uint8_t buf[16];
    EXPECT_EQ(3, receiver.receive(buf, sizeof buf));
    EXPECT_EQ(0, std::memcmp(buf, msg, 3));
}

TEST(MySocketUdp, RecvfromOfOversizedDatagramReturnsMinusOne) {
    UdpReceiver receiver;
    MyUdp sender_socket;
    auto sender = sender_socket.connect(k_loopback, receiver.port);
    ASSERT_TRUE(sender);
    const uint8_t big[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(10, sender->send(big, 10));
    uint8_t buf[4];
    EXPECT_EQ(-1, receiver.receive(buf, sizeof buf));
    EXPECT_EQ(10040, static_cast<int>(SockErrno));
    // The cut datagram is gone; the next one arrives whole.
    ASSERT_EQ(2, sender->send(big, 2));
    EXPECT_EQ(2, receiver.receive(buf, sizeof buf));
}

TEST(MySocketUdp, RecvfromReportsTheSender) {
    UdpReceiver receiver;
    MyUdp sender_socket;
    ASSERT_EQ(e_error_normal, sender_socket.bind(k_loopback, 0));
    uint16_t sender_port = get_sock_addr(sender_socket.get_handle(), nullptr, nullptr);
    auto sender = sender_socket.connect(k_loopback, receiver.port);
    ASSERT_TRUE(sender);
    const uint8_t one = 7;
    sender->send(&one, 1);
    ASSERT_EQ(1, wait_readable(receiver.udp.get_handle(), 10000));
    uint8_t buf[4];
    int len = sizeof buf;
    auto back = receiver.udp.recv_accept(buf, &len);
    ASSERT_TRUE(back);
    EXPECT_EQ(1, len);
    // The sender made from the datagram answers the original sender's port.
    EXPECT_EQ(1, back->send(&one, 1));
    ASSERT_EQ(1, wait_readable(sender_socket.get_handle(), 10000));
    EXPECT_EQ(1, sender_socket.recvfrom(buf, sizeof buf, nullptr));
    EXPECT_NE(0, sender_port);
}

TEST(MySocketUdp, SendtoTakesAddressAndPortInNetworkOrder) {
    UdpReceiver receiver;
    MyUdp udp;
    auto net_order32 = [](uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        uint32_t r;
        std::memcpy(&r, b, 4);
        return r;
    };
    auto net_order16 = [](uint16_t v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        uint16_t r;
        std::memcpy(&r, b, 2);
        return r;
    };
    const uint8_t msg[] = {'n', 'e', 't'};
    EXPECT_EQ(3, udp.sendto(msg, 3, net_order32(k_loopback_host), net_order16(receiver.port)));
    uint8_t buf[8];
    EXPECT_EQ("net", as_text(buf, receiver.receive(buf, sizeof buf)));
}

TEST(MySocketUdp, RecvfromWithNothingPendingFails) {
    UdpReceiver receiver;
    uint8_t buf[4];
    EXPECT_EQ(-1, receiver.udp.recvfrom(buf, sizeof buf, nullptr));
    EXPECT_EQ(10035, static_cast<int>(SockErrno));
}

TEST(MySocketUdp, BindOfABusyPortReturnsOneWithItsLine) {
    tz9test::LogCapture log;
    UdpReceiver first;
    MyUdp second;
    EXPECT_EQ(e_error_error, second.bind(k_loopback, first.port));
    EXPECT_EQ(10048, static_cast<int>(SockErrno));
    std::string expected = "bind: file:module_lib/my_socket/my_socket:641 assert_str(error == 0, \"\"127.0.0.1\"" +
                           std::to_string(first.port) + "\")\n\n";
    EXPECT_TRUE(log.contains(expected));
}

TEST(MySocketUdp, BindOfTextThatIsNoAddressBindsNothing) {
    tz9test::LogCapture log;
    MyUdp udp;
    EXPECT_EQ(e_error_error, udp.bind("1.2.3", 0));
    EXPECT_EQ(0, get_sock_addr(udp.get_handle(), nullptr, nullptr));
    EXPECT_TRUE(log.contains("bind: file:module_lib/my_socket/my_socket:641 assert_str(error == 0, \"\"1.2.3\"0\")"));
}

TEST(MySocketUdp, SenderWithoutAnAddressIsRefused) {
    tz9test::LogCapture log;
    MyUdp udp;
    EXPECT_FALSE(udp.connect("", 5000));
    EXPECT_FALSE(udp.connect("localhost", 5000));
    EXPECT_FALSE(udp.connect("256.0.0.1", 5000));
    EXPECT_TRUE(log.count("ip_to_socket_in: file:module_lib/my_socket/my_socket:61") >= 2);
}

TEST(MySocketUdp, SendersShareTheSocketUntilTheLastIsGone) {
    UdpReceiver receiver;
    std::shared_ptr<UdpConn> sender;
    {
        MyUdp udp;
        sender = udp.connect(k_loopback, receiver.port);
        ASSERT_TRUE(sender);
    }
    const uint8_t one = 1;
    EXPECT_EQ(1, sender->send(&one, 1));
    uint8_t buf[4];
    EXPECT_EQ(1, receiver.receive(buf, sizeof buf));
    EXPECT_EQ(e_error_normal, sender->close());
    EXPECT_EQ(0, sender->send(&one, 1));
}

TEST(MySocketUdp, WaitReadableAnyReportsOnlyTheReadySockets) {
    UdpReceiver a, b;
    MyUdp udp;
    auto to_b = udp.connect(k_loopback, b.port);
    ASSERT_TRUE(to_b);
    const uint8_t one = 1;
    to_b->send(&one, 1);
    std::vector<T_Socket> ready;
    EXPECT_EQ(1, wait_readable_any({a.udp.get_handle(), b.udp.get_handle()}, 10000, &ready));
    ASSERT_EQ(1u, ready.size());
    EXPECT_EQ(b.udp.get_handle(), ready[0]);
    uint8_t buf[4];
    EXPECT_EQ(1, b.udp.recvfrom(buf, sizeof buf, nullptr));
    EXPECT_EQ(0, wait_readable_any({a.udp.get_handle(), b.udp.get_handle()}, 0, &ready));
}

// ---- address functions and the error number

TEST(MySocketAddr, TextAndNumberConversions) {
    EXPECT_EQ(0xC0A80102u, ip_v4_to_int("192.168.1.2"));
    EXPECT_EQ("192.168.1.2", ip_v4_to_str(0xC0A80102u));
    EXPECT_EQ("0.0.0.0", ip_v4_to_str(0));
}

// The dotted form of inet_pton: exactly four decimal parts of 0 to 255, no leading
// zeros, no other character.
TEST(MySocketAddr, DottedTextIsReadByTheStrictRules) {
    const struct {
        const char* text;
        uint32_t value;  // 0: refused
    } cases[] = {
        {"127.0.0.1", 0x7F000001u}, {"255.255.255.255", 0xFFFFFFFFu}, {"1.20.100.200", 0x011464C8u},
        {"10.0.0", 0},              {"10.0.0.0.1", 0},               {"256.1.1.1", 0},
        {"1.1.1.1000", 0},          {"01.1.1.1", 0},                 {"1.1.1.00", 0},
        {"1..1.1", 0},              {".1.1.1", 0},                   {"1.1.1.1.", 0},
        {" 1.1.1.1", 0},            {"1.1.1.1 ", 0},                 {"1.1.1.+1", 0},
        {"0x1.1.1.1", 0},           {"", 0},                         {"1.1.1.99999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, ip_v4_to_int(c.text)) << c.text;
    for (uint32_t value : {0x7F000001u, 0xFFFFFFFFu, 0x0A00FF09u, 0x011464C8u})
        EXPECT_EQ(value, ip_v4_to_int(ip_v4_to_str(value))) << ip_v4_to_str(value);
    EXPECT_EQ("10.0.255.9", ip_v4_to_str(0x0A00FF09u));
}

TEST(MySocketAddr, TextThatIsNoAddressGivesZeroWithItsLine) {
    tz9test::LogCapture log;
    EXPECT_EQ(0u, ip_v4_to_int("10.0.0"));
    EXPECT_TRUE(log.contains("ip_v4_to_int: file:module_lib/my_socket/my_socket:923 assert_str(error == 1, \"\")"));
}

// Address 0 names no peer: Linux (and Wine) would reach this computer with it, where
// Windows refuses it. Connects, datagram senders and sends to an address refuse it
// alike, as they refuse every text that names no address.
TEST(MySocketAddr, AddressZeroReachesNoLocalPeer) {
    tz9test::LogCapture quiet;  // texts that are no address log their lines
    Listener listener;
    UdpReceiver receiver;
    for (const char* text : {"", "0.0.0.0", "0", "0x0", "000.000.000.000", "0.0.0.00", " 0.0.0.0", "0.0.0.0 "}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        MyTcpClient client;
        EXPECT_FALSE(client.connect(text, listener.port));
        EXPECT_EQ(10049, static_cast<int>(SockErrno));
        MyUdp udp;
        EXPECT_FALSE(udp.connect(text, receiver.port));
    }
    MyUdp udp;
    const uint8_t byte = 1;
    const uint16_t port_net = static_cast<uint16_t>((receiver.port >> 8) | (receiver.port << 8));
    EXPECT_EQ(-1, udp.sendto(&byte, 1, 0u, port_net));
    EXPECT_EQ(10049, static_cast<int>(SockErrno));
    EXPECT_EQ(0, wait_readable(listener.server.get_handle(), 0)) << "a connection arrived";
    EXPECT_EQ(0, wait_readable(receiver.udp.get_handle(), 0)) << "a datagram arrived";
}

TEST(MySocketAddr, GetPortGivesABindablePort) {
    uint16_t port = get_port(k_loopback_host);
    ASSERT_NE(0, port);
    MyTcpServer server;
    EXPECT_EQ(e_error_normal, server.bind(k_loopback, port));
}

TEST(MySocketAddr, GetSockAddrOfNoSocketIsZero) {
    uint32_t ip = 1;
    uint16_t port = 1;
    EXPECT_EQ(0, get_sock_addr(k_invalid_socket, &ip, &port));
    EXPECT_EQ(0u, ip);
    EXPECT_EQ(0, port);
}

TEST(MySocketErrno, NumberIsPerThread) {
    // Both threads spin on atomics only: other platform calls may reset the number,
    // which is why callers read it right after a failure.
    std::atomic<int> step{0};
    int other = -1;
    std::thread peer([&] {
        while (step.load() != 1) {
        }
        SockErrno = 10035;
        other = SockErrno;
        step = 2;
    });
    SockErrno = 10060;
    step = 1;
    while (step.load() != 2) {
    }
    int mine = SockErrno;
    peer.join();
    EXPECT_EQ(10035, other);
    EXPECT_EQ(10060, mine);
}

// The text of a failure names the error the system reported, in its own words: on Linux
// the text of the errno the call left (a broken pipe and a reset share one number), on
// Windows the Windows Sockets text of the number.
TEST(MySocketErrorText, NamesTheErrorThisSystemReported) {
    struct Case {
        const char* name;
        std::function<std::string()> fail;  // fails, and gives the text read right after
        std::set<std::string> texts;
    };
    const uint16_t free_port = get_port(k_loopback_host);
    ASSERT_NE(0, free_port);
    TcpPair quiet;
    ASSERT_TRUE(quiet.far);
    TcpPair closed;
    ASSERT_TRUE(closed.far);
    closed.far.reset();
    const Case cases[] = {
        {"refused connect",
         [&] {
             MyTcpClient client;
             return client.connect(k_loopback, free_port) ? "connected" : last_error_text();
         },
#if defined(_WIN32)
         {"No connection could be made because the target machine actively refused it."}},
#else
         {std::strerror(ECONNREFUSED)}},
#endif
        {"address 0",
         [&] {
             MyTcpClient client;
             return client.connect("0.0.0.0", free_port) ? "connected" : last_error_text();
         },
#if defined(_WIN32)
         {"The requested address is not valid in its context."}},
#else
         {std::strerror(EADDRNOTAVAIL)}},
#endif
        {"receive that timed out",
         [&] {
             quiet.far->set_read_timeout(10);
             uint8_t byte;
             return quiet.far->recv(&byte, 1, 0) < 0 ? last_error_text() : "received";
         },
#if defined(_WIN32)
         {"A non-blocking socket operation could not be completed immediately."}},
#else
         {std::strerror(EAGAIN)}},
#endif
        {"send to a closed peer",
         [&] {
             std::vector<uint8_t> block(65536, 0x55);
             std::string text = "sent";
             tz9test::wait_until([&] {
                 if (closed.near->send(block.data(), static_cast<int>(block.size())) >= 0) return false;
                 text = last_error_text();
                 return true;
             }, 10000, 10);
             return text;
         },
#if defined(_WIN32)
         {"An existing connection was forcibly closed by the remote host.",
          "An established connection was aborted by the software in your host machine."}},
#else
         {std::strerror(EPIPE), std::strerror(ECONNRESET)}},
#endif
    };
    for (const Case& c : cases) {
        const std::string text = c.fail();
        EXPECT_EQ(1u, c.texts.count(text)) << c.name << ": " << text;
    }
}

TEST(MySocketThrow, MessagesStayUntilTheRingWraps) {
    std::stringstream first;
    first << "first";
    const char* kept = throw_func(first);
    for (int i = 0; i < 200; ++i) {
        std::stringstream other;
        other << "other " << i;
        throw_func(other);
    }
    EXPECT_STREQ("first", kept);
}
