// The shared library loaded at run time, as an application that does not link it does
// (dlopen on Linux, LoadLibrary on Windows); its exports are looked up by name.
#pragma once

#include <cstdint>

namespace tz9test {

// The loaded library reads no setting of the test's: it takes the user's own
// private directory. As root (where /run/user exists), this process gets a
// mount namespace of its own with a fresh, empty /run/user first, so that what
// the library keeps there goes when the process ends and never reaches the
// user's home; elsewhere, and on Windows (named kernel objects), it does
// nothing. Done once per process; SdkLoaded does it before it loads. A child
// process started from the thread that did it shares that /run/user (it is
// told so through its environment), so the libraries the two load meet in
// their port leases and scan service as two processes of one user do.
void private_runtime_for_loaded_library();

// Whether the library at path is in this process: on Linux from the moment the loader
// has mapped it (its static objects may still be under construction); on Windows once
// the loader lets the module be looked up.
bool library_in_process(const char* path);

class SdkLoaded {
public:
    explicit SdkLoaded(const char* path);
    ~SdkLoaded() = default;  // stays loaded: the tests unload it explicitly, or exit
    SdkLoaded(const SdkLoaded&) = delete;
    SdkLoaded& operator=(const SdkLoaded&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // The export `name` as a function of type Fn; null when it is missing.
    template <typename Fn>
    Fn fn(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }
    bool unload();
    // The system's handle of the loaded library (an HMODULE on Windows).
    void* native_handle() const { return handle_; }

private:
    using AnyFn = void (*)();
    AnyFn symbol(const char* name) const;
    void* handle_;
};

// Connects to the box `mac` (in the loaded library's registry) and disconnects again,
// `times` times; false when a connect is refused.
bool connect_and_disconnect(const SdkLoaded& sdk, uint64_t mac, int times);

}  // namespace tz9test
