/*
 * Checks the kq_fs path and directory helpers. String-only cases (joining, splitting, sorting
 * listing records) run on in-memory data. Listing, type tests, creation, removal, renaming and
 * opening run in the TempDirFs fixture, which makes a randomly named directory under the temporary
 * folder before each test and deletes it afterwards. Paths reach the library as CStrView values
 * built from s.c_str(), so each std::string must stay alive while its view is in use. Captured
 * stdout and LogCapture check the exact lines some calls print.
 */
#include "kq_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "private/POSIX/kq_dirent.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

CStrView view(const std::string& s) { return c_str_view(s.c_str()); }

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDirFs : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random_device draws make the name unlikely to clash; create_directories also makes
        // missing parents and does not fail on a directory that already exists.
        root_ = (fs::temp_directory_path() / ("tz9_fs_" + std::to_string(rd()) + std::to_string(rd()))).generic_string();
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // generic_string gives the root with forward slashes, so every joined path uses one separator
    // style, on Windows too.
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void write_file(const std::string& rel, size_t size) const {
        // The temporary ofstream is flushed and closed at the end of the statement, so the file
        // already has its full size at the next step.
        std::ofstream(path(rel), std::ios::binary) << std::string(size, 'x');
    }
    void make_dir(const std::string& rel) const { fs::create_directories(path(rel)); }

    std::string root_;
};

TEST(KqFsJoin, Cases) {
    struct Case {
        std::string a, b;
        size_t buf;
        bool ok;
        std::string out;
    } cases[] = {
        {"a/", "b", 64, true, "a/b"},
        {"a", "b", 64, true, "a/b"},
        {"a\\", "b", 64, true, "a/b"},
        {"a", "/b", 64, true, "a//b"},
        {"", "b", 64, false, ""},
        {"a", "", 64, false, ""},
        {"abc", "def", 8, true, "abc/def"},
        {"abc", "def", 7, false, ""},
        {std::string(127, 'a'), std::string(127, 'b'), 1024, true, std::string(127, 'a') + "/" + std::string(127, 'b')},
        {std::string(127, 'a'), std::string(128, 'b'), 1024, false, ""},  // 257 bytes with the NUL
    };
    for (const auto& c : cases) {
        std::vector<char> out(c.buf, '#');
        bool ok = kq_fs_dirjoin(out.data(), out.size(), view(c.a), view(c.b));
        EXPECT_EQ(ok, c.ok) << c.a << " + " << c.b;
        if (ok) { EXPECT_EQ(std::string(out.data()), c.out); }
    }
}

TEST(KqFsNames, DirnameAndBasename) {
    struct Case {
        std::string path, dir, base;
    } cases[] = {
        {"a/b/c", "a/b", "c"},    {"dir\\file", "dir", "file"}, {"a\\b/c", "a\\b", "c"},
        {"name", "", ""},         {"/top", "", "top"},          {"a/b/", "a/b", ""},
    };
    // The last separator of either kind splits the path, so "a\b/c" keeps its backslash in the
    // directory part. A name with no separator gives an empty dir and an empty base, a leading
    // slash gives an empty dir, and a trailing slash gives an empty base. Results are read by
    // pointer and length, not to a NUL.
    for (const auto& c : cases) {
        CStrView d = kq_fs_dirname(view(c.path));
        CStrView b = kq_fs_basename(view(c.path));
        EXPECT_EQ(std::string(d.c_str, static_cast<size_t>(d.len)), c.dir) << c.path;
        EXPECT_EQ(std::string(b.c_str, static_cast<size_t>(b.len)), c.base) << c.path;
    }
}

// Zero-initialises the record first; snprintf truncates an overlong name to fit d_name and keeps
// it NUL-terminated.
kqfsinfo entry(const char* name, bool is_dir, int64_t ctime, int64_t mtime, int32_t size) {
    kqfsinfo e{};
    e.is_dir = is_dir;
    snprintf(e.d_name, sizeof e.d_name, "%s", name);
    e.ctime = ctime;
    e.file.mtime = mtime;
    e.file.size = size;
    return e;
}

