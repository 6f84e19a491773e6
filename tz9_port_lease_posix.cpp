// POSIX lease: an exclusive flock on a lock file in the user's private
// directory, named per login session. The lock belongs to the open file, so a
// second lease on the same name fails in this process as in any other; closing
// the file, or the end of the process, gives it back. Another user can neither
// take nor block these names.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <stdexcept>

#include "tz9_port_lease_os.h"
#include "tz9_private_dir_posix.h"

namespace tz9_lease_os {
namespace {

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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    owned = true;
    return reinterpret_cast<ClaimHandle>(static_cast<intptr_t>(fd) + 1);  // never null
}

void claim_close(ClaimHandle handle, bool) {
    if (handle != nullptr) ::close(static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1));
}

}  // namespace tz9_lease_os
