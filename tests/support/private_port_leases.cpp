// Linked into every test executable: before the first test, the port leases of
// this process take the run's name suffix, so two runs on one machine never
// refuse each other's "COM3". Children of the run inherit the suffix and still
// meet their parent's leases. A shared library loaded at run time keeps its own
// state, and with it the shipped lease names.
#include <gtest/gtest.h>

#include "support/tz9_scan_suffix.h"
#include "tz9_port_lease.h"

namespace {

class PrivatePortLeases : public ::testing::Environment {
public:
    void SetUp() override { tz9_port_lease_set_name_suffix(tz9test::test_run_suffix()); }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new PrivatePortLeases);

}  // namespace
