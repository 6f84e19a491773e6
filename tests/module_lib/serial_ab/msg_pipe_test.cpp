// The data tap: head, datagram framing, registration and its 10 s lapse, all received
// by real UDP sockets on the loopback interface.
#include "serial_ab/msg_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.h"
#include "support/scoped_fake_monotonic.h"
#include "tap_receiver.h"

using tz9test::TapReceiver;

namespace {

// The fixture runs a fake monotonic clock so tests can step time across the 10 s registration
// lapse. register_at points the process-wide GMsgPIPE instance at a receiver's loopback port.
class MsgPipeTest : public ::testing::Test {
protected:
    void advance_ms(int64_t ms) { clock.advance_ms(ms); }
    static bool register_at(const TapReceiver& receiver) {
        return GMsgPIPE::get_ins()->set_notify_en("127.0.0.1", receiver.port);
    }

    // A fresh clock for each test, so every test starts from the same value.
    tz9test::ScopedFakeMonotonic clock{5000000000LL};
};

// Builds the mac/id/name identity that set_infomation files under a key in the head.
DevicesInfo identity(const char* mac, const char* id, const char* name) {
    DevicesInfo info;
    info.mac = mac;
    info.id = id;
    info.name = name;
    return info;
}

}  // namespace

// Keys come out sorted ("box" before "head") whatever the order they were set in, tab-indented,
// and are followed by a NUL and then the raw message.
TEST_F(MsgPipeTest, HeadListsIdentitiesInKeyOrderAsFormattedJson) {
    TapReceiver receiver;
    ASSERT_TRUE(register_at(receiver));
    MsgPIPE pipe;
    pipe.set_infomation("head", identity("11:22:33:44:55:66", "7", "rec"));
    pipe.set_infomation("box", identity("AABBCCDDEEFF", "3", "Tz9"));
    ASSERT_TRUE(pipe.notify(std::string("\x01\x00\x02", 3)));
    const std::string head =
        "{\n"
        "\t\"box\":\t{\n"
        "\t\t\"mac\":\t\"AABBCCDDEEFF\",\n"
        "\t\t\"id\":\t\"3\",\n"
        "\t\t\"name\":\t\"Tz9\"\n"
        "\t},\n"
        "\t\"head\":\t{\n"
        "\t\t\"mac\":\t\"11:22:33:44:55:66\",\n"
        "\t\t\"id\":\t\"7\",\n"
        "\t\t\"name\":\t\"rec\"\n"
        "\t}\n"
        "}";
    // The expected datagram is the head text, the NUL separator, then three message bytes, one of
    // which is itself NUL.
    EXPECT_EQ(head + std::string("\0\x01\x00\x02", 4), receiver.next());
}

TEST_F(MsgPipeTest, NewIdentityUnderAKeyReplacesTheOld) {
    TapReceiver receiver;
    ASSERT_TRUE(register_at(receiver));
    MsgPIPE pipe;
    // Setting the same key twice keeps only the second identity.
    pipe.set_infomation("box", identity("A", "1", "x"));
    pipe.set_infomation("box", identity("B", "2", "y"));
    ASSERT_TRUE(pipe.notify(""));
    std::string got = receiver.next();
    EXPECT_EQ(std::string::npos, got.find("\"A\""));
    EXPECT_NE(std::string::npos, got.find("\"mac\":\t\"B\""));
}

// One framing example: the head that is set, the message that is sent, and the exact datagram
// expected.
struct FramingCase {
    std::string head;
    std::string msg;
    std::string datagram;
};

// Prints sizes only, since the fields hold NUL and raw bytes that would make an unreadable gtest
// case name.
void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << "head " << c.head.size() << " bytes, message " << c.msg.size() << " bytes";
}

class MsgPipeFraming : public MsgPipeTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(MsgPipeFraming, DatagramIsHeadNulThenMessage) {
    TapReceiver receiver;
    ASSERT_TRUE(register_at(receiver));
    MsgPIPE pipe;
    pipe.set_head(GetParam().head);
    ASSERT_TRUE(pipe.notify(GetParam().msg));
    EXPECT_EQ(GetParam().datagram, receiver.next());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsgPipeFraming,
    ::testing::Values(FramingCase{"XY", "abc", std::string("XY\0abc", 6)},
                      // An empty message sends the head and its NUL only.
                      FramingCase{"XY", "", std::string("XY\0", 3)},
                      // Message bytes go out unchanged, NUL bytes included.
                      FramingCase{"H", std::string("\0\0\xff", 3), std::string("H\0\0\0\xff", 5)},
                      FramingCase{"", "m", std::string("\0m", 2)}));

