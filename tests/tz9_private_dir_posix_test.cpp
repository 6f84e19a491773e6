// The user's private directory that holds the scan service's names and the
// port leases: which directory is taken, and which planted ones are refused.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "Tz9SDK.h"
#include "support/log_capture.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_scan_suffix.h"
#include "tz9_port_lease.h"
#include "tz9_private_dir_posix.h"
#include "tz9_scan_coordinator.h"

namespace {

namespace fs = std::filesystem;

const uid_t kNobody = 65534;

// A runtime root and a temporary directory of the test's own, handed to the seam.
class PrivateDir : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/tz9-dirtest.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
    }
    void TearDown() override {
        tz9_sdk_scan_service_stop();
        tz9_private_dir_set_roots("", "");
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Fresh roots for one case.
    void use_roots(const std::string& name) {
        run = base + "/" + name + "/run";
        tmp = base + "/" + name + "/tmp";
        fs::create_directories(run);
        fs::create_directories(tmp);
        tz9_private_dir_set_roots(run, tmp);
    }
    // Fresh roots with what the case plants; false when the case needs root and this is not.
    bool prepare(const char* name, const std::function<void(PrivateDir&)>& plant, bool needs_root) {
        if (needs_root && ::geteuid() != 0) {
            std::printf("case %s skipped: needs root to plant a directory of another user\n", name);
            return false;
        }
        use_roots(name);
        plant(*this);
        return true;
    }
    std::string runtime_dir() const { return run + "/" + std::to_string(::geteuid()); }
    std::string temp_dir() const { return tmp + "/tz9-" + std::to_string(::geteuid()); }

    std::string base, run, tmp;
};

void make_dir(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void give_away(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path; }

TEST_F(PrivateDir, TheRuntimeDirectoryIsTakenOnlyWhenItIsTheUsersAlone) {
    struct Case {
        const char* name;
        std::function<void(PrivateDir&)> plant;
        bool runtime_taken;
        bool needs_root;
    } cases[] = {
        {"none", [](PrivateDir&) {}, false, false},
        {"private", [](PrivateDir& t) { make_dir(t.runtime_dir(), 0700); }, true, false},
        {"open", [](PrivateDir& t) { make_dir(t.runtime_dir(), 0755); }, false, false},
        {"group", [](PrivateDir& t) { make_dir(t.runtime_dir(), 0770); }, false, false},
        {"link",
         [](PrivateDir& t) {
             make_dir(t.run + "/elsewhere", 0700);
             ASSERT_EQ(::symlink("elsewhere", t.runtime_dir().c_str()), 0);
         },
         false, false},
        {"foreign",
         [](PrivateDir& t) {
             make_dir(t.runtime_dir(), 0700);
             give_away(t.runtime_dir());
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!prepare(c.name, c.plant, c.needs_root)) continue;
        std::string dir;
        int error = 0;
        ASSERT_TRUE(tz9_private_dir::locate(dir, error));
        EXPECT_EQ(dir, c.runtime_taken ? runtime_dir() : temp_dir());
        Tz9PortLease lease("COM5", true);
        EXPECT_TRUE(lease.acquired());
        bool lease_file = false;
        for (const auto& entry : fs::directory_iterator(dir))
            lease_file |= entry.path().filename().string().rfind("Tz9.Port.v1.", 0) == 0;
        EXPECT_TRUE(lease_file);
    }
}

TEST_F(PrivateDir, ATemporaryDirectoryIsMadeForTheUserAloneWhateverTheUmask) {
    use_roots("umask");
    mode_t old = ::umask(0277);
    std::string dir;
    int error = 0;
    bool located = tz9_private_dir::locate(dir, error);
    ::umask(old);
    ASSERT_TRUE(located);
    struct stat st {};
    ASSERT_EQ(::lstat(temp_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(Tz9PortLease("COM5", true).acquired());
}

TEST_F(PrivateDir, APlantedTemporaryDirectoryIsRefusedWithALogLine) {
    struct Case {
        const char* name;
        std::function<void(PrivateDir&)> plant;
        const char* fault;
        bool needs_root;
    } cases[] = {
        {"open", [](PrivateDir& t) { make_dir(t.temp_dir(), 0755); }, "(mode 0755, not 0700)", false},
        {"group", [](PrivateDir& t) { make_dir(t.temp_dir(), 0770); }, "(mode 0770, not 0700)", false},
        {"link",
         [](PrivateDir& t) {
             make_dir(t.tmp + "/elsewhere", 0700);
             ASSERT_EQ(::symlink("elsewhere", t.temp_dir().c_str()), 0);
         },
         "(a symbolic link)", false},
        {"file",
         [](PrivateDir& t) {
             FILE* f = std::fopen(t.temp_dir().c_str(), "w");
             ASSERT_NE(f, nullptr);
             std::fclose(f);
         },
         "(not a directory)", false},
        {"foreign",
         [](PrivateDir& t) {
             make_dir(t.temp_dir(), 0700);
             give_away(t.temp_dir());
         },
         "(owned by uid 65534)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!prepare(c.name, c.plant, c.needs_root)) continue;
        tz9test::LogCapture log;
        std::string dir;
        int error = 0;
        EXPECT_FALSE(tz9_private_dir::locate(dir, error));
        EXPECT_NE(error, 0);
        EXPECT_FALSE(Tz9PortLease("COM5", true).acquired());
        EXPECT_FALSE(Tz9PortLease("COM5").acquired());
        // Refused as long as it lasts, logged once.
        std::string line = "tz9_private_dir: private directory " + temp_dir() + " " + c.fault +
                           " refused: scan service and port leases unavailable";
        EXPECT_EQ(log.count(line), 1);
        // Nothing was written into what was planted.
        if (std::string(c.name) == "link") {
            EXPECT_TRUE(fs::is_empty(tmp + "/elsewhere"));
        }
    }
}

TEST_F(PrivateDir, WithTheDirectoryRefusedTheScanServiceIsUnavailableUntilItIsMended) {
    tz9test::use_private_scan_service();
    use_roots("service");
    make_dir(temp_dir(), 0755);
    testing::internal::CaptureStderr();
    const Tz9Device* devices = tz9_sdk_enum_device();
    int status = tz9_sdk_scan_service_status();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("TZ9 scan: Pipe open error "), std::string::npos) << errors;
    EXPECT_FALSE(tz9_scan_coordinator_serving());

    ASSERT_EQ(::chmod(temp_dir().c_str(), 0700), 0);
    EXPECT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
    devices = tz9_sdk_enum_device();
    EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    EXPECT_TRUE(fs::exists(temp_dir() + "/Tz9.Scan.v1.pipe." + tz9test::use_private_scan_service()));
}

}  // namespace