// Takes the entries by value, so every case sorts the same unsorted b, d, a, c order. A nonzero
// return fails the test, but the names are still returned.
std::vector<std::string> sorted_names(std::vector<kqfsinfo> entries, int sort_type) {
    EXPECT_EQ(kq_fs_listdir_sort(entries.data(), static_cast<int>(entries.size()), sort_type), 0);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.d_name);
    return names;
}

// Low digit 1 sorts by ctime, 2 by mtime, 3 by name, 4 by size; 0x2000 sorts ascending and 0x1000
// descending. For ctime that gives d(10), a(20), b(30), c(40), or the reverse. d's mtime and size
// of 0 put it first ascending and last descending.
TEST(KqFsSort, ByKeyAndDirection) {
    std::vector<kqfsinfo> entries = {entry("b", false, 30, 20, 5), entry("d", true, 10, 0, 0),
                                     entry("a", false, 20, 30, 9), entry("c", false, 40, 10, 1)};
    struct Case {
        int sort_type;
        std::vector<std::string> names;
    } cases[] = {
        {0x2003, {"a", "b", "c", "d"}},
        {0x1003, {"d", "c", "b", "a"}},
        {0x2001, {"d", "a", "b", "c"}},
        {0x1001, {"c", "b", "a", "d"}},
        {0x2002, {"d", "c", "b", "a"}},  // directories first, then by mtime
        {0x1002, {"a", "b", "c", "d"}},
        {0x2004, {"d", "c", "b", "a"}},  // directories first, then by size
        {0x1004, {"a", "b", "c", "d"}},
        {0x2005, {"b", "d", "a", "c"}},  // type key keeps the order ascending
    };
    for (const auto& c : cases) EXPECT_EQ(sorted_names(entries, c.sort_type), c.names) << std::hex << c.sort_type;
}

// The vector is sized to count, the most the listing may fill, then shrunk to the number returned.
// A missing directory returns 0, which gives an empty vector.
std::vector<kqfsinfo> list(const std::string& dir, int count) {
    std::vector<kqfsinfo> out(static_cast<size_t>(count));
    int n = kq_fs_listdir(view(dir), out.data(), count);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST_F(TempDirFs, ListingHoldsParentAndEntriesButNotDot) {
    write_file("f1", 10);
    write_file("f2", 300);
    make_dir("sub");
    auto entries = list(root_, 16);
    ASSERT_EQ(entries.size(), 4u);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.d_name);
    // Sorted before comparing, since the order in which the directory yields entries is not fixed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"..", "f1", "f2", "sub"}));
    for (const auto& e : entries) {
        std::string n = e.d_name;
        EXPECT_EQ(e.is_dir, n == ".." || n == "sub") << n;
        if (n == "f1") { EXPECT_EQ(e.file.size, 10); }
        if (n == "f2") { EXPECT_EQ(e.file.size, 300); }
        if (n == "f1") { EXPECT_GT(e.file.mtime, 0); }
    }
    // A count below the number of entries cuts the listing short instead of failing.
    // kq_fs_dir_count counts the same four entries, .. included.
    EXPECT_EQ(list(root_, 2).size(), 2u);
    EXPECT_EQ(kq_fs_dir_count(view(root_)), 4);
    EXPECT_EQ(list(path("missing"), 4).size(), 0u);
    EXPECT_EQ(kq_fs_dir_count(view(path("missing"))), 0);
}

