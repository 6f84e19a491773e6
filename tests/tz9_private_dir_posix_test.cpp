// The user's private directory that holds the scan service's names and the
// port leases: which directory is taken, and which planted ones are refused.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Tz9SDK.h"
#include "support/log_capture.h"
#include "support/tz9_run_dir.h"
#include "support/tz9_scan_peers.h"
#include "support/tz9_scan_suffix.h"
#include "support/tz9_sim_box.h"
#include "tz9_port_lease.h"
#include "tz9_private_dir_posix.h"
#include "tz9_scan_coordinator.h"

namespace {

namespace fs = std::filesystem;

// The uid that give_away hands planted objects to; the "foreign" refusal text expects "(owned by
// uid 65534)", so this number and that text must change together.
const uid_t kNobody = 65534;

// A runtime root and a temporary directory of the test's own, handed to the seam.
class PrivateDir : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so after the call the array holds the created path
        // that becomes base; if creation fails, the assertion ends SetUp.
        char pattern[] = "/tmp/tz9-dirtest.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        // A user without a home, unless a case gives one: the runtime and
        // temporary directory rules alone.
        tz9_private_dir_set_home(std::string());
    }
    // The scan service is stopped before base is removed, because a case may have its service pipe
    // in the temporary directory under base (see the last check of the scan-service test).
    void TearDown() override {
        tz9_sdk_scan_service_stop();
        tz9test::use_run_private_dir();  // back to the run's, never the user's own
        // Removal errors go to an error_code, so a half-removed tree makes no exception in
        // teardown.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Fresh roots for one case.
    void use_roots(const std::string& name) {
        // Each case gets its own subtree, e.g. base/open/run and base/open/tmp, so what one case
        // plants never meets the next.
        run = base + "/" + name + "/run";
        tmp = base + "/" + name + "/tmp";
        fs::create_directories(run);
        fs::create_directories(tmp);
        tz9_private_dir_set_roots(run, tmp);
    }
    // Fresh roots with what the case plants; false when the case needs root and this is not.
    bool prepare(const char* name, const std::function<void(PrivateDir&)>& plant, bool needs_root) {
        // A case that needs root is skipped with a printed line instead of failing; the caller's
        // loop goes on to the next case.
        if (needs_root && ::geteuid() != 0) {
            std::printf("case %s skipped: needs root to plant a directory of another user\n", name);
            return false;
        }
        use_roots(name);
        plant(*this);
        return true;
    }
    // For euid 1000 these give run/1000 and tmp/tz9-1000, the two paths locate is expected to
    // return.
    std::string runtime_dir() const { return run + "/" + std::to_string(::geteuid()); }
    std::string temp_dir() const { return tmp + "/tz9-" + std::to_string(::geteuid()); }

    std::string base, run, tmp;
};

