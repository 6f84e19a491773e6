// The scan service and the port leases belong to one user: a child that drops
// to another uid cannot reach our service, elects its own, and can neither
// take nor block the names we use.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
// ctest-resource-lock: port_lease
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "cpp_log.h"
#include "serial_ab/serial_net.h"
#include "support/tz9_child_process.h"
#include "support/tz9_registry_reset.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_scan_suffix.h"
#include "tz9_port_lease.h"
#include "tz9_private_dir_posix.h"
#include "tz9_registry.h"
#include "tz9_scan_coordinator.h"

namespace {

const char kRequest[] = "{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[]}";
const uid_t kNobody = 65534;

// What a request sent straight to the service's socket met: a reply (served),
// a hang-up without one (refused by the service), a connect that the system
// denied for want of access to the private directory (denied), or no service
// reached at all: no directory, no socket there, no answer in time (unreachable).
std::string ask_plain_socket(const std::string& dir, const std::string& name) {
    // A path longer than a socket address holds is reached through its directory,
    // which still asks for the right to enter it.
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return "unreachable";
    const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool fits = path.size() < sizeof(addr.sun_path);
    if (fits) std::memcpy(addr.sun_path, path.data(), path.size());
    const int connected = fits ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) : -1;
    const int connect_error = errno;
    ::close(dir_fd);
    if (connected != 0) {
        ::close(fd);
        return fits && (connect_error == EACCES || connect_error == EPERM) ? "denied" : "unreachable";
    }
    std::string body(kRequest);
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string framed(reinterpret_cast<const char*>(&n), 4);  // little-endian hosts only
    framed += body;
    ssize_t sent = ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    (void)sent;  // a service that hung up already shows in the read below
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    const bool answered = ::poll(&p, 1, tz9test::k_generous_ms) == 1;
    const ssize_t got = answered ? ::recv(fd, &byte, 1, 0) : -1;
    ::close(fd);
    if (!answered) return "unreachable";
    return got == 1 ? "served" : "refused";
}

// Asks the parent's service three times through the same helper: as the
// parent's own user (it must be served), as another user who has got past the
// private directory (the service itself must refuse it), and as another user
// plain (the directory keeps it out); then elects a service of its own.
TEST(ForeignUserChild, DISABLED_AskAsNobody) {
    std::string suffix = tz9test::use_private_scan_service();
    const std::string name = "Tz9.Scan.v1.pipe." + suffix;
    std::string dir;
    int error = 0;
    bool located = tz9_private_dir::locate(dir, error);  // the parent's, as this is still root
    tz9test::child_say("as-owner:" + (located ? ask_plain_socket(dir, name) : std::string("no-directory")));
    // Effective uid nobody, so the service sees nobody as its peer; file access
    // still as root (the real uid allows it back), so the directory lets it in.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setresuid(0, kNobody, 0) != 0) {
        tz9test::child_say("no-uid");
        return;
    }
    ::setfsuid(0);
    const bool files_as_root = ::setfsuid(static_cast<uid_t>(-1)) == 0;
    tz9test::child_say("past-directory:" + (files_as_root ? ask_plain_socket(dir, name) : std::string("no-fsuid")));
    if (::setresuid(kNobody, kNobody, kNobody) != 0) {
        tz9test::child_say("no-uid");
        return;
    }
    tz9test::child_say("as-nobody:" + ask_plain_socket(dir, name));
    const Tz9Device* devices = tz9_sdk_enum_device();
    bool own = devices != nullptr && tz9_sdk_scan_service_status() == 0 && tz9_scan_coordinator_serving();
    tz9test::child_say(own ? "own-service" : "no-service");
    tz9_sdk_scan_service_stop();
}

// Binds an abstract Unix-socket name; whether it could.
bool bind_abstract(const std::string& name, int& fd) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0;
}

// The lease name of the old scheme: two hex digits per byte of the lower-cased port name.
std::string old_lease_name(const std::string& port) {
    std::string name = "Tz9.Port.v1.";
    char hex[3];
    for (char c : port) {
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))));
        name += hex;
    }
    return name;
}

std::string squatted_port(const std::string& suffix) { return "COM" + suffix; }

