// Linked into every test executable: before the first test, this process takes
// the run's name suffix for its port leases (so two runs on one machine never
// refuse each other's "COM3") and the run's own private directory (so nothing
// of the run lands in the user's home or shared temporary directory); after
// the last, the process that made that directory removes it, with whatever its
// children left. Children of the run inherit both and still meet their
// parent's leases. A shared library loaded at run time keeps its own state,
// and with it the shipped lease names and directories.
#include <gtest/gtest.h>

#include "support/tz9_run_dir.h"

namespace {

class PrivateTestRun : public ::testing::Environment {
public:
    void SetUp() override { tz9test::enter_private_run(); }
    void TearDown() override { tz9test::remove_run_private_dir(); }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new PrivateTestRun);

}  // namespace
