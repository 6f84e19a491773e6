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
        auto connect = reinterpret_cast<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>(dlsym(lib, "tz9_sdk_connect"));
        ASSERT_NE(set_print, nullptr);
        ASSERT_NE(connect, nullptr);
        EXPECT_STREQ(version(), "1.2.0");
        set_print(&hook);  // creates the library's logger and its worker thread
        const int before = g_calls;
        EXPECT_EQ(connect(0x123456789ABCULL, nullptr), nullptr);  // unknown box: logs why
        EXPECT_EQ(dlclose(lib), 0);
        // The refusal's line was queued; the unload wrote it out before it returned.
        EXPECT_GT(g_calls.load(), before);
    }
}
