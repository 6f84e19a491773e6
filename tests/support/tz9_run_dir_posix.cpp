#include "tz9_run_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tz9_private_dir_posix.h"

namespace tz9test {

const char kRunRootVariable[] = "TZ9_TEST_RUN_ROOT";

namespace {

namespace fs = std::filesystem;

// Hands this process's directory to its children, which use it as it is.
const char kDirVariable[] = "TZ9_TEST_PRIVATE_DIR";

std::string dir_in_use;  // the run's directory, once made or inherited
std::string own_dir;     // made by this process: removed by it at the end
std::string own_base;    // the folder it made for a run without the script's

void make_dir(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make the test run's directory " + path);
}

// A directory of this process's own below the run's folder, with a runtime root holding this user's 0700 directory,
// and a sticky temporary root where a child that becomes another user makes
// its own. Everything on the way must be reachable by such a user, so the
// directories made here are open to reading.
std::string make_run_dir() {
    std::string root;
    if (const char* given = std::getenv(kRunRootVariable)) {
        root = given;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tz9-test-run.XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr || ::chmod(pattern.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make a folder for the test run in " + pattern);
        root = own_base = pattern;
    }
    // A short name: the service's socket path below it must fit a socket address.
    std::string dir = root + "/p.XXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr || ::chmod(dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make the test run's directory in " + root);
    make_dir(dir + "/run", 0755);
    make_dir(dir + "/run/" + std::to_string(::geteuid()), 0700);
    make_dir(dir + "/tmp", 01777);
    own_dir = dir;
    ::setenv(kDirVariable, dir.c_str(), 1);
    return dir;
}

const std::string& run_dir() {
    if (dir_in_use.empty()) {
        const char* inherited = std::getenv(kDirVariable);
        dir_in_use = inherited != nullptr ? std::string(inherited) : make_run_dir();
    }
    return dir_in_use;
}

}  // namespace

void use_run_private_dir() {
    const std::string& dir = run_dir();
    tz9_private_dir_set_roots(dir + "/run", dir + "/tmp");
    tz9_private_dir_set_home(std::string());  // no home: never the user's real one
}

void remove_run_private_dir() {
    if (own_dir.empty()) return;
    std::error_code ignored;
    fs::remove_all(own_dir, ignored);
    if (!own_base.empty()) fs::remove_all(own_base, ignored);
    ::unsetenv(kDirVariable);
    own_dir.clear();
    own_base.clear();
    dir_in_use.clear();
}

}  // namespace tz9test
