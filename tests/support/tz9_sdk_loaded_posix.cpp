#include <dlfcn.h>

#include "support/tz9_sdk_loaded.h"

namespace tz9test {

SdkLoaded::SdkLoaded(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}

SdkLoaded::AnyFn SdkLoaded::symbol(const char* name) const {
    return handle_ != nullptr ? reinterpret_cast<AnyFn>(dlsym(handle_, name)) : nullptr;
}

bool SdkLoaded::unload() {
    const bool ok = handle_ != nullptr && dlclose(handle_) == 0;
    handle_ = nullptr;
    return ok;
}

}  // namespace tz9test
