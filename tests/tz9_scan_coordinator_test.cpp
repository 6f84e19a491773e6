// The scan service across real processes: election and take-over, lifecycle,
// per-thread status, and the framed request/response protocol.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Tz9SDK.h"
#include "serial_ab/serial_ab.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/tz9_child_process.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_scan_suffix.h"
#include "tz9_scan_coordinator.h"
#include "tz9_scan_os.h"
#include "tz9_scan_wire.h"

namespace {

using tz9test::ChildProcess;
using tz9test::FakeOwner;
using tz9test::RawClient;

// The reply for any refused request: status 1 and no device list. Every refused case in the tables
// below expects exactly this text.
const char kFailure[] = "{\"version\":1,\"status\":1}";
// The reply to a served GET_DEVICES when no device is known. The private service used here serves
// these requests with an empty list.
const char kEmptyDevices[] = "{\"version\":1,\"status\":0,\"devices\":[]}";

using tz9test::eventually;

// Uses a fresh connection for each request, so a request that makes the server drop the connection
// cannot spoil the next one. It uses EXPECT rather than ASSERT because gtest's ASSERT macros only
// work in functions returning void.
std::string exchange_once(const std::string& request) {
    RawClient client;
    EXPECT_TRUE(client.connected());
    return client.exchange(request);
}

// True only for a non-null list whose first entry is byte-for-byte zero, which is what these tests
// take as an enumeration with no devices. The memset also zeroes the padding, so the memcmp does
// not compare indeterminate bytes.
bool first_entry_is_zero(const Tz9Device* devices) {
    Tz9Device zero;
    std::memset(&zero, 0, sizeof(zero));
    return devices != nullptr && std::memcmp(devices, &zero, sizeof(zero)) == 0;
}

// ---- child-process roles (run only as children)

// Starts this child's service, reports when it owns it and waits for the parent.
void own_and_wait() {
    tz9test::use_private_scan_service();
    // Reports "owner" only once the coordinator says this process is serving. The parent can then
    // start its own coordinator knowing that the child already holds the election.
    bool owner = tz9_sdk_scan_service_start() == 0 && eventually([] { return tz9_scan_coordinator_serving(); });
    tz9test::child_say(owner ? "owner" : "failed");
    tz9test::child_wait_for_parent();
}

// The DISABLED_ prefix keeps gtest from running these roles in a normal run. The parent starts
// each one by name in a child process.
TEST(ScanChild, DISABLED_Owner) {
    own_and_wait();
    tz9_sdk_scan_service_stop();
    // The parent waits for this line before expecting to take over, so the stop must be complete
    // when it is said.
    tz9test::child_say("stopped");
}

TEST(ScanChild, DISABLED_OwnerDies) {
    own_and_wait();
    tz9test::child_exit_now(0);  // ends without giving the election up
}

TEST(ScanChild, DISABLED_Candidate) {
    tz9test::use_private_scan_service();
    // The result of the start is ignored. If this child is never elected it says nothing, and the
    // parent's wait_for("owner") fails.
    tz9_sdk_scan_service_start();
    if (eventually([] { return tz9_scan_coordinator_serving(); })) tz9test::child_say("owner");
    tz9test::child_wait_for_parent();
    tz9_sdk_scan_service_stop();
}

TEST(ScanChild, DISABLED_Enumerate) {
    tz9test::use_private_scan_service();
    // Waits for the release before asking, so the parent can make two children's requests reach
    // the owner at about the same time.
    tz9test::child_wait_for_parent();
    const Tz9Device* devices = tz9_sdk_enum_device();
    tz9test::child_say(devices != nullptr && tz9_sdk_scan_service_status() == 0 ? "served" : "failed");
    tz9_sdk_scan_service_stop();
}

TEST(ScanChild, DISABLED_SilentOwner) {
    FakeOwner owner;
    // The child holds the election through FakeOwner but never answers a request, until the parent
    // releases it and it exits.
    tz9test::child_say(owner.ready() ? "owner" : "failed");
    tz9test::child_wait_for_parent();
}

TEST(ScanChild, DISABLED_SlowOwner) {
    FakeOwner owner;
    tz9test::child_say(owner.ready() ? "owner" : "failed");
    std::string request;
    // If no request arrives, the child returns without saying "request", and the parent's wait_for
    // fails instead of hanging on a reply that never comes.
    if (!owner.next_request(request)) return;
    tz9test::child_say("request");
    // The reply is held back until the parent releases the child. This keeps one client request
    // running for as long as the test needs.
    tz9test::child_wait_for_parent();
    owner.reply(kEmptyDevices);
}

// ---- tests

class ScanService : public ::testing::Test {
protected:
    void SetUp() override { tz9test::use_private_scan_service(); }
    void TearDown() override {
        tz9_sdk_scan_service_stop();
        // Clears the expected user, so that a test which sets it does not make the client refuse
        // the service in later tests.
        tz9_scan_set_expected_user("");
    }

