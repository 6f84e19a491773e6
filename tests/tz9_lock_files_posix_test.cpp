// The lock files behind the port leases and the scan election: processes take
// one port (or the election) in turns, never two at once, and the private
// directory holds none of these files once they have all given it back. A
// holder whose file was removed under it (a clean-up of the directory) and
// taken again through a new one leaves the new holder's file alone.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
// ctest-resource-lock: port_lease
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "support/tz9_child_process.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_scan_suffix.h"
#include "tz9_port_lease.h"
#include "tz9_private_dir_posix.h"
#include "tz9_scan_coordinator.h"
#include "tz9_scan_os.h"

namespace {

namespace fs = std::filesystem;

const int kChildren = 6;
const int kLeaseTurns = 300;     // leases each child takes
const int kElectionTurns = 3;    // times each child owns the scan service

// The run's private directory (every process of the run, children included,
// has its roots): the lock files live there.
std::string private_dir() {
    std::string dir;
    int error = 0;
    if (!tz9_private_dir::locate(dir, error)) throw std::runtime_error("no private directory for the test run");
    return dir;
}

// Beside the private directory, in the run's own folder: the holders' marker.
std::string marker() { return fs::path(private_dir()).parent_path().parent_path().string() + "/held"; }

// Marks this process as the holder for a moment; false when another one was
// marked already (two holders at once).
bool hold_alone(const std::string& mark) {
    int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    sched_yield();  // gives a second holder every chance to show itself
    return ::unlink(mark.c_str()) == 0;
}

// Removes every file of the private directory, as a clean-up of the directory
// (or of the temporary directory where it lives) would under its holders.
void clean_up_private_dir() {
    for (const auto& entry : fs::directory_iterator(private_dir())) fs::remove(entry.path());
}

// The service's socket in the private directory, if one is there.
std::optional<tz9_private_dir::FileId> service_socket() {
    for (const auto& entry : fs::directory_iterator(private_dir())) {
        struct stat st;
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return tz9_private_dir::FileId{st.st_dev, st.st_ino};
    }
    return std::nullopt;
}

// Every child starts when the parent lets them all go at once.
void start_with_the_others() {
    tz9test::child_say("ready");
    tz9test::child_wait_for_parent();
}

// ---- child-process roles: run only as children (DISABLED_ in a normal run)

TEST(LockFilesChild, DISABLED_TakeThePortInTurns) {
    const std::string mark = marker();
    start_with_the_others();
    int overlaps = 0;
    for (int taken = 0, tries = 0; taken < kLeaseTurns; ++tries) {
        Tz9PortLease lease("COM7", tries % 2 == 0);  // both ways of holding
        if (!lease.acquired()) continue;
        if (!hold_alone(mark)) ++overlaps;
        ++taken;
    }
    EXPECT_EQ(overlaps, 0);
    tz9test::child_say("done");
}

TEST(LockFilesChild, DISABLED_OwnTheScanServiceInTurns) {
    const std::string mark = marker();
    tz9test::use_private_scan_service();
    start_with_the_others();
    int overlaps = 0;
    for (int turn = 0; turn < kElectionTurns; ++turn) {
        ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
        ASSERT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
        if (!hold_alone(mark)) ++overlaps;
        tz9_sdk_scan_service_stop();
    }
    EXPECT_EQ(overlaps, 0);
    tz9test::child_say("done");
}

TEST(LockFilesChild, DISABLED_HoldThePortUntilReleased) {
    Tz9PortLease lease("COM7");
    tz9test::child_say(lease.acquired() ? "held" : "refused");
    tz9test::child_wait_for_parent();
}

TEST(LockFilesChild, DISABLED_TryThePortOnce) {
    tz9test::child_say(Tz9PortLease("COM7", true).acquired() ? "acquired" : "refused");
}

TEST(LockFilesChild, DISABLED_OwnTheScanServiceUntilReleased) {
    tz9test::use_private_scan_service();
    const bool owner =
        tz9_sdk_scan_service_start() == 0 && tz9test::eventually([] { return tz9_scan_coordinator_serving(); });
    tz9test::child_say(owner ? "owner" : "failed");
    tz9test::child_wait_for_parent();
    tz9_sdk_scan_service_stop();
    tz9test::child_say("stopped");
}

// ---- the parent

class LockFiles : public ::testing::Test {
public:
    // Runs kChildren children of one role together; each must finish cleanly.
    void run_children(const std::string& role) {
        std::vector<std::unique_ptr<tz9test::ChildProcess>> children;
        for (int i = 0; i < kChildren; ++i) children.push_back(std::make_unique<tz9test::ChildProcess>(role, true));
        for (auto& child : children) ASSERT_TRUE(child->wait_for("ready")) << child->output();
        for (auto& child : children) child->release();
        for (auto& child : children) {
            EXPECT_TRUE(child->wait_for("done")) << child->output();
            EXPECT_EQ(child->wait(), 0) << child->output();
        }
    }

