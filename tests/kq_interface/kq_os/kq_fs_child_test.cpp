// Every file the library opens stays this process's own: a child process started with
// inherited handles (as a program that redirects a child's standard streams starts it)
// gets no copy, so a file closed here is closed, and on Windows no longer locked,
// whatever the child does meanwhile. One row per way the library opens a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "edflib/edflib.h"
#include "kq_fs.h"
#include "support/edf_test_files.h"
#include "support/tz9_child_process.h"
#include "sws_detector/sws_detector.h"

namespace {

using Close = std::function<void()>;

struct OpenCase {
    const char* name;
    // Opens the file at path the library's way; the function that closes it, or an
    // empty one when the open failed.
    std::function<Close(const std::string& path)> open;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

TEST(FileChildChild, DISABLED_WaitsForParent) {
    tz9test::child_say("waiting");
    tz9test::child_wait_for_parent();
}

class FileChild : public ::testing::TestWithParam<OpenCase> {};

TEST_P(FileChild, FileClosedHereIsHeldByNoChild) {
    tz9test::EdfTempDir dir;
    const std::string path = dir.file("held.edf");
    const Close close = GetParam().open(path);
    ASSERT_TRUE(close) << "not opened";
    auto child = tz9test::start_child_saying("FileChildChild.DISABLED_WaitsForParent", "waiting");
    ASSERT_NE(child, nullptr) << "the child did not start";
    close();
    EXPECT_FALSE(child->holds_file(path));
    int code = 0;
    EXPECT_FALSE(child->ended_within(0, &code)) << "the child ended early: " << child->output();
    child->release();
    EXPECT_EQ(child->wait(), 0);
}

Close open_stream(const std::string& path) {
    FILE* file = kq_fs_open(c_str_view(path.c_str()), "w");
    if (file == nullptr) return Close();
    return [file] { std::fclose(file); };
}

Close open_edf_writer(const std::string& path) {
    const int handle = edfopen_file_writeonly_with_params(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, 1, 100, 100.0, "uV");
    if (handle < 0) return Close();
    return [handle] { edfclose_file(handle); };
}

Close open_edf_reader(const std::string& path) {
    tz9test::RawEdf edf = tz9test::raw_template(false, true, 1, 10);
    edf.records = "1";
    tz9test::write_bytes(path, edf.header() + tz9test::raw_body(
                                                  edf, 1, [](long long, int, int) { return 0; },
                                                  tz9test::raw_time_keeping));
    auto header = std::make_shared<edf_hdr_struct>();
    if (edfopen_file_readonly(path.c_str(), header.get(), EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0) return Close();
    return [header] { edfclose_file(header->handle); };
}

Close open_detector_log(const std::string& path) {
    const AudioStiParam param = audio_sti_param_init();
    SwsDetector* det = sws_detector_creat(&param, nullptr);
    if (det == nullptr) return Close();
    sws_detector_start(det, c_str_view(path.c_str()), 0);
    return [det] { sws_detector_del(det); };
}

INSTANTIATE_TEST_SUITE_P(Opens, FileChild,
                         ::testing::Values(OpenCase{"stream", &open_stream}, OpenCase{"edf_writer", &open_edf_writer},
                                           OpenCase{"edf_reader", &open_edf_reader},
                                           OpenCase{"detector_log", &open_detector_log}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

}  // namespace
