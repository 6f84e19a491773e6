// The network port against a plain TCP endpoint. The test thread plays the scan
// service's own thread, so an open makes one attempt answered from this process's
// registry, where each test lists its endpoints as a hub would.
#include "serial_ab/serial_net_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial_ab/serial_ab.h"
#include "serial_ab/serial_net.h"
#include "serial_ab/serial_net_port_seam.h"
#include "support/log_capture.h"
#include "support/sim/sim_link.h"
#include "support/tz9_wait.h"
#include "tz9_scan_owner_flag.h"

namespace {

using std::chrono::milliseconds;

const std::string kSource = "module_lib/serial_ab/serial_net";

// The box end of one TCP endpoint: accepts the library's link and records what arrives.
class Peer {
public:
    // The members are built in declaration order, so link_ and the false stop_ both exist before
    // thread_ starts run(), which reads them at once.
    Peer() : link_(tz9test::make_tcp_link()), thread_([this] { run(); }) {}
    // Setting stop_ lets run() leave its loop after its current read, which waits at most 20 ms.
    // Joining is required because destroying a joinable std::thread calls std::terminate.
    ~Peer() {
        stop_ = true;
        thread_.join();
    }
    // This is the TCP port the simulated link listens on. endpoint() builds the registry
    // description from it.
    uint16_t port() const { return link_->port(); }
    // The text has the form a hub listing gives as a port description: the netPort_ prefix, then
    // the address and port joined by a colon.
    std::string endpoint() const { return "netPort_127.0.0.1:" + std::to_string(port()); }
    void send(const std::string& bytes) {
        // ASSERT_TRUE inside a void helper only returns from send(). It records the failure, but
        // the calling test goes on.
        ASSERT_TRUE(wait([this] { return link_->has_peer(); })) << "no link arrived";
        link_->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // As a pulled cable: once the library's link has been accepted.
    void drop() {
        ASSERT_TRUE(wait([this] { return link_->has_peer(); })) << "no link arrived";
        link_->drop_peer();
    }
    // received_ collects every byte read so far. A text split across several reads is still found,
    // anywhere in the stream.
    bool wait_received(const std::string& text) {
        return wait([&] {
            // The lock pairs with the append in run(), which happens on the peer thread.
            std::lock_guard<std::mutex> hold(mutex_);
            return received_.find(text) != std::string::npos;
        });
    }
    bool wait_no_peer() {
        return wait([this] { return !link_->has_peer(); });
    }
    // This passes through whatever tz9test::wait_until reports about done becoming true.
    static bool wait(const std::function<bool()>& done) { return tz9test::wait_until(done); }

private:
    // Each read waits up to 20 ms. Results of zero or below are ignored, so the loop only appends
    // data and checks stop_.
    void run() {
        uint8_t buffer[512];
        while (!stop_) {
            int n = link_->read(buffer, sizeof buffer, 20);
            if (n > 0) {
                std::lock_guard<std::mutex> hold(mutex_);
                // A read of n bytes may hold NULs. Appending by count keeps them, which the binary
                // test depends on.
                received_.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
            }
        }
    }

    std::unique_ptr<tz9test::SimLink> link_;
    std::mutex mutex_;
    std::string received_;
    // This is atomic because the test thread writes it in the destructor while run() reads it.
    std::atomic<bool> stop_{false};
    // This is declared last so it starts only after every member it uses is constructed.
    std::thread thread_;
};

// Lists one port under a hub link of its own, as the discovery thread does.
void list_port(MySocket::T_Socket hub_link, const std::string& port, const std::string& description, int slot = 3) {
    // The entry is listed with conn_status 1. Without a conn value the registry keeps an entry but
    // does not report it as discovered.
    NetPort entry;
    entry.port_info.port = port;
    entry.port_info.description = description;
    // Suffixing the port name keeps each entry's hardware id distinct.
    entry.port_info.hardware_id = "USB\\VID_303A&PID_4001\\" + port;
    entry.port_info.slot_id = slot;
    entry.conn_status = 1;
    // This replaces whatever hub_link listed before with this one entry.
    update_port_fd(hub_link, {entry});
}

// This records each retry pause the library asks for. Returning 0 means no test ever sleeps, and
// an empty vector shows no retry happened.
std::vector<uint32_t> pauses;
uint32_t record_pause(uint32_t ms) {
    pauses.push_back(ms);
    return 0;
}

class SerialNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The owner flag comes first and the recorder is installed after it. TearDown undoes both
        // in reverse order, so later tests start without them.
        tz9_scan_service_owner_thread_set(true);
        pauses.clear();
        serial_net_set_retry_pause(record_pause);
    }
    void TearDown() override {
        serial_net_set_retry_pause(nullptr);
        tz9_scan_service_owner_thread_set(false);
    }
    // A port name and a hub link of this test's own.
    std::string open_listed(const Peer& peer, const std::string& id) {
        const std::string port = "netPort_" + id;
        // Each call takes a fresh link number, so listing one port never replaces another port's
        // list.
        list_port(next_link++, port, peer.endpoint());
        return port;
    }
    static MySocket::T_Socket next_link;
};
// This is static and never reset. Link numbers keep rising across all tests in the process, so no
// two tests share a hub link.
MySocket::T_Socket SerialNetTest::next_link = 9000;