// Takes, as another user, every name that the service and a lease once used.
TEST(ForeignUserChild, DISABLED_SquatTheOldNames) {
    std::string suffix = tz9test::use_private_scan_service();
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        tz9test::child_say("no-uid");
        return;
    }
    int fds[3];
    bool all = bind_abstract("Tz9.Scan.v1.lock." + suffix, fds[0]) &
               bind_abstract("Tz9.Scan.v1.pipe." + suffix, fds[1]) &
               bind_abstract(old_lease_name(squatted_port(suffix)), fds[2]);
    tz9test::child_say(all ? "squatting" : "bind-failed");
    tz9test::child_wait_for_parent();
}

TEST(ScanServiceUsers, ASquatterOfAnotherUserBlocksNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child process under another uid";
    std::string suffix = tz9test::use_private_scan_service();
    tz9test::ChildProcess child("ForeignUserChild.DISABLED_SquatTheOldNames");
    ASSERT_TRUE(child.wait_for("squatting"));
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    EXPECT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
    const Tz9Device* devices = tz9_sdk_enum_device();
    EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    EXPECT_TRUE(Tz9PortLease(squatted_port(suffix)).acquired());
    EXPECT_TRUE(Tz9PortLease(squatted_port(suffix) + "x", true).acquired());
    tz9_sdk_scan_service_stop();
}

TEST(ScanServiceUsers, AnotherUserCannotReachTheServiceAndElectsItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child process under another uid";
    tz9test::use_private_scan_service();
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    ASSERT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
    {
        tz9test::ChildProcess child("ForeignUserChild.DISABLED_AskAsNobody");
        EXPECT_TRUE(child.wait_for("as-owner:served")) << child.output();
        EXPECT_TRUE(child.wait_for("past-directory:refused")) << child.output();
        EXPECT_TRUE(child.wait_for("as-nobody:denied")) << child.output();
        EXPECT_TRUE(child.wait_for("own-service")) << child.output();
    }
    // The server goes on serving its own user.
    tz9test::RawClient client;
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(kRequest), "{\"version\":1,\"status\":0,\"devices\":[]}");
    tz9_sdk_scan_service_stop();
}

// ---- requests that nobody waits for

const Tz9Mac kQuitterMac = 0xa7b2c3d4e5f6ull;

std::string request_knowing(const std::string& item) {
    return "{\"version\":1,\"op\":\"GET_DEVICES\",\"hub\":\"\",\"all\":false,\"known\":[" + item + "]}";
}

TEST(ScanServiceQueue, AClientThatHungUpBeforeBeingServedCostsNoScan) {
    tz9test::use_private_scan_service();
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    ASSERT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
    // The server is busy with this client until it acknowledges its reply.
    tz9test::RawClient busy;
    ASSERT_TRUE(busy.connected());
    ASSERT_TRUE(busy.send(kRequest));
    std::string reply;
    ASSERT_TRUE(busy.receive(reply));
    {
        // Queued meanwhile, asks with a device of its own (imported before any
        // scan), and gives up.
        tz9test::RawClient quitter;
        ASSERT_TRUE(quitter.connected());
        ASSERT_TRUE(quitter.send(request_knowing(tz9test::device_item("0000a7b2c3d4e5f6", "COM251"))));
    }
    ASSERT_TRUE(busy.send_bytes("\x01"));
    // Served after the quitter's turn.
    tz9test::RawClient next;
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(next.exchange(kRequest), "{\"version\":1,\"status\":0,\"devices\":[]}");
    EXPECT_FALSE(tz9test::registered(kQuitterMac));
    // The same request from a client that waits is served, device and all.
    tz9test::RawClient waiter;
    ASSERT_TRUE(waiter.connected());
    EXPECT_EQ(waiter.exchange(request_knowing(tz9test::device_item("0000a7b2c3d4e5f6", "COM251"))),
              "{\"version\":1,\"status\":0,\"devices\":[]}");
    EXPECT_TRUE(tz9test::registered(kQuitterMac));
    tz9_sdk_scan_service_stop();
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Owns the service, then leaves itself no free descriptor until the parent
// lets it go: a queued client cannot be accepted meanwhile.
TEST(ScanQueueChild, DISABLED_OwnerOutOfDescriptors) {
    tz9test::use_private_scan_service();
    if (tz9_sdk_scan_service_start() != 0 || !tz9test::eventually([] { return tz9_scan_coordinator_serving(); })) {
        tz9test::child_say("failed");
        return;
    }
    testing::internal::CaptureStderr();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlimit narrow = limit;
    narrow.rlim_cur = 256;  // filled quickly
    ::setrlimit(RLIMIT_NOFILE, &narrow);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    double cpu_before = cpu_seconds();
    auto wall_before = std::chrono::steady_clock::now();
    tz9test::child_say("full");
    tz9test::child_wait_for_parent();
    double cpu = cpu_seconds() - cpu_before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    tz9test::child_say(cpu < wall / 2 ? "idle" : "spinning");
    // The queued client is served now; this request, queued after it, is served after it.
    const Tz9Device* devices = tz9_sdk_enum_device();
    tz9test::child_say(devices != nullptr && tz9_sdk_scan_service_status() == 0 ? "served" : "not-served");
    tz9_sdk_scan_service_stop();
    std::string errors = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = errors.find("TZ9 scan accept error: 24\n", at)) != std::string::npos; ++at) ++lines;
    tz9test::child_say("accept-errors:" + std::to_string(lines));
}

