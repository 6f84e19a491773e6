// Port leases inside one process and across real child processes.
// ctest-resource-lock: port_lease
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/tz9_child_process.h"
#include "support/tz9_scan_suffix.h"
#include "tz9_port_lease.h"

namespace {

using tz9test::ChildProcess;

// ---- child-process roles: run only as children (DISABLED_ in a normal run)

TEST(LeaseChild, DISABLED_HoldUntilReleased) {
    Tz9PortLease lease("COM3");
    tz9test::child_say(lease.acquired() ? "held" : "refused");
    tz9test::child_wait_for_parent();
}

// The lease is never given back. The child reports "held" and waits, so the parent can test the
// refusal while the child lives, and then child_exit_now ends the process with the lease still
// taken.
TEST(LeaseChild, DISABLED_HoldAndDie) {
    auto* lease = new Tz9PortLease("com3");  // never destroyed: the process dies holding it
    tz9test::child_say(lease->acquired() ? "held" : "refused");
    tz9test::child_wait_for_parent();
    tz9test::child_exit_now(0);
}

// This role tries the second way of holding once, with the true flag. It reports the result and
// returns, so its lease ends with the test.
TEST(LeaseChild, DISABLED_TryOnce) {
    Tz9PortLease lease("cOm3", true);
    tz9test::child_say(lease.acquired() ? "acquired" : "refused");
}

// ---- in one process

TEST(PortLease, LetterCaseNamesOneLeaseInEitherMode) {
    // "COM3", "com3" and "Com3" name one lease whichever way it is held, while "COM4" is a
    // separate name.
    auto first = std::make_unique<Tz9PortLease>("COM3");
    ASSERT_TRUE(first->acquired());
    EXPECT_FALSE(Tz9PortLease("com3", true).acquired());
    EXPECT_FALSE(Tz9PortLease("Com3").acquired());
    first.reset();  // released before the destructor returns
    Tz9PortLease scoped("com3", true);
    ASSERT_TRUE(scoped.acquired());
    EXPECT_FALSE(Tz9PortLease("COM3").acquired());
    EXPECT_TRUE(Tz9PortLease("COM4").acquired());
}

TEST(PortLease, AnotherRunSuffixNamesOtherLeases) {
    Tz9PortLease ours("COM3");
    ASSERT_TRUE(ours.acquired());
    // "theirs" is taken under the other run's suffix, and "theirs_again" is refused because
    // "theirs" holds that name. The suffix is put back before any assertion, so a failed ASSERT
    // cannot leave later tests on the other run's names.
    tz9_port_lease_set_name_suffix(tz9test::test_run_suffix() + ".other");
    Tz9PortLease theirs("COM3");
    Tz9PortLease theirs_again("com3", true);
    tz9_port_lease_set_name_suffix(tz9test::test_run_suffix());
    EXPECT_TRUE(theirs.acquired());
    EXPECT_FALSE(theirs_again.acquired());
    EXPECT_FALSE(Tz9PortLease("com3", true).acquired());
}

TEST(PortLease, ScopedLeaseIsGivenBackOnDestruction) {
    { Tz9PortLease a("COM3", true); ASSERT_TRUE(a.acquired()); }
    Tz9PortLease b("COM3", true);
    EXPECT_TRUE(b.acquired());
}

TEST(PortLease, HolderLeaseMayEndOnAnotherThread) {
    std::unique_ptr<Tz9PortLease> lease;
    // The lease is made on one thread and destroyed on another. The final acquire shows the
    // give-back took effect all the same.
    std::thread([&] { lease = std::make_unique<Tz9PortLease>("COM3"); }).join();
    ASSERT_TRUE(lease->acquired());
    std::thread([&] { lease.reset(); }).join();
    EXPECT_TRUE(Tz9PortLease("COM3", true).acquired());
}

TEST(PortLease, NamesOutsideTheLimitsAreNeverAcquired) {
    // An empty name and a 121-byte name are refused in both modes, while 120 bytes is accepted in
    // LongNamesStayDistinct.
    EXPECT_FALSE(Tz9PortLease("").acquired());
    EXPECT_FALSE(Tz9PortLease("", true).acquired());
    EXPECT_FALSE(Tz9PortLease(std::string(121, 'x')).acquired());
    EXPECT_FALSE(Tz9PortLease(std::string(121, 'x'), true).acquired());
}

TEST(PortLease, LongNamesStayDistinct) {
    // The longest accepted names differ only in their last byte.
    std::string a = std::string(119, 'p') + "a";
    std::string b = std::string(119, 'p') + "b";
    Tz9PortLease la(a);
    ASSERT_TRUE(la.acquired());
    EXPECT_TRUE(Tz9PortLease(b).acquired());
    EXPECT_FALSE(Tz9PortLease(a, true).acquired());
    // Upper-casing the ASCII letters of a long name still reaches the same lease, as with COM3.
    std::string upper = std::string(119, 'P') + "A";
    EXPECT_FALSE(Tz9PortLease(upper, true).acquired());
    // Bytes above 0x7F are part of the name as they are.
    Tz9PortLease hi("COM\xE9");
    EXPECT_TRUE(hi.acquired());
    EXPECT_FALSE(Tz9PortLease("com\xE9", true).acquired());
}

// ---- across processes

TEST(PortLeaseProcesses, HeldInAChildRefusesThisProcessUntilReleased) {
    // The child holds "COM3" until release(). Only after it has exited and been reset is the lease
    // free here.
    auto child = std::make_unique<ChildProcess>("LeaseChild.DISABLED_HoldUntilReleased");
    ASSERT_TRUE(child->wait_for("held"));
    EXPECT_FALSE(Tz9PortLease("COM3").acquired());
    EXPECT_FALSE(Tz9PortLease("com3", true).acquired());
    child->release();
    EXPECT_EQ(child->wait(), 0);
    child.reset();
    EXPECT_TRUE(Tz9PortLease("COM3", true).acquired());
}

TEST(PortLeaseProcesses, HeldHereRefusesAChild) {
    auto lease = std::make_unique<Tz9PortLease>("COM3");
    ASSERT_TRUE(lease->acquired());
    {
        // This scope ends the first child before the lease here is reset. The second child
        // therefore tries only after the give-back.
        ChildProcess child("LeaseChild.DISABLED_TryOnce");
        EXPECT_TRUE(child.wait_for("refused"));
    }
    lease.reset();
    ChildProcess child("LeaseChild.DISABLED_TryOnce");
    EXPECT_TRUE(child.wait_for("acquired"));
}

// A child started as another run (its own suffix) leases "COM3" while this run holds it.
TEST(PortLeaseProcesses, AnotherRunIsNotRefused) {
    Tz9PortLease lease("COM3");
    ASSERT_TRUE(lease.acquired());
    const std::string variable = tz9test::kRunSuffixVariable;
    // These strings are static because putenv keeps a pointer to the string itself, so they must
    // outlive the call. The other suffix is in force only while this child is created.
    static std::string other = variable + "=" + tz9test::test_run_suffix() + ".other";
    static std::string ours = variable + "=" + tz9test::test_run_suffix();
    putenv(&other[0]);
    auto child = std::make_unique<ChildProcess>("LeaseChild.DISABLED_HoldUntilReleased");
    putenv(&ours[0]);
    EXPECT_TRUE(child->wait_for("held"));
    child->release();
    EXPECT_EQ(child->wait(), 0);
}

TEST(PortLeaseProcesses, AProcessThatDiesHoldingALeaseFreesIt) {
    ChildProcess child("LeaseChild.DISABLED_HoldAndDie");
    ASSERT_TRUE(child.wait_for("held"));
    EXPECT_FALSE(Tz9PortLease("COM3", true).acquired());
    child.release();
    // The exit code is not checked, since the child ends through child_exit_now while still
    // holding. The acquire that follows shows the lease went away with the process.
    child.wait();
    EXPECT_TRUE(Tz9PortLease("COM3").acquired());
}

}  // namespace
