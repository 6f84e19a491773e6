// The private directory on its real road (the password database, the host
// name, the system's /tmp and /run/user), in a child of its own mount
// namespace: a fresh /tmp, an empty /run/user and a passwd file of the test's,
// so nothing outside the test is touched. Another user (uid 65534) plants an
// object where the temporary-directory rule would put a victim's directory
// before the victim first uses the library.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "serial/list_ports_seam.h"
#include "support/log_capture.h"
#include "support/sim/box_sim_runner.h"
#include "support/tz9_child_process.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_sim_box.h"
#include "tz9_private_dir_posix.h"

namespace {

namespace fs = std::filesystem;

const uid_t kPlanter = 65534;
const uid_t kHomeless = 4242;  // no password entry
const uid_t kHomed = 4243;
const uid_t kCacheLinked = 4244;
const uid_t kCacheOpen = 4245;
// What the children are told: the test's own variables, read only by the test.
const char kPlantVariable[] = "TZ9_ROAD_PLANT";
const char kVictimVariable[] = "TZ9_ROAD_VICTIM";

std::string home_of(const char* user) { return std::string("/tmp/home/") + user; }
std::string temp_dir_of(uid_t uid) { return "/tmp/tz9-" + std::to_string(uid); }

std::vector<std::string> fields(const char* variable) {
    std::vector<std::string> out;
    const char* text = std::getenv(variable);
    std::stringstream in(text != nullptr ? text : "");
    for (std::string field; std::getline(in, field, '|');) out.push_back(field);
    return out;
}

bool become(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

bool holds_entry_starting(const std::string& dir, const std::string& prefix) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

// ---- children

// Plants, as another user, one object at the path: "kind|path|a directory of the victim's".
TEST(PrivateDirRoadChild, DISABLED_PlantAsAnotherUser) {
    std::vector<std::string> f = fields(kPlantVariable);
    ASSERT_EQ(f.size(), 3u);
    ASSERT_TRUE(become(kPlanter));
    const std::string& kind = f[0];
    const char* path = f[1].c_str();
    bool ok = false;
    if (kind == "dir-0700") ok = ::mkdir(path, 0700) == 0;
    if (kind == "dir-0777") ok = ::mkdir(path, 0700) == 0 && ::chmod(path, 0777) == 0;
    if (kind == "link-to-own") ok = ::mkdir("/tmp/planter-own", 0700) == 0 && ::symlink("/tmp/planter-own", path) == 0;
    if (kind == "link-to-victims") ok = ::symlink(f[2].c_str(), path) == 0;
    if (kind == "fifo") ok = ::mkfifo(path, 0666) == 0;
    if (kind == "file") {
        int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        ok = fd >= 0 && ::close(fd) == 0;
    }
    tz9test::child_say(ok ? "planted" : "plant-failed");
}

// A victim that must be served: it scans a simulated box on a pty, connects to
// it, and finds the service in the directory it was told ("uid|served|dir").
void served_victim(const std::string& dir) {
    tz9test::BoxSimulator box;
    tz9test::BoxSimRunner runner(box, tz9test::make_box_port_link());
    serial::list_ports_add_extra({runner.link().name(), "Tz9 box (simulated)", "USB\\VID_303A&PID_4001\\0"});
    testing::internal::CaptureStderr();
    const Tz9Device* devices = tz9test::enumerate_until_count(1, tz9_sdk_enum_device);
    ASSERT_EQ(tz9test::listed_count(devices), 1u);
    EXPECT_EQ(devices[0].mac, tz9test::sim_box_mac(box));
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    EXPECT_TRUE(holds_entry_starting(dir, "Tz9.Scan.v1.pipe."));
    Tz9Handle* handle = tz9_sdk_connect(tz9test::sim_box_mac(box), nullptr);
    EXPECT_NE(handle, nullptr);
    tz9_sdk_disconnect(handle);
    tz9_sdk_scan_service_stop();
    serial::list_ports_clear_extra();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(errors, "TZ9 scan"), 0u) << errors;
}

// A victim without any private directory: empty scans, a connection refused
// for the real cause, and the cause said once however often it is tried.
void cut_off_victim(uid_t uid) {
    tz9test::BoxSimulator box;
    ASSERT_EQ(tz9test::import_sim_box(box, "/dev/tz9-road-port"), 0);
    tz9test::LogCapture log;
    testing::internal::CaptureStderr();
    const Tz9Mac mac = tz9test::sim_box_mac(box);
    tz9test::scan_while_unavailable([mac] { EXPECT_EQ(tz9_sdk_connect(mac, nullptr), nullptr); });
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string refusal = "private directory " + temp_dir_of(uid) + " (";
    EXPECT_EQ(errors.rfind("TZ9 scan: scan service and port leases unavailable: " + refusal, 0), 0u) << errors;
    EXPECT_EQ(count_of(errors, "\n"), 1u) << errors;
    EXPECT_EQ(log.count(") refused: scan service and port leases unavailable"), 1);
    EXPECT_EQ(log.count("scan service and port leases unavailable: " + refusal), 1);
    EXPECT_EQ(log.count("being scanned or used"), 0);
}

TEST(PrivateDirRoadChild, DISABLED_Victim) {
    std::vector<std::string> f = fields(kVictimVariable);
    ASSERT_GE(f.size(), 2u);
    const uid_t uid = static_cast<uid_t>(std::stoul(f[0]));
    // The system's road, not the private root the test run gives its processes.
    tz9_private_dir_set_roots("", "");
    tz9_private_dir_set_home(std::nullopt);
    ASSERT_TRUE(become(uid));
    if (f[1] == "served")
        served_victim(f.at(2));
    else
        cut_off_victim(uid);
}

// ---- the namespace

// The first directory below `dir` on the way to this test executable, or empty
// when the executable is not below `dir`.
std::string executable_top_below(const std::string& dir) {
    std::error_code ignored;
    const std::string exe = fs::read_symlink("/proc/self/exe", ignored).string();
    const std::string prefix = dir + "/";
    if (exe.rfind(prefix, 0) != 0) return "";
    const size_t end = exe.find('/', prefix.size());
    return end == std::string::npos ? "" : exe.substr(0, end);
}

// A fresh tmpfs over the given directory for as long as it lives. A checkout
// (with this executable and its libraries) below that directory stays visible:
// it is bound again into the fresh mount, so children can still be started.
class FreshMount {
public:
    FreshMount(const char* dir, const char* options) : dir_(dir) {
        const std::string kept = executable_top_below(dir);
        const int held = kept.empty() ? -1 : ::open(kept.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        mounted_ = (kept.empty() || held >= 0) &&
                   ::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
        if (mounted_ && held >= 0) {
            const std::string source = "/proc/self/fd/" + std::to_string(held);
            mounted_ = ::mkdir(kept.c_str(), 0755) == 0 &&
                       ::mount(source.c_str(), kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        }
        if (held >= 0) ::close(held);
    }
    ~FreshMount() {
        if (mounted_) ::umount2(dir_, MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    const char* dir_;
    bool mounted_;
};

// Leaves the machine's mount namespace for one of this process's own (nothing
// mounted from here on is seen outside), empties /run/user and gives the test's
// users their password entries.
void enter_private_namespace() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    if (fs::exists("/run/user")) {
        ASSERT_EQ(::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755"), 0);
    }
    // Left mounted: the namespace ends with this process.
    static FreshMount* tmp = new FreshMount("/tmp", "mode=1777");
    ASSERT_TRUE(tmp->mounted());
    std::ifstream system_passwd("/etc/passwd");
    std::stringstream passwd;
    passwd << system_passwd.rdbuf();
    passwd << "tz9home:x:4243:4243::" << home_of("tz9home") << ":/bin/sh\n"
           << "tz9link:x:4244:4244::" << home_of("tz9link") << ":/bin/sh\n"
           << "tz9open:x:4245:4245::" << home_of("tz9open") << ":/bin/sh\n";
    std::ofstream("/tmp/passwd") << passwd.str();
    ASSERT_EQ(::mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
}

void make_owned_dir(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

// The homes of the victims that have one, in the fresh /tmp.
void make_homes() {
    make_owned_dir("/tmp/home", 0, 0755);
    make_owned_dir(home_of("tz9home"), kHomed, 0755);
    make_owned_dir(home_of("tz9link"), kCacheLinked, 0755);
    make_owned_dir(home_of("tz9link") + "/elsewhere", kCacheLinked, 0700);
    ASSERT_EQ(::symlink("elsewhere", (home_of("tz9link") + "/.cache").c_str()), 0);
    ASSERT_EQ(::lchown((home_of("tz9link") + "/.cache").c_str(), kCacheLinked, kCacheLinked), 0);
    make_owned_dir(home_of("tz9open"), kCacheOpen, 0755);
    make_owned_dir(home_of("tz9open") + "/.cache", kCacheOpen, 0777);
    make_owned_dir("/tmp/victims-own", kHomeless, 0700);
}

// Runs one child role with its variable set, to its end; what it wrote.
std::string run_child(const char* test, const char* variable, const std::string& value) {
    ::setenv(variable, value.c_str(), 1);
    tz9test::ChildProcess child(test);
    int code = -1;
    EXPECT_TRUE(child.ends_within(120000, &code)) << child.output();
    EXPECT_EQ(code, 0) << child.output();
    return child.output();
}

struct Victim {
    uid_t uid;
    const char* expect;  // "served" or "cut-off"
    std::string dir;     // where a served victim's service is
    std::string own_dir; // a directory of the victim's that a link may point at
};

const char* const kPlants[] = {"dir-0700", "dir-0777", "link-to-own", "link-to-victims", "fifo", "file"};

// Each planted object, then the victim's first use of the library; nothing of
// the victim's lands in what was planted.
void plants_against(const Victim& victim) {
    for (const char* plant : kPlants) {
        SCOPED_TRACE(plant);
        FreshMount tmp("/tmp", "mode=1777");
        ASSERT_TRUE(tmp.mounted());
        make_homes();
        const std::string target = temp_dir_of(victim.uid);
        const std::string planted = run_child("PrivateDirRoadChild.DISABLED_PlantAsAnotherUser", kPlantVariable,
                                              std::string(plant) + "|" + target + "|" + victim.own_dir);
        ASSERT_NE(planted.find("TZ9:planted"), std::string::npos) << planted;
        struct stat before {};
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
        run_child("PrivateDirRoadChild.DISABLED_Victim", kVictimVariable,
                  std::to_string(victim.uid) + "|" + victim.expect + "|" + victim.dir);
        struct stat after {};
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, kPlanter);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(holds_entry_starting(target, "Tz9."));
        EXPECT_FALSE(holds_entry_starting(victim.own_dir, "Tz9."));
        EXPECT_FALSE(holds_entry_starting("/tmp/planter-own", "Tz9."));
    }
}

std::string host_name() {
    char name[256] = {0};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

TEST(PrivateDirRoadChild, DISABLED_PlantsAgainstAVictimWithAHome) {
    enter_private_namespace();
    plants_against({kHomed, "served", home_of("tz9home") + "/.cache/tz9sdk/" + host_name(), home_of("tz9home")});
}

TEST(PrivateDirRoadChild, DISABLED_PlantsAgainstAVictimWithoutAPasswordEntry) {
    enter_private_namespace();
    ASSERT_EQ(::getpwuid(kHomeless), nullptr);
    plants_against({kHomeless, "cut-off", "", "/tmp/victims-own"});
}

// A home whose cache directory cannot be trusted is not used: the victim is
// served from the temporary directory, and nothing lands in the cache.
TEST(PrivateDirRoadChild, DISABLED_UntrustedCachesFallBackToTheTemporaryDirectory) {
    enter_private_namespace();
    const struct {
        uid_t uid;
        const char* user;
    } victims[] = {{kCacheLinked, "tz9link"}, {kCacheOpen, "tz9open"}};
    for (const auto& v : victims) {
        SCOPED_TRACE(v.user);
        FreshMount tmp("/tmp", "mode=1777");
        ASSERT_TRUE(tmp.mounted());
        make_homes();
        run_child("PrivateDirRoadChild.DISABLED_Victim", kVictimVariable,
                  std::to_string(v.uid) + "|served|" + temp_dir_of(v.uid));
        EXPECT_FALSE(fs::exists(home_of(v.user) + "/.cache/tz9sdk"));
        EXPECT_FALSE(fs::exists(home_of(v.user) + "/elsewhere/tz9sdk"));
    }
}

// ---- the tests: each runs its cases in a child of its own mount namespace

void in_private_namespace(const char* child_test) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and users of its own";
    tz9test::ChildProcess road(child_test);
    int code = -1;
    ASSERT_TRUE(road.ends_within(280000, &code)) << road.output();
    EXPECT_EQ(code, 0) << road.output();
}

TEST(PrivateDirRoad, NothingPlantedInTheTemporaryDirectoryCutsOffAUserWithAHome) {
    in_private_namespace("PrivateDirRoadChild.DISABLED_PlantsAgainstAVictimWithAHome");
}

TEST(PrivateDirRoad, AUserWithoutAHomeIsToldOnceWhyTheScanServiceIsUnavailable) {
    in_private_namespace("PrivateDirRoadChild.DISABLED_PlantsAgainstAVictimWithoutAPasswordEntry");
}

TEST(PrivateDirRoad, AHomeWhoseCacheIsALinkOrOpenToOthersIsNotUsed) {
    in_private_namespace("PrivateDirRoadChild.DISABLED_UntrustedCachesFallBackToTheTemporaryDirectory");
}

}  // namespace
