#include "tz9_private_dir_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "kq_log.h"

namespace {

const char kRuntimeRoot[] = "/run/user";
const char kTempRoot[] = "/tmp";  // the fixed one: the library reads no environment

std::mutex state_lock;
std::string runtime_root = kRuntimeRoot;
std::string temp_root = kTempRoot;
std::string last_refusal;  // logged already; cleared once a directory is accepted

void roots(std::string& runtime, std::string& temp) {
    std::lock_guard<std::mutex> hold(state_lock);
    runtime = runtime_root;
    temp = temp_root;
}

bool private_to(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0777) == 0700;
}

// What is wrong with an existing directory entry that is not the user's private one.
std::string fault_of(const struct stat& st, uid_t uid) {
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != uid) return "owned by uid " + std::to_string(st.st_uid);
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode + ", not 0700";
}

void refuse(const std::string& dir, const std::string& fault) {
    std::string text = dir + " (" + fault + ")";
    {
        std::lock_guard<std::mutex> hold(state_lock);
        if (text == last_refusal) return;
        last_refusal = text;
    }
    kq_log_out("(%lld) %s: private directory %s refused: scan service and port leases unavailable\n",
               (long long)get_cur_time_ms_stamp(), "tz9_private_dir", text.c_str());
}

void accepted() {
    std::lock_guard<std::mutex> hold(state_lock);
    last_refusal.clear();
}

// The runtime directory that the system made for the user's login, if it is
// one only the user can enter; a symbolic link there is not followed.
bool runtime_dir(const std::string& root, uid_t uid, std::string& dir) {
    std::string path = root + "/" + std::to_string(uid);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !private_to(st, uid)) return false;
    dir = path;
    return true;
}

// "tz9-<uid>" under the temporary directory: made 0700 when missing. The
// sticky temporary directory lets nobody else rename or remove it once it is
// the user's, so a check of the opened directory holds for its path.
bool temp_dir(const std::string& root, uid_t uid, std::string& dir, int& error) {
    std::string path = root + "/tz9-" + std::to_string(uid);
    bool created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        error = errno;
        refuse(path, std::string("cannot be created: ") + std::strerror(error));
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse(path, "a symbolic link");
        else if (error == ENOTDIR)
            refuse(path, "not a directory");
        else
            refuse(path, std::string("cannot be opened: ") + std::strerror(error));
        return false;
    }
    struct stat st;
    // The process's umask may have narrowed the mode of a directory made here.
    bool ok = (!created || ::fchmod(fd, 0700) == 0) && ::fstat(fd, &st) == 0;
    error = ok ? 0 : errno;
    ::close(fd);
    if (!ok) {
        refuse(path, std::string("cannot be checked: ") + std::strerror(error));
        return false;
    }
    if (!private_to(st, uid)) {
        error = EPERM;
        refuse(path, fault_of(st, uid));
        return false;
    }
    dir = path;
    return true;
}

}  // namespace

namespace tz9_private_dir {

bool locate(std::string& dir, int& error) {
    const uid_t uid = ::geteuid();
    std::string runtime, temp;
    roots(runtime, temp);
    if (!runtime_dir(runtime, uid, dir) && !temp_dir(temp, uid, dir, error)) return false;
    accepted();
    return true;
}

std::string login_session() {
    FILE* f = std::fopen("/proc/self/sessionid", "r");
    if (f == nullptr) return "4294967295";
    char text[32] = {0};
    bool ok = std::fgets(text, sizeof(text), f) != nullptr;
    std::fclose(f);
    if (!ok) throw std::runtime_error("Session unavailable");
    std::string session(text);
    while (!session.empty() && (session.back() == '\n' || session.back() == ' ')) session.pop_back();
    if (session.empty()) throw std::runtime_error("Session unavailable");
    return session;
}

}  // namespace tz9_private_dir

void tz9_private_dir_set_roots(const std::string& runtime, const std::string& temp) {
    std::lock_guard<std::mutex> hold(state_lock);
    runtime_root = runtime.empty() ? kRuntimeRoot : runtime;
    temp_root = temp.empty() ? kTempRoot : temp;
    last_refusal.clear();
}
