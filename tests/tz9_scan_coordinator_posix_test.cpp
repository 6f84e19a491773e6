// The scan service talks only to processes of its own user: a child that drops
// to another uid is refused by the server, and its own client refuses our server.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "Tz9SDK.h"
#include "support/tz9_child_process.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_scan_suffix.h"
#include "tz9_scan_coordinator.h"

namespace {

const char kRequest[] = "{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[]}";
const uid_t kNobody = 65534;

// Connects to the service by its socket name, sends one framed request and
// tells whether any reply byte came back before the server closed.
bool replied_to_plain_socket(const std::string& suffix) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "Tz9.Scan.v1.pipe." + suffix;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return false;
    }
    std::string body(kRequest);
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string framed(reinterpret_cast<const char*>(&n), 4);  // little-endian hosts only
    framed += body;
    ssize_t sent = ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    (void)sent;
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    bool replied = ::poll(&p, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
    ::close(fd);
    return replied;
}

TEST(ForeignUserChild, DISABLED_AskAsNobody) {
    std::string suffix = tz9test::use_private_scan_service();
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        tz9test::child_say("no-uid");
        return;
    }
    tz9test::child_say(replied_to_plain_socket(suffix) ? "served" : "refused");
    const Tz9Device* devices = tz9_sdk_enum_device();
    bool failed = devices != nullptr && devices[0].mac == 0 && tz9_sdk_scan_service_status() == 1;
    tz9test::child_say(failed ? "client-refused" : "client-served");
    tz9_sdk_scan_service_stop();
}

TEST(ScanServiceUsers, AnotherUserIsRefusedBothWays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child process under another uid";
    tz9test::use_private_scan_service();
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    ASSERT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
    {
        tz9test::ChildProcess child("ForeignUserChild.DISABLED_AskAsNobody");
        EXPECT_TRUE(child.wait_for("refused"));
        EXPECT_TRUE(child.wait_for("client-refused"));
    }
    // The server goes on serving its own user.
    tz9test::RawClient client;
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(kRequest), "{\"version\":1,\"status\":0,\"devices\":[]}");
    tz9_sdk_scan_service_stop();
}

}  // namespace
