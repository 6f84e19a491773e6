// The format checker of the test suite must itself catch broken files, or the writer
// tests that rely on it prove nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edflib/edflib.h"
#include "support/edf_format_checker.h"
#include "support/edf_test_files.h"

using namespace tz9test;

namespace {

// Writes a small valid EDF+ file and returns its bytes, the unbroken baseline that each case
// edits. It has one signal of 2 samples per record, three records and one annotation at 0.5 s.
std::string written_file(const std::string& path) {
    int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, 1);
    edf_set_samplefrequency(h, 0, 2);
    edf_set_physical_maximum(h, 0, 1);
    edf_set_physical_minimum(h, 0, -1);
    edf_set_digital_maximum(h, 0, 10);
    edf_set_digital_minimum(h, 0, -10);
    edfwrite_annotation_utf8(h, 5000, -1, "event");
    int samples[2] = {1, 2};
    for (int r = 0; r < 3; r++) edfwrite_digital_samples(h, samples);
    edfclose_file(h);
    return read_bytes(path);
}

} // namespace

TEST(EdfFormatChecker, FindsEachKindOfBreach) {
    EdfTempDir dir;
    const std::string path = dir.file("c.edf");
    const std::string good = written_file(path);
    ASSERT_THAT(edf_plus_format_problems(path), ::testing::IsEmpty());
    // The header is 256 bytes plus 256 per signal, the annotation signal included: 3 × 256 = 768.
    // The first record's 4 sample bytes (2 samples of 2 bytes) come before its annotation signal.
    const size_t annot0 = 768 + 4; // first record's annotation signal
    // One record is 4 sample bytes plus a 114-byte annotation signal. So annot0 + record + 1 is
    // the first digit after '+' in the second record's time-keeping TAL.
    const size_t record = 4 + 114;
    struct Case {
        const char* name;
        void (*edit)(std::string&, size_t, size_t);
    } cases[] = {
        {"file one byte long", [](std::string& b, size_t, size_t) { b += '\0'; }},
        {"time keeping skips", [](std::string& b, size_t a, size_t r) { b[a + r + 1] = '2'; }},
        {"text not UTF-8", [](std::string& b, size_t a, size_t) { b[b.find("event", a)] = '\xC3'; }},
        {"control byte in text", [](std::string& b, size_t a, size_t) { b[b.find("event", a)] = '\x01'; }},
        {"bytes after padding", [](std::string& b, size_t a, size_t) { b[a + 100] = 'x'; }},
        {"header byte 127", [](std::string& b, size_t, size_t) { b[100] = '\x7F'; }},
        {"record count unfinished", [](std::string& b, size_t, size_t) { b.replace(236, 2, "-1"); }},
        {"reserved not continuous", [](std::string& b, size_t, size_t) { b[196] = 'D'; }},
        {"missing patient subfields", [](std::string& b, size_t, size_t) { b.replace(8, 80, std::string(80, ' ')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the good bytes, so only one breach is present per check.
        std::string bytes = good;
        c.edit(bytes, annot0, record);
        write_bytes(path, bytes);
        EXPECT_THAT(edf_plus_format_problems(path), ::testing::Not(::testing::IsEmpty()));
    }
}
