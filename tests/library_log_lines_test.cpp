// The library's log lines and the application's own lines share standard output: an
// application that prints a line with one printf while the library logs finds that
// line whole, never cut by a library line written in its middle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Tz9SDK.h"
#include "support/tz9_child_process.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_wait.h"

namespace {

using tz9test::ChildProcess;
using tz9test::SdkLoaded;

constexpr int k_app_lines = 3000;
// Long lines give a library line many places to land inside one.
const std::string k_filler(160, 'a');

std::string app_line(int i) {
    char head[32];
    std::snprintf(head, sizeof head, "APP %04d ", i);
    return head + k_filler;
}

// The lines of the application that did not arrive whole, each on a line of its own.
int cut_app_lines(const std::string& output) {
    std::set<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.insert(line);
    }
    int cut = 0;
    for (int i = 0; i < k_app_lines; ++i) cut += lines.count(app_line(i)) == 0 ? 1 : 0;
    return cut;
}

// The application prints its lines with printf while another of its threads keeps the
// library logging (a connect to a box no scan has found logs why it refuses).
TEST(LogLinesChild, DISABLED_PrintWhileTheLibraryLogs) {
    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    auto connect = sdk.fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect");
    ASSERT_NE(connect, nullptr);
    std::atomic<bool> printed{false};
    std::atomic<int> logged{0};
    std::thread logger([&] {
        while (!printed && logged < 100000) {
            if (connect(0x0BADB0C5ULL, nullptr) != nullptr) std::abort();
            ++logged;
        }
    });
    if (!tz9test::wait_until([&] { return logged > 0; })) std::exit(3);
    for (int i = 0; i < k_app_lines; ++i) std::printf("%s\n", app_line(i).c_str());
    printed = true;
    logger.join();
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

TEST(LogLines, TheLibrarysLinesNeverLandInsideTheApplicationsLines) {
    ChildProcess child("LogLinesChild.DISABLED_PrintWhileTheLibraryLogs");
    int code = -1;
    ASSERT_TRUE(child.ends_within(tz9test::k_generous_ms, &code)) << child.output();
    ASSERT_EQ(code, 0) << child.output();
    ASSERT_NE(child.output().find("tz9_sdk_connect: "), std::string::npos) << "the library logged nothing";
    EXPECT_EQ(cut_app_lines(child.output()), 0) << "of " << k_app_lines << " application lines";
}