TEST_F(MsgPipeTest, LapseIsNoticedOnlyByTheNextSend) {
    TapReceiver receiver;
    ASSERT_TRUE(register_at(receiver));
    MsgPIPE pipe;
    pipe.set_head("H");

    advance_ms(10000);  // exactly the limit: still registered
    EXPECT_TRUE(pipe.notify("edge"));
    EXPECT_EQ(std::string("H\0edge", 6), receiver.next());

    // One millisecond past 10000 the registration has lapsed. get_notify_en keeps reporting it
    // until a notify checks the time and drops the destination.
    advance_ms(1);
    EXPECT_TRUE(pipe.get_notify_en()) << "only a send notices the lapse";
    EXPECT_FALSE(pipe.notify("late"));
    EXPECT_FALSE(pipe.get_notify_en());
    EXPECT_FALSE(pipe.notify("later"));

    // A registration for the same address afterwards makes a new sender; the late
    // messages never went out.
    ASSERT_TRUE(register_at(receiver));
    // The head set before the lapse is still sent, so the pipe keeps its head across the
    // re-registration.
    EXPECT_TRUE(pipe.notify("again"));
    EXPECT_EQ(std::string("H\0again", 7), receiver.next());
}

TEST_F(MsgPipeTest, RepeatedRegistrationKeepsTheDestination) {
    TapReceiver receiver;
    MsgPIPE pipe;
    // Registering again every 5000 ms renews the lapse. The 13 rounds cover 65 s, well past 10 s,
    // yet no gap between a registration and a send exceeds the limit.
    for (int second = 0; second <= 60; second += 5) {
        ASSERT_TRUE(register_at(receiver));
        advance_ms(5000);
        ASSERT_TRUE(pipe.notify(std::to_string(second))) << second;
        EXPECT_EQ(std::to_string(second), receiver.next());
    }
}

// Each registration replaces the destination at once, and sends alternate between the first and
// second receiver.
TEST_F(MsgPipeTest, LastRegistrationWins) {
    TapReceiver first, second;
    MsgPIPE pipe;
    ASSERT_TRUE(register_at(first));
    ASSERT_TRUE(pipe.notify("1"));
    ASSERT_TRUE(register_at(second));
    ASSERT_TRUE(pipe.notify("2"));
    ASSERT_TRUE(register_at(first));
    ASSERT_TRUE(pipe.notify("3"));

    // Order per receiver: first gets "1" then "3", second gets only "2".
    EXPECT_EQ("1", first.next());
    EXPECT_EQ("3", first.next());
    EXPECT_EQ("2", second.next());
}

TEST_F(MsgPipeTest, RegistrationWithoutAnAddressLeavesNoDestination) {
    tz9test::LogCapture log;
    TapReceiver receiver;
    MsgPIPE pipe;
    ASSERT_TRUE(register_at(receiver));
    // A failed address parse clears the earlier registration instead of keeping it, so the next
    // send is dropped.
    EXPECT_FALSE(GMsgPIPE::get_ins()->set_notify_en("not-an-ip", receiver.port));
    EXPECT_FALSE(pipe.get_notify_en());
    EXPECT_FALSE(pipe.notify("lost"));
    EXPECT_FALSE(GMsgPIPE::get_ins()->set_notify_en("", receiver.port));
    EXPECT_FALSE(pipe.get_notify_en());
    // This log line comes from the address conversion's assertion on the invalid input.
    EXPECT_TRUE(log.contains("ip_to_socket_in: file:module_lib/my_socket/my_socket:61 assert_str(error == 0, \"\")"));

    ASSERT_TRUE(register_at(receiver));
    EXPECT_TRUE(pipe.notify("found"));
    EXPECT_EQ("found", receiver.next());
}

TEST_F(MsgPipeTest, SendersOnSeveralThreadsEachGetWholeDatagrams) {
    TapReceiver receiver;
    ASSERT_TRUE(register_at(receiver));
    std::atomic<int> sent{0};
    // Each thread has its own MsgPIPE with a one-byte head, but all threads share the global
    // destination that the main loop re-registers 50 times meanwhile.
    auto sender = [&](char tag) {
        MsgPIPE pipe;
        pipe.set_head(std::string(1, tag));
        for (int i = 0; i < 50; ++i) {
            if (pipe.get_notify_en() && pipe.notify(std::string(100, tag))) ++sent;
        }
    };
    std::thread a(sender, 'a'), b(sender, 'b');
    for (int i = 0; i < 50; ++i) register_at(receiver);
    a.join();
    b.join();
    // All 100 sends succeed, because the destination is always this receiver and the fake clock
    // never reaches the lapse.
    EXPECT_EQ(100, sent.load());
    // Loopback may drop datagrams under load, but every one that arrives is whole.
    for (std::string got = receiver.next(1000); got != "<none>"; got = receiver.next(1000)) {
        // 102 bytes: the one tag byte of the head, the NUL, then 100 tag bytes. A datagram mixing
        // the two threads would fail the equality.
        ASSERT_EQ(102u, got.size());
        EXPECT_EQ(std::string(1, got[0]) + '\0' + std::string(100, got[0]), got);
    }
}