// Repeats op until it throws the IOException of line with a description that starts
// with text (a closed peer shows on the next transfer or a later one).
bool fails_with_io(const std::function<void()>& op, const std::string& text, int line) {
    // Any exception other than serial::IOException escapes the wait and fails the test.
    return Peer::wait([&] {
        try {
            op();
            // No throw yet, so the wait calls op again.
            return false;
        } catch (const serial::IOException& e) {
            const std::string what = e.what();
            // The description must start the message, after the "IO Exception: " prefix.
            EXPECT_EQ(what.find("IO Exception: " + text), 0u) << what;
            EXPECT_NE(what.find(", line " + std::to_string(line) + "."), std::string::npos) << what;
            return true;
        }
    });
}

// This returns the last result seen. If the wait gives up, that is still SerialNet::kTimedOut.
int32_t recv_until_data(SerialNet& net, uint8_t* buffer, int32_t len) {
    int32_t r = SerialNet::kTimedOut;
    Peer::wait([&] {
        r = net.recv_raw(buffer, len);
        return r != SerialNet::kTimedOut;
    });
    return r;
}

}  // namespace

TEST_F(SerialNetTest, OpensTheListedEndpointAndCarriesBytesUnchanged) {
    tz9test::LogCapture log;
    Peer peer;
    const std::string port = open_listed(peer, "carry");
    SerialNet net(port);
    EXPECT_TRUE(net.isOpen());
    // Opening on the owner thread succeeded on its first attempt, so no retry pause was requested.
    EXPECT_TRUE(pauses.empty());

    // The length of 17 keeps the embedded NUL and the bytes after it, to check the port does not
    // stop at a NUL.
    const std::string binary("AT+stop_acq\r\n\0\xff\x5a\xa5", 17);
    EXPECT_EQ(net.write(binary), binary.size());
    EXPECT_TRUE(peer.wait_received(binary));

    peer.send("AT OK\r\nbox_info:{}\r\n");
    std::string got;
    // A read may return only part of the reply. The loop accumulates until all 20 bytes have
    // arrived: 7 for "AT OK\r\n" plus 13 for "box_info:{}\r\n".
    Peer::wait([&] {
        got += net.read(64);
        return got.size() >= 20;
    });
    EXPECT_EQ(got, "AT OK\r\nbox_info:{}\r\n");

    // The hub is empty because list_port sets no hub name. slot=3 is list_port's default.
    EXPECT_TRUE(log.contains("_open: network open: port=" + port + " endpoint=127.0.0.1:" +
                             std::to_string(peer.port()) + " hub= slot=3 attempt=1/1"));
}

