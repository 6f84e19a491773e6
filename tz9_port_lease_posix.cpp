// POSIX lease: an exclusive flock on a lock file in the user's private
// directory, named per login session. The lock belongs to the open file, so a
// second lease on the same name fails in this process as in any other; giving
// the lease back removes the file and closes it, and the end of the process
// gives it back too (its file then waits for the next holder to remove it).
// Another user can neither take nor block these names.
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "tz9_port_lease_os.h"
#include "tz9_private_dir_posix.h"

namespace tz9_lease_os {
namespace {

struct Claim {
    int fd;
    std::string path;
};

const char kPrefix[] = "Tz9.Port.v1.";

// The lock file's name; keys too long for a file name are replaced by their digest.
std::string file_name(const std::string& session, const std::string& key) {
    std::string head = kPrefix + session + ".";
    if (head.size() + key.size() <= NAME_MAX) return head + key;
    return head + key_digest(key);
}

}  // namespace

ClaimHandle claim_try(const std::string& key, bool& owned, std::string& unavailable) {
    owned = false;
    std::string dir, session;
    int error = 0;
    try {
        session = tz9_private_dir::login_session();
    } catch (const std::runtime_error&) {
        return nullptr;
    }
    if (!tz9_private_dir::locate(dir, error, &unavailable)) return nullptr;
    std::string path = dir + "/" + file_name(session, key);
    int fd = -1;
    if (tz9_private_dir::lock_try(path, fd) != tz9_private_dir::LockTry::taken) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    owned = true;
    return new Claim{fd, path};
}

void claim_close(ClaimHandle handle, bool owned) {
    Claim* claim = static_cast<Claim*>(handle);
    if (claim == nullptr) return;
    if (owned) tz9_private_dir::lock_give_back(claim->path, claim->fd);
    ::close(claim->fd);
    delete claim;
}

}  // namespace tz9_lease_os