    // Starts the service here and waits until this process owns it.
    void own_service() {
        // A fatal failure here returns only from own_service, not from the calling test. This is
        // how gtest handles ASSERT in a helper.
        ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
        ASSERT_TRUE(eventually([] { return tz9_scan_coordinator_serving(); }));
    }
};

TEST_F(ScanService, OneProcessOwnsTheOtherIsServedAndTakesOverWhenTheOwnerStops) {
    ChildProcess child("ScanChild.DISABLED_Owner");
    ASSERT_TRUE(child.wait_for("owner"));
    // Start succeeds even though the child holds the election. This process becomes a client of
    // the child's service.
    EXPECT_EQ(tz9_sdk_scan_service_start(), 0);
    const Tz9Device* devices = tz9_sdk_enum_device();
    EXPECT_TRUE(first_entry_is_zero(devices));
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    EXPECT_FALSE(tz9_scan_coordinator_serving());  // served by the child

    child.release();
    EXPECT_TRUE(child.wait_for("stopped"));
    // Once the child has stopped, this process's election thread wins, and the next enumeration is
    // served locally.
    EXPECT_TRUE(eventually([] { return tz9_scan_coordinator_serving(); }));
    EXPECT_TRUE(first_entry_is_zero(tz9_sdk_enum_device()));
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
}

TEST_F(ScanService, AnOwnerThatDiesIsReplaced) {
    ChildProcess child("ScanChild.DISABLED_OwnerDies");
    ASSERT_TRUE(child.wait_for("owner"));
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    // Gives this process's election thread time to try and lose against the living owner.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(tz9_scan_coordinator_serving());
    child.release();
    child.wait();
    EXPECT_TRUE(eventually([] { return tz9_scan_coordinator_serving(); }));
    EXPECT_TRUE(first_entry_is_zero(tz9_sdk_enum_device()));
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
}

TEST_F(ScanService, AKilledOwnerIsReplacedAtTheNextTryAndItsServiceWithIt) {
    ChildProcess child("ScanChild.DISABLED_Owner");
    ASSERT_TRUE(child.wait_for("owner"));
    // The claim counter is read before the start, so the wait below proves that this process has
    // made at least one claim try, and so is a candidate, before the owner is killed.
    unsigned long started = tz9_scan_os::claim_tries();
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    ASSERT_TRUE(eventually([&] { return tz9_scan_os::claim_tries() > started; }));  // a candidate now
    EXPECT_FALSE(tz9_scan_coordinator_serving());
    child.kill();
    child.wait();
    // Nothing of the owner is left: the try in progress or the next one takes over.
    unsigned long at_death = tz9_scan_os::claim_tries();
    ASSERT_TRUE(eventually([] { return tz9_scan_coordinator_serving(); }));
    // A killed owner must be replaced by the try already running or the one right after it, not
    // after several retries.
    EXPECT_LE(tz9_scan_os::claim_tries() - at_death, 1u);
    // What the killed owner left of its service does not stand in the way.
    EXPECT_TRUE(first_entry_is_zero(tz9_sdk_enum_device()));
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
}

TEST_F(ScanService, AServiceRunAsAnotherUserIsRefusedByTheClient) {
    // The client now expects a different user than the one running the server, so its check of the
    // server's user must fail even though this process is the server.
    tz9_scan_set_expected_user("another-user");
    own_service();  // the server itself is this process, run as this user
    testing::internal::CaptureStderr();
    const Tz9Device* devices = tz9_sdk_enum_device();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(first_entry_is_zero(devices));
    EXPECT_EQ(tz9_sdk_scan_service_status(), 1);
    EXPECT_NE(errors.find("TZ9 scan: Scan service run by another user\n"), std::string::npos) << errors;

    // After the stop and the reset, the same process is accepted again, so the refusal came only
    // from the user check.
    tz9_sdk_scan_service_stop();
    tz9_scan_set_expected_user("");
    EXPECT_TRUE(first_entry_is_zero(tz9_sdk_enum_device()));
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
}

TEST_F(ScanService, StartTwiceRunsOneElectionThreadThatStopEnds) {
    EXPECT_EQ(tz9_sdk_scan_service_start(), 0);
    // A second start also returns 0, and the test expects only one election thread.
    EXPECT_EQ(tz9_sdk_scan_service_start(), 0);
    EXPECT_TRUE(tz9_scan_coordinator_enabled());
    ASSERT_TRUE(eventually([] { return tz9_scan_coordinator_serving(); }));
    tz9_sdk_scan_service_stop();
    EXPECT_FALSE(tz9_scan_coordinator_enabled());
    EXPECT_FALSE(tz9_scan_coordinator_serving());
    // Nothing of this process competes any more: a child is elected.
    ChildProcess child("ScanChild.DISABLED_Candidate");
    // The child can win only because the stop left nothing of this process in the election.
    EXPECT_TRUE(child.wait_for("owner"));
    // And a later enumeration starts this process's coordinator again, served by the child.
    EXPECT_TRUE(first_entry_is_zero(tz9_sdk_enum_device()));
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    EXPECT_TRUE(tz9_scan_coordinator_enabled());
}

TEST_F(ScanService, StatusIsKeptPerThread) {
    ChildProcess child("ScanChild.DISABLED_SilentOwner");  // holds the election, never serves
    ASSERT_TRUE(child.wait_for("owner"));
    int fresh_thread = -1;
    // A thread that has made no request reads status 0.
    std::thread([&] { fresh_thread = tz9_sdk_scan_service_status(); }).join();
    EXPECT_EQ(fresh_thread, 0);

    tz9test::FakeClock clock;
    std::atomic<bool> done{false};
    // Moves the fake clock by 1000 ms every 20 ms of real time while the request runs against the
    // silent owner, so any wait measured on that clock passes quickly.
    std::thread advance([&] {
        while (!done) {
            clock.advance_ms(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    testing::internal::CaptureStderr();
    const Tz9Device* devices = nullptr;
    int status = -1;
    // The failing request runs on its own thread, so its status 1 belongs to that thread. The
    // check at the end shows the main thread still reads 0.
    std::thread([&] {
        devices = tz9_sdk_enum_device();
        status = tz9_sdk_scan_service_status();
    }).join();
    std::string errors = testing::internal::GetCapturedStderr();
    done = true;
    advance.join();
    EXPECT_TRUE(first_entry_is_zero(devices));
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("TZ9 scan: Scan service unavailable\n"), std::string::npos) << errors;
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);  // this thread only started nothing
}

TEST_F(ScanService, StopWaitsForARunningRequest) {
    ChildProcess child("ScanChild.DISABLED_SlowOwner");
    ASSERT_TRUE(child.wait_for("owner"));
    std::atomic<bool> released{false}, stop_ended{false};
    bool stop_ended_after_release = false;
    int status = -1;
    std::thread request([&] {
        tz9_sdk_enum_device();
        status = tz9_sdk_scan_service_status();
    });
    ASSERT_TRUE(child.wait_for("request"));
    std::thread stopper([&] {
        tz9_sdk_scan_service_stop();
        stop_ended_after_release = released;
        stop_ended = true;
    });
    // Without the 200 ms sleep, a stop that did not wait could still look correct.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stop_ended.load());
    // Once the owner answers, the request and the stop end in either order: the
    // request's status shows that the stop did not cut it short.
    released = true;
    child.release();
    request.join();
    stopper.join();
    EXPECT_TRUE(stop_ended_after_release);
    // Status 0 shows that the running request finished normally rather than being cut off by the
    // stop.
    EXPECT_EQ(status, 0);
}

// A network port's open asks the service for the port's endpoint, and waits its turn
// while another thread of the process has a request running. Once its owner stops it
// (the connection closes, the library unloads), it gives up at once.
TEST_F(ScanService, AStoppedNetworkOpenDoesNotWaitForAnotherThreadsRequest) {
    ChildProcess child("ScanChild.DISABLED_SlowOwner");
    ASSERT_TRUE(child.wait_for("owner"));
    std::atomic<bool> request_ended{false};
    // This request blocks on the slow owner and holds the process's turn, so the open below must
    // wait behind it.
    std::thread request([&] {
        tz9_sdk_enum_device();
        request_ended = true;
    });
    ASSERT_TRUE(child.wait_for("request"));
    SerialAb port;
    port.setPort("netPort_waiting");
    std::atomic<bool> open_ended{false};
    std::string what;
    std::thread opener([&] {
        try {
            port.open();
        } catch (const std::exception& e) {
            what = e.what();
        }
        open_ended = true;
    });
    // Time for the open to reach its wait; whether it has or not, it must end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Stopping the open has to end it while the other request is still waiting for the owner's
    // reply.
    port.stop_opening();
    EXPECT_TRUE(eventually([&] { return open_ended.load(); }));
    EXPECT_FALSE(request_ended.load());
    EXPECT_NE(what.find("Network port open stopped"), std::string::npos) << what;
    // Lets the owner reply so the request thread can finish and be joined.
    child.release();
    request.join();
    opener.join();
}

TEST_F(ScanService, TwoProcessesAskingAtOnceAreBothServed) {
    // This process serves, and both children are released before either is waited on, so their
    // requests overlap.
    own_service();
    ChildProcess first("ScanChild.DISABLED_Enumerate");
    ChildProcess second("ScanChild.DISABLED_Enumerate");
    first.release();
    second.release();
    EXPECT_TRUE(first.wait_for("served"));
    EXPECT_TRUE(second.wait_for("served"));
}

TEST_F(ScanService, RequestsAreCheckedFieldByField) {
    own_service();
    // In order, the cases check the following: a version of 1.0 and trailing whitespace are
    // accepted. A string version, version 2, a missing or object "known", a non-boolean "all", a
    // numeric "hub", a lower-case op, trailing text, a non-object, an unlisted GET_PORT and a
    // numeric port are refused.
    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {"{\"version\":1.0,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[]}", kEmptyDevices},
        {"{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":true,\"known\":[]}  \n", kEmptyDevices},
        {"{\"version\":\"1\",\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[]}", kFailure},
        {"{\"version\":2,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[]}", kFailure},
        {"{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false}", kFailure},
        {"{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":{}}", kFailure},
        {"{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":1,\"known\":[]}", kFailure},
        {"{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":0,\"all\":false,\"known\":[]}", kFailure},
        {"{\"version\":1,\"op\":\"get_devices\",\"hub\":\"\",\"all\":false,\"known\":[]}", kFailure},
        // a known item the registry refuses is skipped; the request is served
        {"{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[{\"mac\":\"0000a1b2c3d4e5f6\"}]}",
         kEmptyDevices},
        {"{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[]} x", kFailure},
        {"[1]", kFailure},
        {"{\"version\":1,\"op\":\"GET_PORT\",\"port\":\"netPort_none\",\"hub\":\"netPort_none\",\"all\":false,"
         "\"known\":[]}",
         kFailure},
        {"{\"version\":1,\"op\":\"GET_PORT\",\"port\":7,\"hub\":\"\",\"all\":false,\"known\":[]}", kFailure},
    };
    tz9test::LogCapture log;
    // Stderr is captured across all cases, so only the presence of each message is checked, not
    // which case wrote it.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) EXPECT_EQ(exchange_once(c.request), c.reply) << c.request;
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("TZ9 scan request: Bad request\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("TZ9 scan request: Invalid device list\n"), std::string::npos) << errors;
    // The one known item with invalid fields is skipped, and it is logged exactly once.
    EXPECT_EQ(log.count("import_snapshot: Invalid device fields; device item skipped"), 1);
    EXPECT_NE(errors.find("TZ9 scan request: Port not present in live discovery\n"), std::string::npos) << errors;
}

TEST_F(ScanService, LengthFieldsOutsideTheLimitsEndTheConnection) {
    own_service();
    // A zero length and two lengths that the test treats as over the limit. For each one, the
    // server must close the connection without reading a body or replying.
    const std::string lengths[] = {std::string("\0\0\0\0", 4), std::string("\x01\x00\x40\x00", 4),
                                   std::string("\xff\xff\xff\xff", 4)};
    for (const std::string& head : lengths) {
        RawClient client;
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send_bytes(head));
        std::string reply;
        EXPECT_FALSE(client.receive(reply));  // disconnected without a reply
    }
    // The longest accepted length is read in full (and then refused as JSON).
    RawClient client;
    ASSERT_TRUE(client.connected());
    // Exactly max_message bytes, which start with "[]x". The parse can only fail after the whole
    // body is read, so kFailure shows the largest length is accepted.
    std::string longest(tz9_scan_wire::max_message, ' ');
    longest[0] = '[';
    longest[1] = ']';
    longest[2] = 'x';
    EXPECT_EQ(client.exchange(longest), kFailure);
    // A text longer than the limit is never sent.
    std::string too_long(tz9_scan_wire::max_message + 1, ' ');
    // The client refuses to send a text one byte over the limit. The next request, on a fresh
    // connection, is still served.
    EXPECT_FALSE(client.send(too_long));
    EXPECT_EQ(exchange_once("{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[]}"),
              kEmptyDevices);
}

TEST_F(ScanService, APeerThatStallsMidMessageHoldsTheServerOnlyForTheTransferLimit) {
    own_service();
    RawClient staller;
    ASSERT_TRUE(staller.connected());
    ASSERT_TRUE(staller.send_bytes(std::string("\x64\x00\x00\x00", 4) + "0123456789"));  // 100 announced, 10 sent
    int status = -1;
    // Runs on a fresh thread with its own status. Status 0 shows that the server gave up on the
    // stalled peer and served this request.
    std::thread([&] {
        const Tz9Device* devices = tz9_sdk_enum_device();
        status = devices != nullptr ? tz9_sdk_scan_service_status() : -2;
    }).join();
    EXPECT_EQ(status, 0);
    std::string reply;
    // The stalled peer is dropped without a reply.
    EXPECT_FALSE(staller.receive(reply));
}

TEST_F(ScanService, PortSyncForAnUnlistedPortFails) {
    own_service();
    testing::internal::CaptureStderr();
    PortInfoAb info;
    // A sentinel value: the failed sync must leave info untouched.
    info.port = "untouched";
    bool synced = tz9_sync_net_port("netPort_none", info);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(synced);
    EXPECT_EQ(info.port, "untouched");
    EXPECT_NE(errors.find("TZ9 port sync: Scan request failed\n"), std::string::npos) << errors;
}

}  // namespace
