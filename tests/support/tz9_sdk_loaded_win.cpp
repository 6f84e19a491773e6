/*
 * Windows versions of the loader helpers: LoadLibraryA, GetProcAddress and FreeLibrary, with no
 * runtime setup before a load.
 */
#include <windows.h>

#include "support/tz9_sdk_loaded.h"

namespace tz9test {

void private_runtime_for_loaded_library() {}

bool library_in_process(const char* path) {
    HMODULE module = nullptr;
    // UNCHANGED_REFCOUNT leaves the module's load count as it was, so asking does not keep the
    // library in the process.
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path, &module) != FALSE;
}

SdkLoaded::SdkLoaded(const char* path) : handle_(LoadLibraryA(path)) {}

SdkLoaded::AnyFn SdkLoaded::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<AnyFn>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

bool SdkLoaded::unload() {
    // As on Linux, the handle is dropped whether or not FreeLibrary succeeded.
    const bool ok = handle_ != nullptr && FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
    return ok;
}

}  // namespace tz9test
