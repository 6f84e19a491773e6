#include "tz9_private_dir_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <vector>

#include "kq_log.h"

namespace {

const char kRuntimeRoot[] = "/run/user";
const char kTempRoot[] = "/tmp";  // the fixed one: the library reads no environment

std::mutex state_lock;
std::string runtime_root = kRuntimeRoot;
std::string temp_root = kTempRoot;
std::optional<std::string> home_override;
std::string last_refusal;  // logged already; cleared once a directory is accepted
bool told_stderr = false;  // the process's one standard-error line is written

struct Seams {
    std::string runtime;
    std::string temp;
    std::optional<std::string> home;
};

Seams seams() {
    std::lock_guard<std::mutex> hold(state_lock);
    return {runtime_root, temp_root, home_override};
}

// What the library asks of a directory on the way to the private one.
enum class Role {
    passed,   // only passed through: root's or the user's, writable by others only when sticky
    own,      // the home and below: the user's, writable by nobody else
    private_  // the private directory: the user's, mode 0700
};

// Why a place was refused: where, what is wrong with it, and an errno value.
struct Refusal {
    std::string path;
    std::string fault;
    int error = 0;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string mode_of(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode;
}

// What keeps a directory from its role; empty when nothing does. Others may
// write in a sticky directory, but cannot rename or remove what is not theirs.
std::string fault_of(const struct stat& st, uid_t uid, Role role) {
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    const bool owner_ok = st.st_uid == uid || (role == Role::passed && st.st_uid == 0);
    if (!owner_ok) return "owned by uid " + std::to_string(st.st_uid);
    const bool others_write = (st.st_mode & 022) != 0;
    if (role == Role::private_ && (st.st_mode & 0777) != 0700) return mode_of(st) + ", not 0700";
    if (role == Role::own && others_write) return mode_of(st) + ", writable by group or others";
    if (role == Role::passed && others_write && (st.st_mode & S_ISVTX) == 0)
        return mode_of(st) + ", writable by group or others";
    return "";
}

std::string with_errno(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Opens `name` in the open directory `parent` without following a link, made
// 0700 first when `make` and missing, and checks it for its role. On refusal
// the result is invalid and `why` says why.
Fd descend(int parent, const std::string& parent_path, const std::string& name, Role role, bool make, uid_t uid,
           Refusal& why) {
    why.path = parent_path == "/" ? "/" + name : parent_path + "/" + name;
    const bool made = make && ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (make && !made && errno != EEXIST) {
        why.error = errno;
        why.fault = with_errno("cannot be created", why.error);
        return Fd();
    }
    // The process's umask may have narrowed the mode of a directory made here;
    // nobody else can rename what is the user's in a checked parent meanwhile.
    if (made && ::fchmodat(parent, name.c_str(), 0700, 0) != 0) {
        why.error = errno;
        why.fault = with_errno("cannot be checked", why.error);
        return Fd();
    }
    Fd fd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0) {
        why.error = errno;
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            why.fault = "a symbolic link";
        else if (why.error == ENOTDIR)
            why.fault = "not a directory";
        else
            why.fault = with_errno("cannot be opened", why.error);
        return Fd();
    }
    if (::fstat(fd.get(), &st) != 0) {
        why.error = errno;
        why.fault = with_errno("cannot be checked", why.error);
        return Fd();
    }
    why.fault = fault_of(st, uid, role);
    if (!why.fault.empty()) {
        why.error = EPERM;
        return Fd();
    }
    return fd;
}

// Opens an absolute path that holds no link one directory at a time from "/":
// each passed through, the last one checked for `last` instead.
Fd walk(const std::string& path, Role last, uid_t uid, Refusal& why) {
    std::vector<std::string> names;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    Fd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    why.path = "/";
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        why.error = errno;
        why.fault = with_errno("cannot be opened", why.error);
        return Fd();
    }
    why.fault = fault_of(st, uid, names.empty() ? last : Role::passed);
    if (!why.fault.empty()) {
        why.error = EPERM;
        return Fd();
    }
    std::string at = "/";
    for (size_t i = 0; i < names.size(); ++i) {
        Fd next = descend(fd.get(), at, names[i], i + 1 == names.size() ? last : Role::passed, false, uid, why);
        if (next.get() < 0) return Fd();
        fd = std::move(next);
        at = why.path;
    }
    return fd;
}

// The path with every link resolved; empty when it is not absolute or does not exist.
std::string resolved(const std::string& path) {
    if (path.empty() || path[0] != '/') return "";
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string text(real);
    std::free(real);
    return text;
}

// The home directory that the password database gives for uid; empty when
// there is no entry, or no home in it.
std::string password_home(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return "";
        return entry.pw_dir;
    }
}

// This machine's name as one path component; empty when it cannot be one.
std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(name, sizeof(name) - 1) != 0) return "";
    std::string host(name);
    if (host == "." || host == ".." || host.find('/') != std::string::npos) return "";
    return host;
}

// The runtime directory that the system made for the user's login, if it is
// one only the user can enter.
bool runtime_dir(const std::string& root, uid_t uid, std::string& dir) {
    std::string base = resolved(root);
    Refusal why;
    if (base.empty()) return false;
    Fd parent = walk(base, Role::passed, uid, why);
    if (parent.get() < 0) return false;
    if (descend(parent.get(), base, std::to_string(uid), Role::private_, false, uid, why).get() < 0) return false;
    dir = why.path;
    return true;
}

