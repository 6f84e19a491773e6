// The exit tests excuse a child stuck inside Wine's own exit (see support/tz9_wine.h)
// and run it again; they must never excuse one stuck while the library itself is told
// of the exit.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/tz9_child_end.h"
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

// The main thread ends by itself while a thread of the program waits for ever: the one
// thread left is not the one that ends the process, whatever the main thread said.
DWORD WINAPI wait_for_ever(LPVOID) {
    Sleep(INFINITE);
    return 0;
}

TEST(WineExitReportChild, DISABLED_MainEndsWhileAThreadWaitsForEver) {
    tz9test::report_library_detach_end();
    tz9test::report_process_detach();
    if (CreateThread(nullptr, 0, wait_for_ever, nullptr, 0, nullptr) == nullptr) tz9test::child_exit_now(3);
    if (std::getenv("TZ9_TEST_ANNOUNCE_EXIT") != nullptr) tz9test::report_exiting_thread();
    ExitThread(0);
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
    const unsigned long self = GetCurrentProcessId();
    for (const Case& c : cases) EXPECT_EQ(tz9test::in_wine_exit_lock(self, c.output), c.excused) << c.what;
}

// Before any DLL is told of the exit, only the thread that announced it may be left.
TEST(WineExitReport, BeforeTheNotificationsOnlyTheAnnouncedExitingThreadLeftIsExcused) {
    const std::string set_up = "TZ9:exit-probe-first-loaded\nTZ9:exit-probe-loaded\n";
    struct Case {
        const char* what;
        std::string output;
        std::vector<unsigned long> threads_left;
        bool excused;
    };
    const Case cases[] = {
        {"the exiting thread alone", set_up + "TZ9:exiting-thread 42\n", {42}, true},
        {"the exiting thread alone, text-mode line end", set_up + "TZ9:exiting-thread 42\r\n", {42}, true},
        {"another thread alone", set_up + "TZ9:exiting-thread 42\n", {43}, false},
        {"the exiting thread and another", set_up + "TZ9:exiting-thread 42\n", {42, 43}, false},
        {"an id that only begins like the thread's", set_up + "TZ9:exiting-thread 4\n", {42}, false},
        {"the main thread ended itself: no exiting thread", set_up, {42}, false},
        {"the exiting thread alone, not set up", "TZ9:exiting-thread 42\n", {42}, false},
        {"the exiting thread alone, the library told", set_up + "TZ9:exiting-thread 42\nTZ9:detach-begun\n",
         {42}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(tz9test::wine_exit_stall(c.output, c.threads_left), c.excused) << c.what;
}

// A child left with a thread that never ends has hung, announced or not, however long
// it sits in that state.
TEST(WineExitReport, AChildLeftWithAThreadThatNeverEndsHasHung) {
    if (!tz9test::running_under_wine()) GTEST_SKIP() << "only a child under Wine is ever excused";
    for (const bool announced : {false, true}) {
        if (announced) _putenv_s("TZ9_TEST_ANNOUNCE_EXIT", "1");
        tz9test::ChildProcess child("WineExitReportChild.DISABLED_MainEndsWhileAThreadWaitsForEver");
        _putenv_s("TZ9_TEST_ANNOUNCE_EXIT", "");
        int code = -1;
        // Longer than a stall has to last to be excused.
        EXPECT_EQ(tz9test::watch_child_end(child, 20000, &code), tz9test::ChildEnd::hung)
            << (announced ? "main announced its exit: " : "") << child.output();
    }
}
