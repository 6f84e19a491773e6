// The exit tests excuse a child stuck inside Wine's own exit (see support/tz9_wine.h)
// and run it again; they must never excuse one stuck while the library itself is told
// of the exit.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/tz9_child_process.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_wine.h"

TEST(WineExitReportChild, DISABLED_LoadBetweenTheProbesAndExit) {
    tz9test::report_library_detach_end();
    tz9test::SdkLoaded sdk(TZ9_SDK_LIBRARY);
    if (!sdk.loaded()) tz9test::child_exit_now(3);
    tz9test::report_process_detach();
    std::exit(0);
}

// The classification rests on the loader telling the DLLs of the exit in the reverse
// order of their loading: the library's notification then falls between the lines.
TEST(WineExitReport, TheProbeLinesComeInTheOrderTheirClassificationAssumes) {
    if (!tz9test::running_under_wine()) GTEST_SKIP() << "the probes are loaded only under Wine";
    tz9test::ChildProcess child("WineExitReportChild.DISABLED_LoadBetweenTheProbesAndExit");
    int code = -1;
    ASSERT_TRUE(child.ends_within(tz9test::k_generous_ms, &code));
    EXPECT_EQ(code, 0);
    const std::string& out = child.output();
    const size_t begun = out.find("TZ9:detach-begun");
    const size_t finished = out.find("TZ9:detach-finished");
    ASSERT_NE(begun, std::string::npos) << out;
    ASSERT_NE(finished, std::string::npos) << out;
    EXPECT_LT(begun, finished) << out;
}

TEST(WineExitReport, OnlyAChildStuckOutsideTheLibrarysNotificationIsExcused) {
    if (!tz9test::running_under_wine()) GTEST_SKIP() << "only a child under Wine is ever excused";
    const std::string set_up = "TZ9:exit-probe-first-loaded\nTZ9:exit-probe-loaded\n";
    struct Case {
        const char* what;
        std::string output;
        bool excused;
    };
    const Case cases[] = {
        {"not set up", "", false},
        {"inside the library's notification", set_up + "TZ9:detach-begun\n", false},
        {"past the library's notification", set_up + "TZ9:detach-begun\nTZ9:detach-finished\n", true},
        {"lines out of order", set_up + "TZ9:detach-finished\nTZ9:detach-begun\n", false},
    };
    // None of these is the state before any notification, where the thread count
    // decides as well.
    const unsigned long self = GetCurrentProcessId();
    for (const Case& c : cases) EXPECT_EQ(tz9test::in_wine_exit_lock(self, c.output), c.excused) << c.what;
}