TEST(ScanServiceQueue, AnAcceptThatKeepsFailingBacksOffAndIsLoggedOnce) {
    tz9test::use_private_scan_service();
    tz9test::ChildProcess child("ScanQueueChild.DISABLED_OwnerOutOfDescriptors");
    ASSERT_TRUE(child.wait_for("full"));
    tz9test::RawClient client;  // queued: the owner cannot take it
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(kRequest));
    // Long enough for several failed accepts, either spun or backed off.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    child.release();
    EXPECT_TRUE(child.wait_for("idle"));
    std::string reply;
    EXPECT_TRUE(client.receive(reply));
    EXPECT_EQ(reply, "{\"version\":1,\"status\":0,\"devices\":[]}");
    EXPECT_TRUE(client.send_bytes("\x01"));
    EXPECT_TRUE(child.wait_for("served"));
    EXPECT_TRUE(child.wait_for("accept-errors:1"));
}

// ---- hub discovery that cannot start

size_t thread_count() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
    return n;
}

// Owns the service as another user whose processes may start no thread for a
// while: the first request cannot start the hub discovery, a later one must.
TEST(DiscoveryChild, DISABLED_OwnerThatCannotStartThreads) {
    tz9test::use_private_scan_service();
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        tz9test::child_say("no-uid");
        return;
    }
    if (tz9_sdk_scan_service_start() != 0 || !tz9test::eventually([] { return tz9_scan_coordinator_serving(); })) {
        tz9test::child_say("failed");
        return;
    }
    // The logger's worker ends when idle and starts again for the next line: kept running
    // here, so that the thread count below changes with the hub discovery alone.
    AsyncLogger::get_ins()->set_idle_end_ms(24 * 3600 * 1000);
    AsyncLogger::get_ins()->log("");
    testing::internal::CaptureStderr();
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    rlimit none = limit;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NPROC, &none);
    tz9_sdk_enum_device();
    int status_without_threads = tz9_sdk_scan_service_status();
    bool marked = net_discovery_running();
    ::setrlimit(RLIMIT_NPROC, &limit);
    size_t before = thread_count();
    tz9_sdk_enum_device();
    int status = tz9_sdk_scan_service_status();
    bool started = net_discovery_running() && thread_count() == before + 1;
    tz9_sdk_scan_service_stop();
    std::string errors = testing::internal::GetCapturedStderr();
    tz9test::child_say(status_without_threads == 1 ? "refused" : "served");
    tz9test::child_say(marked ? "marked-running" : "not-running");
    tz9test::child_say(status == 0 && started ? "discovery-started" : "discovery-missing");
}

TEST(ScanServiceDiscovery, AHubDiscoveryThatCouldNotStartStartsAtTheNextRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child process under another uid";
    tz9test::use_private_scan_service();
    tz9test::ChildProcess child("DiscoveryChild.DISABLED_OwnerThatCannotStartThreads");
    EXPECT_TRUE(child.wait_for("refused"));
    EXPECT_TRUE(child.wait_for("not-running"));
    EXPECT_TRUE(child.wait_for("discovery-started"));
}

}  // namespace
