// The scan service as an application meets it: started (and owning, with hub
// discovery running) when the library is unloaded. Its threads must be joined
// before the code they run is unmapped.
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Tz9SDK.h"
#include "support/tz9_sdk_loaded.h"

namespace {

template <class Fn>
Fn entry(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

}  // namespace

TEST(ScanServiceUnload, DlcloseStopsARunningService) {
    tz9test::private_runtime_for_loaded_library();
    for (int round = 0; round < 2; ++round) {
        void* lib = dlopen(TZ9_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto start = entry<int (*)()>(lib, "tz9_sdk_scan_service_start");
        auto enum_device = entry<const Tz9Device* (*)()>(lib, "tz9_sdk_enum_device");
        ASSERT_NE(start, nullptr);
        ASSERT_NE(enum_device, nullptr);
        EXPECT_EQ(start(), 0);
        // Served by this process's own election thread, or by another process's owner.
        EXPECT_NE(enum_device(), nullptr);
        EXPECT_EQ(dlclose(lib), 0);
    }
}
