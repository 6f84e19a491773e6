// Linked into every test executable: before the first test, the process gets a hub
// discovery port of its own (tests of the real port 54366 set it back themselves).
#include <gtest/gtest.h>

#include "support/sim/discovery_port.h"

namespace {

class PrivateDiscoveryPort : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_NE(tz9test::private_discovery_port(), 0) << "no free UDP port"; }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new PrivateDiscoveryPort);

}  // namespace
