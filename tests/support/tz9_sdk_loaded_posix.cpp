/*
 * Loads the library with dlopen and finds its exports with dlsym. Before the first load,
 * private_runtime_for_loaded_library gives a root process its own mount namespace with an empty
 * tmpfs on /run/user, once per process. The namespace's identity, read from /proc, is put in an
 * environment variable. A child still inside that namespace then recognises it and does not
 * unshare again. library_in_process walks the loader's list of mapped objects and compares their
 * names exactly.
 */
#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/tz9_sdk_loaded.h"

namespace tz9test {

namespace {

// Names the mount namespace whose fresh /run/user a process made, for its children.
const char kRuntimeVariable[] = "TZ9_TEST_LOADED_RUNTIME_NS";

std::string mount_namespace() {
    char link[128] = {};
    // Reads the calling thread's mount namespace link, leaving one byte of the buffer unused; the
    // result is empty when the link cannot be read.
    const ssize_t n = ::readlink("/proc/thread-self/ns/mnt", link, sizeof(link) - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void private_runtime_for_loaded_library() {
    // The function-local static makes the lambda run at most once per process; its result is kept
    // only to hold that guarantee.
    static const bool done = [] {
        struct stat st {};
        if (::geteuid() != 0 || ::stat("/run/user", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        const char* made = std::getenv(kRuntimeVariable);
        // A child inherits the variable; when its namespace still matches the one named there, the
        // fresh /run/user is already in place and shared.
        if (made != nullptr && !mount_namespace().empty() && mount_namespace() == made) return true;
        // Nothing is mounted unless the namespace is surely this process's own.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        // The empty tmpfs hides whatever the host had under /run/user; directory 0 is made for
        // root, since the effective user is 0 here.
        if (::mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
            ::mkdir("/run/user/0", 0700) != 0)
            return false;
        const std::string ns = mount_namespace();
        // The namespace is only recorded after both mounts and the mkdir succeeded, so a child
        // never takes a namespace without a fresh /run/user for its own.
        if (!ns.empty()) ::setenv(kRuntimeVariable, ns.c_str(), 1);
        return true;
    }();
    (void)done;
}

bool library_in_process(const char* path) {
    return dl_iterate_phdr(
               [](dl_phdr_info* info, size_t, void* wanted) {
                   // The name must match the path byte for byte, so a test has to pass the same
                   // string it gave dlopen; returning 1 stops the walk and becomes
                   // dl_iterate_phdr's result.
                   return info->dlpi_name != nullptr && std::strcmp(info->dlpi_name, static_cast<const char*>(wanted)) == 0
                              ? 1
                              : 0;
               },
               const_cast<char*>(path)) != 0;
}

// The comma operator runs the namespace setup before dlopen inside the initialiser; RTLD_NOW
// resolves every symbol at load, so an unresolved one fails here, and RTLD_LOCAL keeps the
// library's symbols out of later lookups.
SdkLoaded::SdkLoaded(const char* path)
    : handle_((private_runtime_for_loaded_library(), dlopen(path, RTLD_NOW | RTLD_LOCAL))) {}

SdkLoaded::AnyFn SdkLoaded::symbol(const char* name) const {
    return handle_ != nullptr ? reinterpret_cast<AnyFn>(dlsym(handle_, name)) : nullptr;
}

bool SdkLoaded::unload() {
    // handle_ is cleared even when dlclose fails, so a second unload returns false and every later
    // lookup returns null.
    const bool ok = handle_ != nullptr && dlclose(handle_) == 0;
    handle_ = nullptr;
    return ok;
}

}  // namespace tz9test