TEST_F(TempDirFs, ListingFillsSizesSoTheSortWorks) {
    write_file("big", 500);
    write_file("small", 5);
    write_file("mid", 50);
    make_dir("d");
    auto entries = list(root_, 16);
    // The directories d and .. sort ahead of the files, which is why entries 0 and 1 are checked
    // as directories. The files can only come out small, mid, big if the listing filled in their
    // sizes.
    kq_fs_listdir_sort(entries.data(), static_cast<int>(entries.size()), e_sort_size | e_sort_increment);
    std::vector<std::string> files;
    for (const auto& e : entries)
        if (!e.is_dir) files.push_back(e.d_name);
    EXPECT_EQ(files, (std::vector<std::string>{"small", "mid", "big"}));
    EXPECT_TRUE(entries[0].is_dir && entries[1].is_dir);
}

TEST_F(TempDirFs, TwoStreamsAtOnceEachSeeTheirOwnDirectory) {
    make_dir("x");
    make_dir("y");
    write_file("x/only_x", 1);
    write_file("y/only_y", 1);
    // Both directories are opened before either is read, so any state shared between streams would
    // show only_y among a's names.
    KqDir* a = kq_opendir(path("x").c_str());
    KqDir* b = kq_opendir(path("y").c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<std::string> na, nb;
    while (kq_dirent* e = kq_readdir(a)) na.push_back(e->d_name);
    while (kq_dirent* e = kq_readdir(b)) nb.push_back(e->d_name);
    EXPECT_EQ(kq_closedir(a), 0);
    EXPECT_EQ(kq_closedir(b), 0);
    EXPECT_NE(std::find(na.begin(), na.end(), "only_x"), na.end());
    EXPECT_NE(std::find(nb.begin(), nb.end(), "only_y"), nb.end());
    EXPECT_EQ(std::find(na.begin(), na.end(), "only_y"), na.end());
    EXPECT_EQ(kq_closedir(nullptr), -1);
    EXPECT_EQ(kq_readdir(nullptr), nullptr);
}

// A missing path is neither file nor directory, and its size reads 0, the same as a directory's.
TEST_F(TempDirFs, TypeTests) {
    write_file("f", 3);
    make_dir("d");
    struct Case {
        std::string rel;
        bool dir, file, exist;
        size_t size;
    } cases[] = {
        {"f", false, true, true, 3}, {"d", true, false, true, 0}, {"none", false, false, false, 0}};
    for (const auto& c : cases) {
        std::string p = path(c.rel);
        EXPECT_EQ(kq_fs_is_dir(view(p)), c.dir) << c.rel;
        EXPECT_EQ(kq_fs_is_file(view(p)), c.file) << c.rel;
        EXPECT_EQ(kq_fs_is_exist(view(p)), c.exist) << c.rel;
        EXPECT_EQ(kq_fs_get_size(view(p)), c.size) << c.rel;
    }
}

TEST_F(TempDirFs, CreatDirReportsWhatHappened) {
    std::string d = path("new");
    testing::internal::CaptureStdout();
    EXPECT_EQ(kq_fs_creat_dir(view(d)), 0);
    EXPECT_EQ(kq_fs_creat_dir(view(d)), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The printed lines are matched character for character, including "is exist" followed
    // directly by the path and the trailing newline. Changing the message text breaks this test.
    EXPECT_NE(out.find("creat_dir success " + d + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("creat_dir is exist" + d + "\n"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(d));

    write_file("file", 1);
    // A regular file of that name also makes creation return -1.
    EXPECT_EQ(kq_fs_creat_dir(view(path("file"))), -1);
    // A parent that does not exist: creation fails and says so.
    testing::internal::CaptureStdout();
    // Creation makes one level only. Without the parents it returns -1 and prints no success line.
    EXPECT_EQ(kq_fs_creat_dir(view(path("no/such/child"))), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("success"), std::string::npos);
}

TEST_F(TempDirFs, MakedirsCreatesTheChainOnAnAbsolutePath) {
    // Stdout is captured only to keep the calls' printing out of the test output; it is read and
    // dropped at the end.
    testing::internal::CaptureStdout();
    std::string deep = path("x/y/z");
    EXPECT_EQ(kq_fs_makedirs(view(deep)), 0);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(kq_fs_makedirs(view(deep + "/")), 0);  // all there already
    // Backslashes count as separators, so the chain p/q/r is created.
    std::string back = path("p\\q\\r");
    EXPECT_EQ(kq_fs_makedirs(view(back)), 0);
    EXPECT_TRUE(fs::is_directory(path("p/q/r")));
    write_file("blocker", 1);
    // A regular file in the chain makes the call return -1, as does an empty path.
    EXPECT_EQ(kq_fs_makedirs(view(path("blocker/sub"))), -1);
    EXPECT_EQ(kq_fs_makedirs(view(std::string())), -1);
    testing::internal::GetCapturedStdout();
}

// Removes the files and empty subdirectories of t, then t itself; a trailing slash is accepted. In
// u, a nonempty subdirectory makes the call return false after u's plain files are gone, leaving
// u/full_sub/inner. A plain file path is simply removed.
TEST_F(TempDirFs, RmtreeRemovesOneLevel) {
    make_dir("t/empty_sub");
    write_file("t/a", 1);
    write_file("t/b", 2);
    EXPECT_TRUE(kq_fs_rmtree(view(path("t/"))));
    EXPECT_FALSE(fs::exists(path("t")));

    make_dir("u/full_sub");
    write_file("u/full_sub/inner", 1);
    write_file("u/a", 1);
    EXPECT_FALSE(kq_fs_rmtree(view(path("u"))));
    EXPECT_TRUE(fs::exists(path("u/full_sub/inner")));
    EXPECT_FALSE(fs::exists(path("u/a")));

    write_file("plain", 1);
    EXPECT_TRUE(kq_fs_rmtree(view(path("plain"))));
    EXPECT_FALSE(fs::exists(path("plain")));
}

TEST_F(TempDirFs, RmtreeRefusesDotPathsAndMissingOnes) {
    make_dir("keep");
    write_file("keep/f", 1);
    // Paths ending in . or .., with or without a trailing slash, the empty path, the root and a
    // missing path all return false, and nothing under keep is removed.
    for (std::string p : {path("keep/."), path("keep/.."), path("keep/./"), std::string(""), std::string("/"),
                          path("missing")}) {
        EXPECT_FALSE(kq_fs_rmtree(view(p))) << p;
    }
    EXPECT_TRUE(fs::exists(path("keep/f")));
}

TEST_F(TempDirFs, RenameAndItsFailureLine) {
    write_file("old", 1);
    EXPECT_TRUE(kq_fs_rename(view(path("old")), view(path("new"))));
    EXPECT_TRUE(fs::exists(path("new")));
    // The capture starts after the successful rename, so it sees only the failure line, which
    // carries -1 and both paths.
    tz9test::LogCapture capture;
    EXPECT_FALSE(kq_fs_rename(view(path("gone")), view(path("other"))));
    EXPECT_TRUE(capture.contains("kq_fs_rename: rename fail -1, " + path("gone") + " to " + path("other") + "\n"));
}

TEST_F(TempDirFs, OpenAndRemove) {
    FILE* f = kq_fs_open(view(path("w")), "wb");
    ASSERT_NE(f, nullptr);
    fputs("hi", f);
    fclose(f);
    EXPECT_EQ(kq_fs_get_size(view(path("w"))), 2u);
    EXPECT_TRUE(kq_fs_rm(view(path("w"))));
    // Removing a file already gone returns false, and so does moving a missing source.
    EXPECT_FALSE(kq_fs_rm(view(path("w"))));
    EXPECT_FALSE(kq_fs_move(view(path("a")), view(path("b"))));
}

TEST(KqFsCwd, MatchesTheProcessDirectory) {
    CStrView cwd = kq_fs_get_cwd();
    std::string expected = fs::current_path().string();
    // Compared only when the working directory is under 100 characters; longer ones are not
    // checked.
    if (expected.size() < 100) { EXPECT_EQ(std::string(cwd.c_str, static_cast<size_t>(cwd.len)), expected); }
}

}  // namespace