// The registry keeps only what hubs list now, and the entry of a port held open.
TEST_F(SerialNetTest, AnOpenPortKeepsItsEntryAfterItsHubDropsItUntilThePortGoes) {
    Peer peer;
    const MySocket::T_Socket link = next_link++;
    const std::string port = "netPort_held";
    list_port(link, port, peer.endpoint());
    // This size already includes the entry just listed.
    const size_t listed = net_port_registry_size();
    {
        SerialNet net(port);
        update_port_fd(link, {});  // the hub no longer lists it
        // The open port holds the entry, so emptying its hub's list removes nothing.
        EXPECT_EQ(net_port_registry_size(), listed);
        PortInfoAb info;
        EXPECT_FALSE(get_discovered_net_port(port, info));
        EXPECT_TRUE(net.isOpen());
    }
    // Destroying the port releases the entry, and with no hub listing it, it goes.
    EXPECT_EQ(net_port_registry_size(), listed - 1);
}

TEST_F(SerialNetTest, LeadingZerosInThePortTextAreReadAsTheRegistryReadsThem) {
    Peer peer;
    const std::string description = "netPort_127.0.0.1:000" + std::to_string(peer.port());
    PortInfoAb recorded;
    recorded.port = "netPort_zeros-recorded";
    recorded.description = description;
    // The registry must accept the zero-padded description. The open below must then reach the
    // same TCP port, with leading zeros ignored.
    ASSERT_TRUE(register_net_port(recorded));
    list_port(next_link++, "netPort_zeros", description);
    SerialNet net("netPort_zeros");
    EXPECT_TRUE(net.isOpen());
    EXPECT_EQ(net.write("x"), 1u);
    EXPECT_TRUE(peer.wait_received("x"));
}

TEST_F(SerialNetTest, PortObjectPicksTheNetworkPortByNameInAnyCase) {
    Peer peer;
    const std::string port = open_listed(peer, "case");
    // A second name that differs only in the case of its prefix gets its own listing.
    list_port(next_link++, "NETPORT_case", peer.endpoint());
    for (const std::string& name : {port, std::string("NETPORT_case")}) {
        SerialAb ab(name);
        EXPECT_TRUE(ab.isOpen()) << name;
        EXPECT_EQ(ab.write_raw(reinterpret_cast<const uint8_t*>("x"), 1), 1);
        ab.close();
        // close() must release the TCP link. The peer sees it gone before the next name connects.
        EXPECT_FALSE(ab.isOpen());
        EXPECT_TRUE(peer.wait_no_peer());
    }
}

