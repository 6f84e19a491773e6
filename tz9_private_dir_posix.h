// The user's private directory (POSIX): the scan service's election lock and
// socket and the port leases' lock files live in it, out of reach of every
// other user. "/run/user/<uid>" when it is the user's own with mode 0700;
// otherwise "tz9-<uid>" under the system's temporary directory, created with
// mode 0700 and refused when it is anything but a real directory of the user's
// with that mode.
#pragma once

#include <string>

namespace tz9_private_dir {

// The directory, checked at each call (a login may create or remove the
// runtime directory). False with an errno value when it is refused; the
// refusal is logged once for as long as it lasts.
bool locate(std::string& dir, int& error);

// The login session id of the process in decimal; the kernel's "no session"
// value when the system keeps none. Throws "Session unavailable" when the
// session file cannot be read.
std::string login_session();

}  // namespace tz9_private_dir

// Test seam: replaces the parent of the runtime directories ("/run/user") and
// the temporary directory ("/tmp"); an empty text restores the system's.
void tz9_private_dir_set_roots(const std::string& runtime_root, const std::string& temp_root);