    std::vector<std::string> left_in_private_dir() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(private_dir()))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(LockFiles, ProcessesTakingAPortInTurnsNeverShareItAndLeaveNoFile) {
    run_children("LockFilesChild.DISABLED_TakeThePortInTurns");
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
}

TEST_F(LockFiles, ProcessesOwningTheScanServiceInTurnsNeverShareItAndLeaveNoFile) {
    run_children("LockFilesChild.DISABLED_OwnTheScanServiceInTurns");
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
}

// The same within one process: the file lives exactly as long as the lease.
TEST_F(LockFiles, ALeaseGivenBackInThisProcessLeavesNoFile) {
    {
        Tz9PortLease held("COM7");
        ASSERT_TRUE(held.acquired());
        EXPECT_EQ(left_in_private_dir().size(), 1u);
        EXPECT_FALSE(Tz9PortLease("com7", true).acquired());
    }
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
    EXPECT_TRUE(Tz9PortLease("COM7", true).acquired());
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
}

// H holds a name whose file is removed; P takes the name through a new file;
// H gives back. The name stays P's: Q is refused until P gives back.
TEST_F(LockFiles, AGiveBackLeavesTheFileOfTheNamesNextHolder) {
    using tz9_private_dir::LockTry;
    const std::string path = private_dir() + "/Tz9.test.lock";
    int h = -1, p = -1, q = -1;
    ASSERT_EQ(tz9_private_dir::lock_try(path, h), LockTry::taken);
    clean_up_private_dir();
    ASSERT_EQ(tz9_private_dir::lock_try(path, p), LockTry::taken);
    struct stat p_file;
    ASSERT_EQ(::fstat(p, &p_file), 0);
    tz9_private_dir::lock_give_back(path, h);
    struct stat named;
    ASSERT_EQ(::lstat(path.c_str(), &named), 0) << "the give-back removed another holder's file";
    EXPECT_EQ(named.st_ino, p_file.st_ino);
    EXPECT_EQ(tz9_private_dir::lock_try(path, q), LockTry::busy);
    tz9_private_dir::lock_give_back(path, p);
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
    EXPECT_EQ(tz9_private_dir::lock_try(path, q), LockTry::taken);
    tz9_private_dir::lock_give_back(path, q);
    for (int fd : {h, p, q}) ::close(fd);
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
}

TEST_F(LockFiles, ALeaseWhoseFileWasRemovedLeavesTheNextHoldersLeaseInForce) {
    auto first = std::make_unique<Tz9PortLease>("COM7");
    ASSERT_TRUE(first->acquired());
    clean_up_private_dir();
    tz9test::ChildProcess next("LockFilesChild.DISABLED_HoldThePortUntilReleased", true);
    ASSERT_TRUE(next.wait_for("held")) << next.output();
    first.reset();
    {
        tz9test::ChildProcess third("LockFilesChild.DISABLED_TryThePortOnce", true);
        EXPECT_TRUE(third.wait_for("refused")) << third.output();
        EXPECT_EQ(third.wait(), 0) << third.output();
    }
    EXPECT_FALSE(Tz9PortLease("com7", true).acquired());
    next.release();
    EXPECT_EQ(next.wait(), 0) << next.output();
    EXPECT_TRUE(Tz9PortLease("COM7", true).acquired());
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
}

// The same for the election, and for the service's socket: the owner that stops
// leaves both to the owner elected meanwhile, which goes on serving alone.
TEST_F(LockFiles, AnOwnerWhoseFilesWereRemovedLeavesTheNextOwnersInForce) {
    tz9test::use_private_scan_service();
    const auto serving = [] { return tz9_scan_coordinator_serving(); };
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    ASSERT_TRUE(tz9test::eventually(serving));
    clean_up_private_dir();
    tz9test::ChildProcess next("LockFilesChild.DISABLED_OwnTheScanServiceUntilReleased", true);
    ASSERT_TRUE(next.wait_for("owner")) << next.output();
    tz9_sdk_scan_service_stop();

    const unsigned long tried = tz9_scan_os::claim_tries();
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    ASSERT_TRUE(tz9test::eventually([&] { return serving() || tz9_scan_os::claim_tries() >= tried + 3; }));
    EXPECT_FALSE(serving()) << "elected while the child owns the service";
    const Tz9Device* devices = tz9_sdk_enum_device();
    EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0) << "the child's service cannot be reached";