TEST_F(SerialNetTest, OpenFailuresCarryTheirTextsAndAreNotRetriedOnTheServiceThread) {
    Peer live;
    // A port where nothing listens: bind a link, note its port, close it.
    uint16_t dead_port;
    {
        // The link is bound, its port number kept, and the link destroyed, so the port has no
        // listener.
        auto gone = tz9test::make_tcp_link();
        dead_port = gone->port();
    }
    struct Case {
        std::string description;  // empty: the registry has no entry
        int line;
        std::string text;
    };
    const std::string live_port = std::to_string(live.port());
    // Cases that fail while reading the description never connect. Only the two cases with a
    // parsed endpoint reach a TCP connect.
    const std::vector<Case> cases = {
        {"", 626, "Unable to synchronize network port with discovery service; retry after discovery"},
        {"netport_127.0.0.1:" + live_port, 632, "Invalid synchronized network endpoint"},
        {"127.0.0.1:" + live_port, 632, "Invalid synchronized network endpoint"},
        {"netPort_127.0.0.1", 632, "Invalid synchronized network endpoint"},
        {"netPort_127.0.0.1:0", 638, "Invalid synchronized network port number"},
        {"netPort_127.0.0.1:65536", 638, "Invalid synchronized network port number"},
        {"netPort_127.0.0.1:99999999999", 638, "Invalid synchronized network port number"},
        {"netPort_127.0.0.1:" + live_port + " ", 638, "Invalid synchronized network port number"},
        {"netPort_127.0.0.1:+1", 638, "Invalid synchronized network port number"},
        {"netPort_127.0.0.1:", 638, "Invalid synchronized network port number"},
        {"netPort_127.0.0.1:" + std::to_string(dead_port), 670,
         "TCP connect failed: port=netPort_fail, endpoint=127.0.0.1:" + std::to_string(dead_port) + ", socket_error="},
        // The address is empty: the connect goes to address 0 and finds nothing.
        {"netPort_:" + std::to_string(dead_port), 670,
         "TCP connect failed: port=netPort_fail, endpoint=:" + std::to_string(dead_port) + ", socket_error="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const MySocket::T_Socket link = next_link++;
        // Emptying the previous link leaves only the current case's entry under netPort_fail.
        update_port_fd(link - 1, {});  // forget the previous case's entry
        // An empty description lists nothing, so the lookup finds no entry.
        if (!c.description.empty()) list_port(link, "netPort_fail", c.description);
        tz9test::LogCapture log;
        try {
            SerialNet net("netPort_fail");
            ADD_FAILURE() << "opened";
        } catch (const serial::IOException& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find("IO Exception: " + c.text), 0u) << what;
            EXPECT_NE(what.find(", file " + kSource + ", line " + std::to_string(c.line) + "."), std::string::npos)
                << what;
            // The same message is also logged, after the "SerialNet: 436 " prefix.
            EXPECT_TRUE(log.contains("SerialNet: 436 " + what));
        }
        EXPECT_TRUE(pauses.empty());
        // The open is logged only when a connect was tried, so exactly once in the connect-failure
        // cases.
        EXPECT_EQ(log.count("network open: "), c.line == 670 ? 1 : 0);
    }
}

TEST_F(SerialNetTest, EmptyNameAndSecondOpenAreRefused) {
    try {
        // An empty name throws std::invalid_argument, not a serial exception.
        SerialNet net("");
        ADD_FAILURE() << "opened";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), kSource + ":601:Empty port is invalid.");
    }
    Peer peer;
    SerialNet net(open_listed(peer, "twice"));
    try {
        net.open();
        ADD_FAILURE() << "opened twice";
    } catch (const serial::SerialException& e) {
        EXPECT_EQ(std::string(e.what()), "SerialException " + kSource + ":607:Serial port already open. failed.");
    }
    // A refused second open leaves the first link in place.
    EXPECT_TRUE(net.isOpen());
}

