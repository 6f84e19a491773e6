// What tz9_sdk_connect promises: it returns once the box has sent its information
// (or after at most about 1.5 s), and the box link counts as up only when the box has
// answered. A start right after connect works on a box whose recorder is linked; a
// port whose other end is no answering box gives a handle whose link is down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "Tz9SDK.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"

namespace {

using tz9test::BoxFaults;
using tz9test::SimBoxOnPort;
using tz9test::wait_until;

std::atomic<int> box_up{0};
std::atomic<int> box_down{0};
void on_box_up(Tz9Handle*) { ++box_up; }
void on_box_down(Tz9Handle*) { ++box_down; }

// Generous: only a hang fails it, never a slow machine.
const auto k_hang = std::chrono::seconds(30);

TEST(ConnectWait, StartRightAfterConnectSucceeds) {
    SimBoxOnPort box;
    if (!box.available()) GTEST_SKIP() << "the simulated box needs a pty link, which this build lacks";
    ASSERT_EQ(box.import(), 0);
    for (int round = 0; round < 12; ++round) {
        Tz9Handle* handle = tz9_sdk_connect(box.mac(), nullptr);
        ASSERT_NE(handle, nullptr) << "round " << round;
        EXPECT_TRUE(tz9_sdk_get_record_conn_state(handle)) << "round " << round;
        EXPECT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_ok) << "round " << round;
        tz9_sdk_disconnect(handle);
    }
}

// The other end of the port: a box that answers nothing, or another device that talks
// but sends neither replies nor frames.
struct NoBox {
    const char* what;
    std::function<std::unique_ptr<SimBoxOnPort>()> make;
};

void PrintTo(const NoBox& end, std::ostream* os) { *os << end.what; }

class OtherEnd : public ::testing::TestWithParam<NoBox> {};

TEST_P(OtherEnd, ConnectReturnsWithTheBoxLinkDown) {
    std::unique_ptr<SimBoxOnPort> box = GetParam().make();
    if (!box->available()) GTEST_SKIP() << "the simulated box needs a pty link, which this build lacks";
    ASSERT_EQ(box->import(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    Tz9Handle* handle = tz9_sdk_connect(box->mac(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, k_hang);
    ASSERT_NE(handle, nullptr);
    box_up = 0;
    box_down = 0;
    tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
    EXPECT_EQ(box_up.load(), 0);
    EXPECT_EQ(box_down.load(), 1);
    EXPECT_FALSE(tz9_sdk_get_record_conn_state(handle));
    EXPECT_EQ(tz9_sdk_restart(handle), e_tz9_sdk_error);
    EXPECT_EQ(tz9_sdk_start_acq(handle), e_tz9_sdk_error);
    // Once the box answers (here the reply to a stop, which is written whatever the
    // link), its link comes up and its commands go through.
    box->box.set_faults(BoxFaults());
    EXPECT_EQ(tz9_sdk_stop_acq(handle), e_tz9_sdk_ok);
    EXPECT_TRUE(wait_until([] { return box_up.load() == 1; }, 30000));
    EXPECT_EQ(tz9_sdk_restart(handle), e_tz9_sdk_ok);
    tz9_sdk_disconnect(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, OtherEnd,
    ::testing::Values(NoBox{"Silent",
                            [] {
                                auto box = std::make_unique<SimBoxOnPort>();
                                BoxFaults silent;
                                silent.silent = true;
                                box->box.set_faults(silent);
                                return box;
                            }},
                      NoBox{"OtherDevice",
                            [] {
                                // Talks back (echoes each command line), but never as a box.
                                auto box = std::make_unique<SimBoxOnPort>();
                                BoxFaults foreign;
                                foreign.foreign = true;
                                box->box.set_faults(foreign);
                                return box;
                            }}),
    [](const ::testing::TestParamInfo<NoBox>& info) { return std::string(info.param.what); });

}  // namespace
