#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>

#include "Tz9SDK.h"

// The shared library as an application loads it: its logger starts on first use
// and must be stopped and joined when the library is unloaded.
namespace {
std::atomic<int> g_calls{0};
void hook(const char*, size_t) { ++g_calls; }
}  // namespace

TEST(LibraryUnload, LoadUseAndUnloadTwice) {
    for (int round = 0; round < 2; ++round) {
        void* lib = dlopen(TZ9_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto version = reinterpret_cast<const char* (*)()>(dlsym(lib, "tz9_sdk_get_version"));
        auto set_print = reinterpret_cast<void (*)(FuncTz9SDKPrint)>(dlsym(lib, "tz9_sdk_set_print_func"));
        ASSERT_NE(version, nullptr);
        ASSERT_NE(set_print, nullptr);
        EXPECT_STREQ(version(), "1.2.0");
        set_print(&hook);  // creates the library's logger and its worker thread
        EXPECT_EQ(dlclose(lib), 0);
    }
}