    next.release();
    EXPECT_TRUE(next.wait_for("stopped")) << next.output();
    EXPECT_EQ(next.wait(), 0) << next.output();
    EXPECT_TRUE(tz9test::eventually(serving));
    tz9_sdk_scan_service_stop();
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
}

// An owner elected before its claim file was removed makes its server only after
// the owner elected through a new file serves (a busy machine delays it that
// long): it must not take the service's name from that owner, whose clients
// would then find no one there once the late one stops.
TEST_F(LockFiles, AnOwnerWhoseClaimFileWasRemovedDoesNotServeUnderTheNextOwnersName) {
    auto late = std::make_unique<tz9test::FakeOwner>();
    ASSERT_TRUE(late->ready());
    clean_up_private_dir();
    tz9test::ChildProcess next("LockFilesChild.DISABLED_OwnTheScanServiceUntilReleased", true);
    ASSERT_TRUE(next.wait_for("owner")) << next.output();
    const std::optional<tz9_private_dir::FileId> next_socket = service_socket();
    ASSERT_TRUE(next_socket.has_value()) << "the next owner reported serving before its socket existed";

    unsigned long error = 0;
    EXPECT_FALSE(late->make_server(error)) << "the late owner serves";
    EXPECT_EQ(error, static_cast<unsigned long>(ESTALE));
    late.reset();
    EXPECT_EQ(service_socket(), next_socket) << "the next owner's socket was replaced or removed";

    // This process, now a client, reaches the next owner; once that one stops it
    // is elected in turn.
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    const Tz9Device* devices = tz9_sdk_enum_device();
    EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0) << "the next owner's service cannot be reached";
    EXPECT_FALSE(tz9_scan_coordinator_serving());
    next.release();
    EXPECT_TRUE(next.wait_for("stopped")) << next.output();
    EXPECT_EQ(next.wait(), 0) << next.output();
    EXPECT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
    EXPECT_TRUE(service_socket().has_value()) << "serving without a socket";
    tz9_sdk_scan_service_stop();
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
}

// A claim file removed before its opener took it: the claim is taken through the
// new file that now bears the name, and that owner serves under the service's name.
TEST_F(LockFiles, TheOwnerElectedThroughANewFileServesUnderTheName) {
    {
        tz9test::FakeOwner owner(false);
        clean_up_private_dir();
        ASSERT_TRUE(owner.take());
        unsigned long error = 0;
        ASSERT_TRUE(owner.make_server(error)) << error;
        EXPECT_TRUE(service_socket().has_value());
        tz9test::RawClient client;
        EXPECT_TRUE(client.connected());
    }
    EXPECT_EQ(left_in_private_dir(), std::vector<std::string>{});
}

}  // namespace