TEST_F(SerialNetTest, RawReceiveTimesOutThenCountsThenSeesThePeerClose) {
    Peer peer;
    SerialNet net(open_listed(peer, "raw"));
    // An all-zero timeout makes recv_raw return at once when nothing is waiting.
    serial::Timeout none(0, 0, 0, 0, 0);
    net.setTimeout(none);
    uint8_t buffer[64];
    EXPECT_EQ(net.recv_raw(buffer, sizeof buffer), -10060);

    peer.send("abc");
    EXPECT_EQ(recv_until_data(net, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");

    peer.drop();
    // A count of 0 means the peer closed, and the port then marks itself not open.
    EXPECT_EQ(recv_until_data(net, buffer, sizeof buffer), 0);
    EXPECT_FALSE(net.isOpen());
    EXPECT_EQ(net.recv_raw(buffer, sizeof buffer), 0);
    // Without a link, write_raw returns a negative code instead of throwing.
    EXPECT_EQ(net.write_raw(buffer, 3), -10057);
    try {
        net.read(buffer, sizeof buffer);
        ADD_FAILURE() << "read without a link";
    } catch (const serial::PortNotOpenedException& e) {
        EXPECT_EQ(std::string(e.what()), "PortNotOpenedException " + kSource + ":521:read failed.");
    }
    try {
        net.write("AT\r\n");
        ADD_FAILURE() << "write without a link";
    } catch (const serial::PortNotOpenedException& e) {
        EXPECT_EQ(std::string(e.what()), "PortNotOpenedException " + kSource + ":483:write failed.");
    }
    net.close();  // open succeeded and close has not run: still allowed once
    try {
        net.close();
        ADD_FAILURE() << "closed twice";
    } catch (const serial::SerialException& e) {
        EXPECT_EQ(std::string(e.what()), "SerialException Serial port already close. failed.");
    }
    // The entry is still listed under this test's hub link, so the reopen finds the endpoint
    // again.
    net.open();  // a reopen asks for the endpoint again
    EXPECT_TRUE(net.isOpen());
}

TEST_F(SerialNetTest, RawReceiveWithoutLimitWaitsForData) {
    Peer peer;
    // The all-ones second field is the read timeout that this test treats as no limit.
    serial::Timeout forever(0, 0xFFFFFFFFu, 0, 0, 0);
    SerialNet net(open_listed(peer, "forever"), forever);
    // -1 marks "not returned yet"; recv_raw gives 1 for the single byte it will receive.
    std::atomic<int32_t> got{-1};
    std::thread reader([&] {
        uint8_t buffer[8];
        got = net.recv_raw(buffer, sizeof buffer);
    });
    std::this_thread::sleep_for(milliseconds(200));  // longer than the default 50 ms wait
    // After 200 ms the reader must still be blocked.
    EXPECT_EQ(got.load(), -1);
    peer.send("z");
    reader.join();
    EXPECT_EQ(got.load(), 1);
}

TEST_F(SerialNetTest, ReadThatFindsThePeerClosedDropsTheLinkAndThrows) {
    Peer peer;
    SerialNet net(open_listed(peer, "readclose"));
    uint8_t buffer[16];
    EXPECT_EQ(net.read(buffer, sizeof buffer), 0u);  // nothing within 50 ms
    peer.drop();
    // The close may show only on a later read, so the read is repeated until it throws.
    EXPECT_TRUE(fails_with_io([&] { net.read(buffer, sizeof buffer); }, "Error while reading from the serial port: ", 531));
    EXPECT_FALSE(net.isOpen());
    EXPECT_TRUE(peer.wait_no_peer());
}

TEST_F(SerialNetTest, WriteToAClosedPeerDropsTheLinkAndThrows) {
    Peer peer;
    SerialNet net(open_listed(peer, "writeclose"));
    EXPECT_EQ(net.write(""), 0u);  // nothing to send costs nothing
    EXPECT_TRUE(net.isOpen());
    peer.drop();
    // The first writes after the drop may still succeed, so the write is repeated.
    EXPECT_TRUE(fails_with_io([&] { net.write("AT+box_info?\r\n"); }, "Error while writing to the serial port: ", 492));
    EXPECT_FALSE(net.isOpen());
}

// A writer racing with the reader that finds the peer closed and with close():
// every transfer ends with a count or a code, none touches a freed socket.
TEST_F(SerialNetTest, TransfersRacingWithACloseStayOnALiveSocket) {
    // Even rounds close from the peer and odd rounds from close(), each raced against both
    // threads.
    for (int round = 0; round < 20; ++round) {
        Peer peer;
        SerialNet net(open_listed(peer, "race"));
        // A short read timeout keeps the reader looping, so it is mid-call when the close lands.
        serial::Timeout short_wait(0, 1, 0, 0, 0);
        net.setTimeout(short_wait);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            uint8_t buffer[64];
            while (!stop) {
                int32_t r = net.recv_raw(buffer, sizeof buffer);
                // Allowed results are a byte count, -10060, or any other code below -10000.
                EXPECT_TRUE(r >= 0 || r == -10060 || r < -10000) << r;
            }
        });
        std::thread writer([&] {
            const uint8_t bytes[4] = {1, 2, 3, 4};
            while (!stop) net.write_raw(bytes, sizeof bytes);
        });
        peer.send("data");
        if (round % 2 == 0) peer.drop();
        else net.close();
        // Both threads keep running until the port reports closed, so the close overlaps live
        // transfers.
        EXPECT_TRUE(Peer::wait([&] { return !net.isOpen(); }));
        // Both threads capture net by reference, so they are stopped and joined before net goes
        // out of scope.
        stop = true;
        reader.join();
        writer.join();
    }
}
