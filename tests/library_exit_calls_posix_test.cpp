// The shared library, loaded as an application loads it, registers calls to run when
// the process exits or it is unloaded (its static objects' destructors, the thread
// registry's stop). Each registration stays in the process's list until then, so an
// application that connects and disconnects all day must not add one per connect.
//
// This executable counts them: its own __cxa_atexit, exported (the C++ runtime refers
// to the name), is the one the loaded library's registrations reach.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "Tz9SDK.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_sim_box.h"

namespace {
std::atomic<int> library_registrations{0};

using CxaAtexit = int (*)(void (*)(void*), void*, void*);
}  // namespace

extern "C" __attribute__((visibility("default"))) int __cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
    static const CxaAtexit next = reinterpret_cast<CxaAtexit>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    Dl_info info{};
    if (dso != nullptr && dladdr(dso, &info) != 0 && info.dli_fname != nullptr &&
        std::strcmp(info.dli_fname, TZ9_SDK_LIBRARY) == 0)
        ++library_registrations;
    return next(fn, arg, dso);
}

namespace {

using tz9test::SdkLoaded;

// The counter sees the library's registrations at all: its load registers its static
// objects' destructors.
TEST(LibraryExitCalls, TheLoadedLibrarysRegistrationsAreSeen) {
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    EXPECT_GT(library_registrations.load(), 0);
    EXPECT_TRUE(sdk.unload());
}

// The registry used to register its stop again whenever it started a thread while
// none of its threads ran: one more exit call per connect of an application that
// connects one box at a time.
TEST(LibraryExitCalls, ConnectingAgainAndAgainAddsNone) {
    constexpr int k_cycles = 50;
    tz9test::SimBoxOnPort box;
    if (!box.available()) GTEST_SKIP() << "no pty for a simulated box";
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    ASSERT_EQ(box.import(sdk.fn<tz9test::ImportScanListFn>("user_update_scan_list")), 0);
    // The first connects make what a connection needs, once.
    ASSERT_TRUE(tz9test::connect_and_disconnect(sdk, box.mac(), 2));
    const int before = library_registrations.load();
    ASSERT_TRUE(tz9test::connect_and_disconnect(sdk, box.mac(), k_cycles));
    EXPECT_EQ(library_registrations.load(), before) << "after " << k_cycles << " connects and disconnects";
    EXPECT_TRUE(sdk.unload());
}

}  // namespace
