// The lock files behind the port leases and the scan election: processes take
// one port (or the election) in turns, never two at once, and the private
// directory holds none of these files once they have all given it back.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
// ctest-resource-lock: port_lease
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Tz9SDK.h"
#include "support/tz9_child_process.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_scan_suffix.h"
#include "tz9_port_lease.h"
#include "tz9_private_dir_posix.h"
#include "tz9_scan_coordinator.h"

namespace {

namespace fs = std::filesystem;

const int kChildren = 6;
const int kLeaseTurns = 300;     // leases each child takes
const int kElectionTurns = 3;    // times each child owns the scan service

// The test's own place beside the test executable (never the user's home or
// the temporary directory), named after the parent test process so that its
// children find it.
std::string base_of(pid_t parent) {
    return fs::read_symlink("/proc/self/exe").parent_path().string() + "/lock-files." + std::to_string(parent);
}

std::string private_dir(const std::string& base) { return base + "/run/" + std::to_string(::geteuid()); }
std::string marker(const std::string& base) { return base + "/held"; }

// The private directory is base/run/<uid>; the user has no home, so nothing
// else is ever chosen.
void use_roots(const std::string& base) {
    tz9_private_dir_set_home(std::string());
    tz9_private_dir_set_roots(base + "/run", base + "/tmp");
}

// Marks this process as the holder for a moment; false when another one was
// marked already (two holders at once).
bool hold_alone(const std::string& base) {
    int fd = ::open(marker(base).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    sched_yield();  // gives a second holder every chance to show itself
    return ::unlink(marker(base).c_str()) == 0;
}

// Every child starts when the parent lets them all go at once.
void start_with_the_others() {
    tz9test::child_say("ready");
    tz9test::child_wait_for_parent();
}

// ---- child-process roles: run only as children (DISABLED_ in a normal run)

TEST(LockFilesChild, DISABLED_TakeThePortInTurns) {
    const std::string base = base_of(::getppid());
    use_roots(base);
    start_with_the_others();
    int overlaps = 0;
    for (int taken = 0, tries = 0; taken < kLeaseTurns; ++tries) {
        Tz9PortLease lease("COM7", tries % 2 == 0);  // both ways of holding
        if (!lease.acquired()) continue;
        if (!hold_alone(base)) ++overlaps;
        ++taken;
    }
    EXPECT_EQ(overlaps, 0);
    tz9test::child_say("done");
}

TEST(LockFilesChild, DISABLED_OwnTheScanServiceInTurns) {
    const std::string base = base_of(::getppid());
    use_roots(base);
    tz9test::use_private_scan_service();
    start_with_the_others();
    int overlaps = 0;
    for (int turn = 0; turn < kElectionTurns; ++turn) {
        ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
        ASSERT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
        if (!hold_alone(base)) ++overlaps;
        tz9_sdk_scan_service_stop();
    }
    EXPECT_EQ(overlaps, 0);
    tz9test::child_say("done");
}

// ---- the parent

class LockFiles : public ::testing::Test {
public:
    void SetUp() override {
        base = base_of(::getpid());
        fs::create_directories(base + "/tmp");
        fs::create_directories(private_dir(base));
        fs::permissions(private_dir(base), fs::perms::owner_all);
    }
    void TearDown() override {
        tz9_private_dir_set_roots("", "");
        tz9_private_dir_set_home(std::nullopt);
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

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
        for (const auto& entry : fs::directory_iterator(private_dir(base)))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string base;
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
    use_roots(base);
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

}  // namespace
