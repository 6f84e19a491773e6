// The user's private directory (POSIX): the scan service's election lock and
// socket and the port leases' lock files live in it, out of reach of every
// other user. Taken in this order:
//   1. "/run/user/<uid>" when it is the user's own with mode 0700;
//   2. "<home>/.cache/tz9sdk/<host name>" under the home directory that the
//      password database gives (never the environment). The host name is in
//      the path because a home may be shared between machines, and an election
//      must never span two of them;
//   3. only for a user without a usable home: "tz9-<uid>" under the system's
//      temporary directory.
// Directories made here are made 0700. Every directory on the way is opened
// without following a symbolic link and checked: those passed through are
// root's or the user's, and writable by others only when sticky; the home and
// everything under it are the user's and writable by nobody else; the private
// directory itself is the user's with mode 0700.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tz9_private_dir {

// The directory, chosen again at each call (a login may create or remove the
// runtime directory). False when none can be had, with an errno value and the
// refusal ("private directory <path> (<fault>) refused"). A refusal is logged
// once for as long as it lasts; the process's first one also goes to standard
// error, once.
bool locate(std::string& dir, int& error, std::string* refusal = nullptr);

// The login session id of the process in decimal; the kernel's "no session"
// value when the system keeps none. Throws "Session unavailable" when the
// session file cannot be read.
std::string login_session();

// A file as the system knows it, whatever its name: its device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};
// The file that `path` names, not following a link; false (errno set) when none can be read.
bool file_id(const std::string& path, FileId& id);
// The file open as fd; false (errno set) when it cannot be read.
bool open_file_id(int fd, FileId& id);
// Removes `path` only while it names the file `id`. A name removed under its
// holder (a clean-up of the directory) may have been taken since through a
// new file: that one is its new holder's, and is left alone.
void remove_if_names(const std::string& path, const FileId& id);

// Exclusive lock files in the private directory (the port leases, the scan
// election). A holder removes its file while it still holds it, so a directory
// never gathers them; a lock therefore counts only while the file's name still
// refers to the locked file, and one taken on a removed or replaced file is
// dropped and the name opened again.

// Opens the lock file at `path`, made 0600 when missing; -1 with errno on failure.
int lock_open(const std::string& path);
enum class LockTry { taken, busy, failed };
// Tries once, without waiting, to lock the file that `path` names through fd:
// opened first where fd is -1, and opened again (fd replaced) wherever it no
// longer is the file so named. `failed` (errno set) leaves fd -1 when the name
// could not be opened, else open.
LockTry lock_try(const std::string& path, int& fd);
// Gives a lock taken through fd back, removing its file first while the name
// still names it. fd stays open.
void lock_give_back(const std::string& path, int fd);

}  // namespace tz9_private_dir

// Test seam: replaces the parent of the runtime directories ("/run/user") and
// the temporary directory ("/tmp"); an empty text restores the system's. Also
// forgets what was reported, so the next refusal is reported again.
void tz9_private_dir_set_roots(const std::string& runtime_root, const std::string& temp_root);
// Test seam: replaces the home directory that the password database gives for
// the user (an empty text: the user has none); std::nullopt restores the lookup.
void tz9_private_dir_set_home(const std::optional<std::string>& home);
