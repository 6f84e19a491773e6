#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/tz9_sdk_loaded.h"

namespace tz9test {

void private_runtime_for_loaded_library() {
    static const bool done = [] {
        struct stat st {};
        if (::geteuid() != 0 || ::stat("/run/user", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        // Nothing is mounted unless the namespace is surely this process's own.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        return ::mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
               ::mkdir("/run/user/0", 0700) == 0;
    }();
    (void)done;
}

bool library_in_process(const char* path) {
    return dl_iterate_phdr(
               [](dl_phdr_info* info, size_t, void* wanted) {
                   return info->dlpi_name != nullptr && std::strcmp(info->dlpi_name, static_cast<const char*>(wanted)) == 0
                              ? 1
                              : 0;
               },
               const_cast<char*>(path)) != 0;
}

SdkLoaded::SdkLoaded(const char* path)
    : handle_((private_runtime_for_loaded_library(), dlopen(path, RTLD_NOW | RTLD_LOCAL))) {}

SdkLoaded::AnyFn SdkLoaded::symbol(const char* name) const {
    return handle_ != nullptr ? reinterpret_cast<AnyFn>(dlsym(handle_, name)) : nullptr;
}

bool SdkLoaded::unload() {
    const bool ok = handle_ != nullptr && dlclose(handle_) == 0;
    handle_ = nullptr;
    return ok;
}

}  // namespace tz9test