// "<home>/.cache/tz9sdk/<host name>", made when missing; false when the user
// has no usable home (none, missing, or any part of the way refused).
bool home_dir(const std::optional<std::string>& home_seam, uid_t uid, std::string& dir) {
    std::string host = host_name();
    std::string home = resolved(home_seam ? *home_seam : password_home(uid));
    if (host.empty() || home.empty()) return false;
    Refusal why;
    Fd fd = walk(home, Role::own, uid, why);
    std::string at = home;
    const char* const own[] = {".cache", "tz9sdk"};
    for (const char* name : own) {
        if (fd.get() < 0) return false;
        fd = descend(fd.get(), at, name, Role::own, true, uid, why);
        at = why.path;
    }
    if (fd.get() < 0 || descend(fd.get(), at, host, Role::private_, true, uid, why).get() < 0) return false;
    dir = why.path;
    return true;
}

// "tz9-<uid>" under the temporary directory, made when missing. The sticky
// temporary directory lets nobody else rename or remove it once it is the
// user's, so a check of the opened directory holds for its path.
bool temp_dir(const std::string& root, uid_t uid, std::string& dir, Refusal& why) {
    std::string base = resolved(root);
    if (base.empty()) {
        why = {root, "cannot be opened: " + std::string(std::strerror(ENOENT)), ENOENT};
        return false;
    }
    Fd parent = walk(base, Role::passed, uid, why);
    if (parent.get() < 0) return false;
    if (descend(parent.get(), base, "tz9-" + std::to_string(uid), Role::private_, true, uid, why).get() < 0)
        return false;
    dir = why.path;
    return true;
}

// Says once, while it lasts, that the user has no private directory: a log
// line, and for the process's first refusal one line on standard error. Said
// under the lock, so a caller that finds it said finds it written.
void report(const std::string& refusal) {
    std::lock_guard<std::mutex> hold(state_lock);
    if (refusal == last_refusal) return;
    last_refusal = refusal;
    kq_log_out("(%lld) %s: %s: scan service and port leases unavailable\n", (long long)get_cur_time_ms_stamp(),
               "tz9_private_dir", refusal.c_str());
    if (!told_stderr) std::fprintf(stderr, "TZ9 scan: scan service and port leases unavailable: %s\n", refusal.c_str());
    told_stderr = true;
}

void accepted() {
    std::lock_guard<std::mutex> hold(state_lock);
    last_refusal.clear();
}

tz9_private_dir::FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

namespace tz9_private_dir {

bool locate(std::string& dir, int& error, std::string* refusal) {
    const uid_t uid = ::geteuid();
    const Seams s = seams();
    Refusal why;
    if (runtime_dir(s.runtime, uid, dir) || home_dir(s.home, uid, dir) || temp_dir(s.temp, uid, dir, why)) {
        accepted();
        return true;
    }
    error = why.error;
    std::string text = "private directory " + why.path + " (" + why.fault + ") refused";
    if (refusal != nullptr) *refusal = text;
    report(text);
    return false;
}

std::string login_session() {
    FILE* f = std::fopen("/proc/self/sessionid", "re");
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

int lock_open(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

LockTry lock_try(const std::string& path, int& fd) {
    for (;;) {
        if (fd < 0 && (fd = lock_open(path)) < 0) return LockTry::failed;
        const int rc = ::flock(fd, LOCK_EX | LOCK_NB);
        if (rc != 0 && errno == EINTR) continue;
        if (rc != 0 && errno != EWOULDBLOCK) return LockTry::failed;
        FileId held, named;
        if (!open_file_id(fd, held)) return LockTry::failed;
        if (file_id(path, named)) {
            if (named == held) return rc == 0 ? LockTry::taken : LockTry::busy;
        } else if (errno != ENOENT) {
            return LockTry::failed;
        }
        // A holder gave this file back and removed it; whoever holds or takes
        // the name now does so through another file. Closing drops our lock.
        ::close(fd);
        fd = -1;
    }
}

void lock_give_back(const std::string& path, int fd) {
    // Removed while still held: a process that opened the file meanwhile and
    // locks it next finds the name gone or another file's.
    FileId held;
    if (open_file_id(fd, held)) remove_if_names(path, held);
    ::flock(fd, LOCK_UN);
}

bool file_id(const std::string& path, FileId& id) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    id = id_of(st);
    return true;
}

bool open_file_id(int fd, FileId& id) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    id = id_of(st);
    return true;
}

void remove_if_names(const std::string& path, const FileId& id) {
    FileId named;
    if (file_id(path, named) && named == id) ::unlink(path.c_str());
}

}  // namespace tz9_private_dir

void tz9_private_dir_set_roots(const std::string& runtime, const std::string& temp) {
    std::lock_guard<std::mutex> hold(state_lock);
    runtime_root = runtime.empty() ? kRuntimeRoot : runtime;
    temp_root = temp.empty() ? kTempRoot : temp;
    last_refusal.clear();
    told_stderr = false;
}

void tz9_private_dir_set_home(const std::optional<std::string>& home) {
    std::lock_guard<std::mutex> hold(state_lock);
    home_override = home;
}
