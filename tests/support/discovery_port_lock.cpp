// Linked into the test executables whose tests hear the fixed discovery port 54366
// (those under the ctest lock "discovery_port"): before the first test the process
// takes the machine's lock for that port (see tz9_port_lock.h), so that no other test
// run on the machine hears it meanwhile, and keeps it to its end. Its children run
// under its hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "serial_ab/serial_net_listen.h"
#include "support/tz9_port_lock.h"
#include "support/tz9_wait.h"

namespace {

const char k_held[] = "TZ9_TEST_DISCOVERY_PORT_LOCK_HELD";
// Longer than any one test of another run holds it; within the test's ctest time limit.
constexpr int k_lock_wait_ms = 240000;

class DiscoveryPortLock : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv(k_held) != nullptr) return;
        ASSERT_TRUE(tz9test::wait_until([] { return tz9test::try_hold_port_lock(k_hub_discovery_port); },
                                        k_lock_wait_ms, 100))
            << "the lock of the discovery port (TCP 127.0.0.1:" << k_hub_discovery_port
            << ") stayed held by another test run or program for " << k_lock_wait_ms / 1000 << " s";
        static std::string held = std::string(k_held) + "=1";
        putenv(&held[0]);
    }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new DiscoveryPortLock);

}  // namespace