// Made at 0700, then chmod to the asked mode: mkdir's mode is cut by the umask but chmod's is not,
// so the final bits are exactly the mode given, e.g. 0777.
void make_dir(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lchown changes a link itself and not its target; changing the owner to another uid needs root,
// hence those cases' needs_root.
void give_away(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path; }

std::string host_name() {
    // The buffer is zeroed and one byte short is passed, so the name stays NUL-terminated even if
    // gethostname truncates it.
    char name[HOST_NAME_MAX + 1] = {0};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // lstat reports a link's own mode, not its target's; 07777 keeps the permission, setuid and
    // sticky bits. A missing path gives 0, which never matches a 0700 expectation.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A path next to the given one.
std::string beside(const std::string& path, const char* name) {
    // For example, beside("B/case/home", "elsewhere") gives "B/case/elsewhere", a sibling of the
    // home, so links in the cases point outside it.
    return fs::path(path).parent_path().string() + "/" + name;
}

bool holds_entry_starting(const std::string& dir, const std::string& prefix) {
    // With an error_code, a missing directory ends the loop and gives false instead of throwing;
    // rfind(prefix, 0) == 0 is a starts-with test.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

// Locates the directory with a umask that would leave the user no access, to show
// that what is made is made 0700 whatever the umask.
bool locate_under_narrow_umask(std::string& dir) {
    // A umask of 0277 masks every bit but owner read, so a plain mkdir(…, 0700) would yield 0400;
    // the old umask is restored before returning so later creations are not affected.
    mode_t old = ::umask(0277);
    int error = 0;
    bool located = tz9_private_dir::locate(dir, error);
    ::umask(old);
    return located;
}

// Only "private" is taken as the runtime directory; "none", "open", "group", "link" and "foreign"
// fall back to the temporary directory, and in every case a lease file then appears in the chosen
// directory.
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
             // The relative link resolves inside run to a 0700 directory of the user's own, so
             // only its being a link gets it refused.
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
        // Without an error_code this iterator throws if dir is missing, which fails the case.
        for (const auto& entry : fs::directory_iterator(dir))
            lease_file |= entry.path().filename().string().rfind("Tz9.Port.v1.", 0) == 0;
        EXPECT_TRUE(lease_file);
    }
}

// A home of the case's own, as the password database would give it.
struct HomeCase {
    const char* name;
    std::function<void(PrivateDir&, const std::string& home)> plant;
    bool home_taken;
    bool needs_root;
};

// Only "fresh", "cache-kept" and "home-link" get the home cache; any open, group-writable, linked,
// foreign or non-directory step on the way sends locate to the temporary directory.
TEST_F(PrivateDir, WithoutARuntimeDirectoryAUsableHomeIsTakenBeforeTheTemporaryDirectory) {
    const HomeCase cases[] = {
        {"fresh", [](PrivateDir&, const std::string&) {}, true, false},
        {"cache-kept", [](PrivateDir&, const std::string& h) { make_dir(h + "/.cache", 0755); }, true, false},
        {"home-link",  // the password database may name a link to the home: its target is checked
         [](PrivateDir&, const std::string& h) {
             make_dir(beside(h, "real-home"), 0755);
             // The home made by the loop is removed and replaced by an absolute link to the real
             // home; the expected path is then built from the link's target.
             fs::remove(h);
             ASSERT_EQ(::symlink((beside(h, "real-home")).c_str(), h.c_str()), 0);
         },
         true, false},
        {"no-home", [](PrivateDir&, const std::string& h) { fs::remove(h); }, false, false},
        {"home-open", [](PrivateDir&, const std::string& h) { ASSERT_EQ(::chmod(h.c_str(), 0777), 0); }, false, false},
        {"home-group", [](PrivateDir&, const std::string& h) { ASSERT_EQ(::chmod(h.c_str(), 0775), 0); }, false, false},
        {"cache-link",
         [](PrivateDir&, const std::string& h) {
             make_dir(beside(h, "elsewhere"), 0700);
             ASSERT_EQ(::symlink(beside(h, "elsewhere").c_str(), (h + "/.cache").c_str()), 0);
         },
         false, false},
        {"cache-open", [](PrivateDir&, const std::string& h) { make_dir(h + "/.cache", 0777); }, false, false},
        {"cache-group", [](PrivateDir&, const std::string& h) { make_dir(h + "/.cache", 0770); }, false, false},
        {"cache-file",
         [](PrivateDir&, const std::string& h) { std::fclose(std::fopen((h + "/.cache").c_str(), "w")); }, false,
         false},
        {"tz9sdk-link",
         [](PrivateDir&, const std::string& h) {
             make_dir(beside(h, "elsewhere"), 0700);
             make_dir(h + "/.cache", 0700);
             ASSERT_EQ(::symlink(beside(h, "elsewhere").c_str(), (h + "/.cache/tz9sdk").c_str()), 0);
         },
         false, false},
        {"host-open",
         [](PrivateDir&, const std::string& h) {
             make_dir(h + "/.cache", 0700);
             make_dir(h + "/.cache/tz9sdk", 0700);
             make_dir(h + "/.cache/tz9sdk/" + host_name(), 0755);
         },
         false, false},
        {"home-foreign", [](PrivateDir&, const std::string& h) { give_away(h); }, false, true},
        {"cache-foreign",
         [](PrivateDir&, const std::string& h) {
             make_dir(h + "/.cache", 0755);
             give_away(h + "/.cache");
         },
         false, true},
    };
    for (const HomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Skipped silently here, unlike prepare, which prints a line.
        if (c.needs_root && ::geteuid() != 0) continue;
        use_roots(c.name);
        // The home is a sibling of run and tmp, so beside(home, "elsewhere") is
        // base/<case>/elsewhere, the target of the link cases.
        const std::string home = base + "/" + c.name + "/home";
        make_dir(home, 0755);
        c.plant(*this, home);
        tz9_private_dir_set_home(home);
        // Whatever the umask, what is made here is made for the user alone.
        std::string dir;
        ASSERT_TRUE(locate_under_narrow_umask(dir));
        if (c.home_taken) {
            // canonical resolves the home link to real-home, so the expected directory is under
            // the link's target, not the link itself.
            const std::string cache = fs::canonical(home).string() + "/.cache";
            EXPECT_EQ(dir, cache + "/tz9sdk/" + host_name());
            // Only in "fresh" did locate make .cache itself; in "cache-kept" a 0755 .cache is
            // accepted and left as it was, so its mode is not checked.
            if (std::string(c.name) == "fresh") {
                EXPECT_EQ(mode_of(cache), 0700u);
            }
            EXPECT_EQ(mode_of(cache + "/tz9sdk"), 0700u);
            EXPECT_EQ(mode_of(dir), 0700u);
        } else {
            EXPECT_EQ(dir, temp_dir());
        }
        Tz9PortLease lease("COM5", true);
        EXPECT_TRUE(lease.acquired());
        EXPECT_TRUE(holds_entry_starting(dir, "Tz9.Port.v1."));
        // Nothing was written through a link or into a directory that was refused.
        const std::string elsewhere = beside(home, "elsewhere");
        // elsewhere exists only in the cache-link and tz9sdk-link cases; its being empty shows
        // nothing was made through the refused link.
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
}

TEST_F(PrivateDir, ATemporaryDirectoryIsMadeForTheUserAloneWhateverTheUmask) {
    use_roots("umask");
    std::string dir;
    ASSERT_TRUE(locate_under_narrow_umask(dir));
    struct stat st {};
    // This is checked with lstat on the expected path, so if that path were a link, S_ISDIR would
    // fail.
    ASSERT_EQ(::lstat(temp_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(Tz9PortLease("COM5", true).acquired());
}

// Each planted object at the temporary path makes locate fail and both kinds of lease fail, with
// exactly one log line naming the path and the fault.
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
        // The capture starts after planting, so its count covers only what locate and the two
        // leases log in this case.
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
        // The line must appear exactly once across the locate and the two lease attempts, e.g.
        // with "(mode 0755, not 0700)" as the fault.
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
    // The 0755 temporary directory is planted before any SDK call, so the service's first try
    // already meets the refusal.
    make_dir(temp_dir(), 0755);
    testing::internal::CaptureStderr();
    const Tz9Device* devices = tz9_sdk_enum_device();
    int status = tz9_sdk_scan_service_status();
    std::string errors = testing::internal::GetCapturedStderr();
    // Enumeration still returns a list, whose first entry has mac 0; status 1 marks the service as
    // unavailable, and it goes back to 0 once served.
    EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
    EXPECT_EQ(status, 1);
    // The real cause, not a failed open of the service.
    EXPECT_EQ(errors, "TZ9 scan: scan service and port leases unavailable: private directory " + temp_dir() +
                          " (mode 0755, not 0700) refused\n");
    EXPECT_FALSE(tz9_scan_coordinator_serving());

    // The directory is mended in place; the coordinator comes to serve without being restarted, so
    // it tries the directory again on its own, and eventually polls until it does.
    ASSERT_EQ(::chmod(temp_dir().c_str(), 0700), 0);
    EXPECT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
    devices = tz9_sdk_enum_device();
    EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    EXPECT_TRUE(fs::exists(temp_dir() + "/Tz9.Scan.v1.pipe." + tz9test::use_private_scan_service()));
}

// The connections say why they cannot have their port: no private directory at
// all, or a port that another holder has.
TEST_F(PrivateDir, AConnectionRefusedItsPortNamesTheRealCause) {
    tz9test::BoxSimulator box;
    const std::string port = "/dev/tz9-dirtest-port";
    // The simulated box is registered at this device path; 0 means success.
    ASSERT_EQ(tz9test::import_sim_box(box, port), 0);
    const Tz9Mac mac = tz9test::sim_box_mac(box);
    const std::string unavailable = "scan service and port leases unavailable: private directory ";
    struct Case {
        const char* name;
        bool directory_refused;
        std::function<bool()> connect;
        std::string said;
    } cases[] = {
        {"connect, no directory", true, [mac] { return tz9_sdk_connect(mac, nullptr) != nullptr; }, unavailable},
        {"direct, no directory", true, [mac] { return tz9_sdk_connect_direct(mac) != nullptr; }, unavailable},
        {"connect, port held", false, [mac] { return tz9_sdk_connect(mac, nullptr) != nullptr; },
         "TZ9 device is being scanned or used by another connection; retry later"},
        {"direct, port held", false, [mac] { return tz9_sdk_connect_direct(mac) != nullptr; },
         "WOG port is being scanned or used by another connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_roots(c.name);
        std::optional<Tz9PortLease> holder;
        // Either the temporary directory is refused, or a lease on the box's port is held for the
        // whole iteration by the optional, so the connection meets a busy port.
        if (c.directory_refused)
            make_dir(temp_dir(), 0755);
        else
            holder.emplace(port);
        // stderr is captured only to keep it out of the output; the checks count log lines.
        testing::internal::CaptureStderr();
        tz9test::LogCapture log;
        EXPECT_FALSE(c.connect());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.count(c.said), 1);
        if (c.directory_refused) {
            // With the directory refused, the log names the path and mode, and never the busy-port
            // message.
            EXPECT_EQ(log.count(unavailable + temp_dir() + " (mode 0755, not 0700) refused"), 1);
            EXPECT_EQ(log.count("being scanned or used"), 0);
        }
    }
}

// With no private directory to be had, the process says so once and then stays
// quiet, however often the election and the scans try again.
TEST_F(PrivateDir, ARefusedDirectoryIsSaidOnceHoweverOftenItIsTried) {
    tz9test::use_private_scan_service();
    use_roots("quiet");
    // A 0777 directory; the refusal must show the mode as "(mode 0777, not 0700)".
    make_dir(temp_dir(), 0777);
    tz9test::LogCapture log;
    testing::internal::CaptureStderr();
    tz9test::scan_while_unavailable([] { EXPECT_FALSE(Tz9PortLease("COM5").acquired()); });
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string refusal = "private directory " + temp_dir() + " (mode 0777, not 0700) refused";
    // However many attempts were made while unavailable, stderr holds exactly this one line.
    EXPECT_EQ(errors, "TZ9 scan: scan service and port leases unavailable: " + refusal + "\n");
    EXPECT_EQ(log.count(refusal + ": scan service and port leases unavailable"), 1);
    // Only one log line mentions tz9_private_dir at all.
    EXPECT_EQ(log.count("tz9_private_dir"), 1);
}

// A home deep enough that the service socket's path does not fit a socket
// address still holds the service.
TEST_F(PrivateDir, AServiceSocketTooDeepForASocketAddressIsReachedAllTheSame) {
    const std::string suffix = tz9test::use_private_scan_service();
    use_roots("deep");
    std::string home = base + "/deep";
    while (home.size() < 120) home += "/a-rather-long-directory-name";
    fs::create_directories(home);
    // create_directories makes the directories with modes cut by the umask; chmod 0755 gives the
    // deepest directory, which is used as the home, a mode the earlier cases accept.
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    tz9_private_dir_set_home(home);
    ASSERT_EQ(tz9_sdk_scan_service_start(), 0);
    EXPECT_TRUE(tz9test::eventually([] { return tz9_scan_coordinator_serving(); }));
    const Tz9Device* devices = tz9_sdk_enum_device();
    EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
    EXPECT_EQ(tz9_sdk_scan_service_status(), 0);
    // The pipe is in the deep home's cache directory, not in the temporary directory.
    EXPECT_TRUE(fs::exists(home + "/.cache/tz9sdk/" + host_name() + "/Tz9.Scan.v1.pipe." + suffix));
}

}  // namespace
