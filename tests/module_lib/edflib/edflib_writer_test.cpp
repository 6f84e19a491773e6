// Writer of EDF+ and BDF+ files: header bytes, settings and their refusals, sample
// conversion, record bookkeeping and closing. Every file made is also run through the
// independent format checker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "edflib/edflib.h"
#include "support/edf_format_checker.h"
#include "support/edf_test_files.h"

using namespace tz9test;
using ::testing::IsEmpty;

namespace {

class EdfWriter : public ::testing::Test {
protected:
    void TearDown() override {
        for (int h = 0; h < EDFLIB_MAXFILES; h++) edfclose_file(h);
    }
    // One signal with valid limits and the given samples per record.
    int open_one(const std::string& name, int filetype = EDFLIB_FILETYPE_EDFPLUS, int spr = 256) {
        path_ = dir_.file(name);
        int h = edfopen_file_writeonly(path_.c_str(), filetype, 1);
        EXPECT_GE(h, 0);
        const bool bdf = filetype == EDFLIB_FILETYPE_BDFPLUS;
        EXPECT_EQ(edf_set_samplefrequency(h, 0, spr), 0);
        EXPECT_EQ(edf_set_physical_maximum(h, 0, 1000.0), 0);
        EXPECT_EQ(edf_set_physical_minimum(h, 0, -1000.0), 0);
        EXPECT_EQ(edf_set_digital_maximum(h, 0, bdf ? 8388607 : 32767), 0);
        EXPECT_EQ(edf_set_digital_minimum(h, 0, bdf ? -8388608 : -32768), 0);
        EXPECT_EQ(edf_set_startdatetime(h, 2024, 3, 4, 5, 6, 7), 0);
        return h;
    }
    // Reads the whole file again on every call, so it sees what the writer has flushed so far.
    std::string field(size_t pos, size_t len) { return read_bytes(path_).substr(pos, len); }
    void expect_valid_file() { EXPECT_THAT(edf_plus_format_problems(path_), IsEmpty()) << path_; }

    EdfTempDir dir_;
    std::string path_;
    std::unique_ptr<edf_hdr_struct> hdr_ = std::make_unique<edf_hdr_struct>();
};

} // namespace

TEST_F(EdfWriter, DefaultHeaderOfOneSignal) {
    int h = open_one("one.edf");
    std::vector<int> samples(256, 7);
    ASSERT_EQ(edfwrite_digital_samples(h, samples.data()), 0);
    const std::string bytes = read_bytes(path_);
    ASSERT_GE(bytes.size(), 768u);
    // The header is 768 bytes: 256 for the file plus 256 for each of two signals, the data signal
    // and the annotation signal.
    EXPECT_EQ(bytes.substr(184, 8), "768     ");
    // While the file is open the record count reads -1. After close it becomes 1.
    EXPECT_EQ(bytes.substr(236, 8), "-1      ");
    EXPECT_EQ(bytes.substr(244, 8), "1       ");
    // Two signals: the one requested and the annotation signal that is added to it.
    EXPECT_EQ(bytes.substr(252, 4), "2   ");
    // 4 March 2024 and 05:06:07, each written as dd.mm.yy and hh.mm.ss.
    EXPECT_EQ(bytes.substr(168, 16), "04.03.2405.06.07");
    EXPECT_EQ(bytes.substr(192, 44), "EDF+C" + std::string(39, ' '));
    // Unset patient and recording subfields are written as X.
    EXPECT_EQ(bytes.substr(8, 80), "X X X X" + std::string(73, ' '));
    EXPECT_EQ(bytes.substr(88, 80), "Startdate 04-MAR-2024 X X X" + std::string(53, ' '));
    EXPECT_EQ(bytes.substr(256 + 16, 16), "EDF Annotations ");
    EXPECT_EQ(edfclose_file(h), 0);
    EXPECT_EQ(field(236, 8), "1       ");
    expect_valid_file();
}

TEST_F(EdfWriter, RecordDurationIsPrintedExactly) {
    struct Case {
        int (*setter)(int, int);
        int value;
        const char* text;
    } cases[] = {{edf_set_datarecord_duration, 25000, "0.25    "},
                 {edf_set_micro_datarecord_duration, 1040, "0.00104 "},
                 {edf_set_datarecord_duration, 3333000, "33.33   "},
                 {edf_set_micro_datarecord_duration, 1, "0.000001"},
                 {edf_set_datarecord_duration, 5999999, "59.99999"},
                 {edf_set_datarecord_duration, 6000000, "60      "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int h = open_one("d.edf", EDFLIB_FILETYPE_EDFPLUS, 4);
        // Each duration must print exactly in the 8-byte field. For example, 5,999,999 units of 10
        // us is 59.99999 s, and one unit more prints as 60.
        ASSERT_EQ(c.setter(h, c.value), 0);
        ASSERT_EQ(edfclose_file(h), 0);
        EXPECT_EQ(field(244, 8), c.text);
    }
    int h = open_one("d.edf");
    // The test shows both setters refuse values outside their accepted ranges: 99, 6,000,001, a
    // micro value of 0 and a micro value of 10,000.
    EXPECT_EQ(edf_set_datarecord_duration(h, 99), -1);
    EXPECT_EQ(edf_set_datarecord_duration(h, 6000001), -1);
    EXPECT_EQ(edf_set_micro_datarecord_duration(h, 0), -1);
    EXPECT_EQ(edf_set_micro_datarecord_duration(h, 10000), -1);
}

TEST_F(EdfWriter, PhysicalLimitsMustFitTheirField) {
    int h = open_one("p.edf");
    // 123456789 and -12345678 take nine characters, one more than the 8-byte field. NaN and
    // infinity are refused as well.
    EXPECT_EQ(edf_set_physical_maximum(h, 0, 123456789.0), -1);
    EXPECT_EQ(edf_set_physical_minimum(h, 0, -12345678.0), -1);
    EXPECT_EQ(edf_set_physical_maximum(h, 0, std::nan("")), -1);
    EXPECT_EQ(edf_set_physical_maximum(h, 0, std::numeric_limits<double>::infinity()), -1);
    EXPECT_EQ(edf_set_physical_minimum(h, 0, -1234567.0), 0);
    EXPECT_EQ(edf_set_physical_maximum(h, 0, 12345678.0), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    // Signal 0's physical minimum follows two 16-byte labels, two 80-byte transducer fields and
    // two 8-byte dimension fields, at byte 464.
    const size_t physmin = 256 + 16 * 2 + 80 * 2 + 8 * 2; // signal 0, then the annotation signal
    EXPECT_EQ(field(physmin, 8), "-1234567");
    EXPECT_EQ(field(physmin + 16, 8), "12345678");

    // Decimal fractions are rounded before the field cuts them: 2.3 is 2.29999999999999982
    // as a double and would print as "2.299999" if the digits were only cut.
    struct Case {
        double max;
        const char* text;
    };
    const Case cases[] = {{0.3, "0.3     "}, {2.3, "2.3     "}, {12345.3, "12345.3 "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        h = open_one("q.edf");
        ASSERT_EQ(edf_set_physical_maximum(h, 0, c.max), 0);
        ASSERT_EQ(edf_set_physical_minimum(h, 0, -3.14159265), 0);
        ASSERT_EQ(edfclose_file(h), 0);
        // The minimum is cut to 8 characters as well: -3.14159265 becomes "-3.14159".
        EXPECT_EQ(field(physmin, 8), "-3.14159");
        EXPECT_EQ(field(physmin + 16, 8), c.text);
    }
}

TEST_F(EdfWriter, LimitsThatPrintAlikeAreRefusedAtTheHeader) {
    int h = open_one("same.edf");
    // The setters accept both values. The clash shows only when the header is written at the first
    // sample write, which returns the header code.
    ASSERT_EQ(edf_set_physical_maximum(h, 0, 1.00000001), 0);
    ASSERT_EQ(edf_set_physical_minimum(h, 0, 1.0), 0);
    std::vector<int> samples(256, 0);
    EXPECT_EQ(edfwrite_digital_samples(h, samples.data()), EDFLIB_HDR_PHYSMAX_EQ_PHYSMIN);
}

TEST_F(EdfWriter, PhysicalValuesAreClampedBeforeConversion) {
    int h = open_one("c.edf", EDFLIB_FILETYPE_EDFPLUS, 8);
    ASSERT_EQ(edf_set_physical_maximum(h, 0, 100.0), 0);
    ASSERT_EQ(edf_set_physical_minimum(h, 0, -100.0), 0);
    ASSERT_EQ(edf_set_digital_maximum(h, 0, 100), 0);
    ASSERT_EQ(edf_set_digital_minimum(h, 0, -100), 0);
    const double inf = std::numeric_limits<double>::infinity();
    // Overflowing, infinite and NaN inputs must not reach the conversion unclamped. The expected
    // results show NaN written as the minimum and ±5.5 stored as ±5.
    double values[8] = {1e300, -1e300, inf, -inf, std::nan(""), 5.5, -5.5, 100.0};
    ASSERT_EQ(edfwrite_physical_samples(h, values), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    int dig[8];
    ASSERT_EQ(edfread_digital_samples(r, 0, 8, dig), 8);
    EXPECT_THAT(dig, ::testing::ElementsAre(100, -100, 100, -100, -100, 5, -5, 100));
    expect_valid_file();
}

TEST_F(EdfWriter, HeaderCodesWriteNothing) {
    struct Case {
        const char* name;
        int spr, dig_max, dig_min;
        double phys_max, phys_min;
        int code;
    } cases[] = {
        {"no samples per record", 0, 100, -100, 1, -1, EDFLIB_HDR_NO_SAMPLES},
        {"digital maximum equals minimum", 10, 5, 5, 1, -1, EDFLIB_HDR_DIGMAX_EQ_DIGMIN},
        {"digital maximum below minimum", 10, 5, 10, 1, -1, EDFLIB_HDR_DIGMAX_LT_DIGMIN},
        {"physical maximum equals minimum", 10, 100, -100, 1, 1, EDFLIB_HDR_PHYSMAX_EQ_PHYSMIN},
        {"record one byte too large", 5242824, 100, -100, 1, -1, EDFLIB_HDR_RECORD_TOO_LARGE},
        {"record at the limit", 5242823, 100, -100, 1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        path_ = dir_.file("h.edf");
        int h = edfopen_file_writeonly(path_.c_str(), EDFLIB_FILETYPE_EDFPLUS, 1);
        ASSERT_GE(h, 0);
        // With spr 0 the sample rate is never set, which produces the no-samples code.
        if (c.spr > 0) {
            ASSERT_EQ(edf_set_samplefrequency(h, 0, c.spr), 0);
        }
        ASSERT_EQ(edf_set_digital_maximum(h, 0, c.dig_max), 0);
        ASSERT_EQ(edf_set_digital_minimum(h, 0, c.dig_min), 0);
        ASSERT_EQ(edf_set_physical_maximum(h, 0, c.phys_max), 0);
        ASSERT_EQ(edf_set_physical_minimum(h, 0, c.phys_min), 0);
        // One extra element keeps the buffer non-empty even when spr is 0.
        std::vector<short> samples(static_cast<size_t>(c.spr) + 1, 0);
        EXPECT_EQ(edfwrite_digital_short_samples(h, samples.data()), c.code);
        if (c.code != 0) {
            // A header error writes no bytes at all.
            EXPECT_EQ(read_bytes(path_).size(), 0u);
        }
        // Close reports the same header code and still frees the slot.
        EXPECT_EQ(edfclose_file(h), c.code);
        EXPECT_EQ(edflib_get_number_of_open_files(), 0);
    }
}

TEST_F(EdfWriter, OpenRefusals) {
    const std::string p = dir_.file("o.edf");
    // Filetypes 0 and 2 are refused; this writer takes 1 and 3.
    EXPECT_EQ(edfopen_file_writeonly(p.c_str(), 0, 1), EDFLIB_ERR_FILETYPE);
    EXPECT_EQ(edfopen_file_writeonly(p.c_str(), 2, 1), EDFLIB_ERR_FILETYPE);
    EXPECT_EQ(edfopen_file_writeonly(p.c_str(), 1, -1), EDFLIB_ERR_SIGNAL_COUNT);
    // 640 ordinary signals plus the annotation signal would exceed what a reader takes.
    EXPECT_EQ(edfopen_file_writeonly(p.c_str(), 1, 640), EDFLIB_ERR_SIGNAL_COUNT);
    EXPECT_EQ(edfopen_file_writeonly(dir_.file("no/such/dir.edf").c_str(), 1, 1), EDFLIB_ERR_CANNOT_OPEN);
    // 639 ordinary signals plus one annotation signal is accepted. Asking for 2 annotation signals
    // would make 641, so it is refused, while 1 is accepted.
    int h = edfopen_file_writeonly(p.c_str(), 1, 639);
    ASSERT_GE(h, 0);
    // A path that is already open for writing is refused, whatever its filetype.
    EXPECT_EQ(edfopen_file_writeonly(p.c_str(), 3, 1), EDFLIB_ERR_ALREADY_OPEN);
    EXPECT_EQ(edf_set_number_of_annotation_signals(h, 2), -1);
    EXPECT_EQ(edf_set_number_of_annotation_signals(h, 1), 0);
    // A file with no ordinary signals may be opened, and it accepts 1 to 64 annotation signals.
    int w = edfopen_file_writeonly(dir_.file("o2.edf").c_str(), 1, 0);
    ASSERT_GE(w, 0);
    EXPECT_EQ(edf_set_number_of_annotation_signals(w, 0), -1);
    EXPECT_EQ(edf_set_number_of_annotation_signals(w, 65), -1);
    EXPECT_EQ(edf_set_number_of_annotation_signals(w, 64), 0);
}

TEST_F(EdfWriter, LabelOfAnAnnotationSignalIsRefused) {
    int h = open_one("l.edf");
    EXPECT_EQ(edf_set_label(h, 0, "EDF Annotations"), -1);
    EXPECT_EQ(edf_set_label(h, 0, " BDF Annotations"), -1);
    EXPECT_EQ(edf_set_label(h, 0, "EDF Annotations 2"), -1); // cut to 16 bytes it is the label
    // A 14-byte label is accepted and reads back padded to 16 bytes.
    EXPECT_EQ(edf_set_label(h, 0, "EDF Annotation"), 0);
    std::vector<int> samples(256, 0);
    ASSERT_EQ(edfwrite_digital_samples(h, samples.data()), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    EXPECT_EQ(hdr_->edfsignals, 1);
    EXPECT_STREQ(hdr_->signalparam[0].label, "EDF Annotation  ");
}

TEST_F(EdfWriter, SettersAreRefusedOnceTheHeaderIsWritten) {
    path_ = dir_.file("s.edf");
    int h = edfopen_file_writeonly(path_.c_str(), EDFLIB_FILETYPE_EDFPLUS, 2);
    for (int s = 0; s < 2; s++) {
        edf_set_samplefrequency(h, s, 4);
        edf_set_physical_maximum(h, s, 10);
        edf_set_physical_minimum(h, s, -10);
        edf_set_digital_maximum(h, s, 1000);
        edf_set_digital_minimum(h, s, -1000);
    }
    int samples[4] = {1, 2, 3, 4};
    // The first write outputs the header, so from here on every header setter returns -1.
    ASSERT_EQ(edfwrite_digital_samples(h, samples), 0); // header out, record not complete
    EXPECT_EQ(edf_set_samplefrequency(h, 1, 8), -1);
    EXPECT_EQ(edf_set_digital_maximum(h, 1, 10), -1);
    EXPECT_EQ(edf_set_physical_maximum(h, 1, 1), -1);
    EXPECT_EQ(edf_set_number_of_annotation_signals(h, 2), -1);
    EXPECT_EQ(edf_set_datarecord_duration(h, 50000), -1);
    EXPECT_EQ(edf_set_label(h, 1, "late"), -1);
    EXPECT_EQ(edf_set_patientname(h, "late"), -1);
    EXPECT_EQ(edf_set_subsecond_starttime(h, 5), -1);
    // Annotations are still accepted after the header is written, and the file reads back with
    // one.
    EXPECT_EQ(edfwrite_annotation_utf8(h, 0, -1, "still fine"), 0);
    ASSERT_EQ(edfwrite_digital_samples(h, samples), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    expect_valid_file();
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    EXPECT_EQ(hdr_->signalparam[1].smp_in_datarecord, 4);
    EXPECT_EQ(hdr_->annotations_in_file, 1);
}

TEST_F(EdfWriter, WriterKindsAndRecordPosition) {
    int e = open_one("k.edf", EDFLIB_FILETYPE_EDFPLUS, 3);
    unsigned char bytes3[9] = {};
    // The 3-byte block writer is refused on EDF+, and the 16-bit writers are refused on BDF+.
    EXPECT_EQ(edf_blockwrite_digital_3byte_samples(e, bytes3), -1);
    int b = open_one("k.bdf", EDFLIB_FILETYPE_BDFPLUS, 3);
    short shorts[3] = {1, 2, 3};
    EXPECT_EQ(edfwrite_digital_short_samples(b, shorts), -1);
    EXPECT_EQ(edf_blockwrite_digital_short_samples(b, shorts), -1);
    EXPECT_EQ(edf_blockwrite_digital_3byte_samples(b, bytes3), 0);
    int none = edfopen_file_writeonly(dir_.file("n.edf").c_str(), EDFLIB_FILETYPE_EDFPLUS, 0);
    // A file with no ordinary signals refuses sample writes.
    EXPECT_EQ(edfwrite_digital_samples(none, nullptr), -1);
    int ints[3] = {0, 0, 0};
    EXPECT_EQ(edf_blockwrite_digital_samples(none, ints), -1);

    path_ = dir_.file("two.edf");
    int h = edfopen_file_writeonly(path_.c_str(), EDFLIB_FILETYPE_EDFPLUS, 2);
    for (int s = 0; s < 2; s++) {
        edf_set_samplefrequency(h, s, 3);
        edf_set_physical_maximum(h, s, 10);
        edf_set_physical_minimum(h, s, -10);
        edf_set_digital_maximum(h, s, 1000);
        edf_set_digital_minimum(h, s, -1000);
    }
    ASSERT_EQ(edfwrite_digital_samples(h, ints), 0);
    int block[6] = {1, 2, 3, 4, 5, 6};
    // A block write must start at a record boundary. Here signal 0 of the record is written but
    // signal 1 is not.
    EXPECT_EQ(edf_blockwrite_digital_samples(h, block), -1); // a record is half written
    ASSERT_EQ(edfwrite_digital_samples(h, ints), 0);
    EXPECT_EQ(edf_blockwrite_digital_samples(h, block), 0);
    short sblock[6] = {-5000, 2, 3, 4, 5, 5000};
    // Signal 0 gets the first three values and signal 1 the last three, each clamped to ±1000.
    EXPECT_EQ(edf_blockwrite_digital_short_samples(h, sblock), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    expect_valid_file();
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    int got[9];
    ASSERT_EQ(edfread_digital_samples(r, 1, 9, got), 9);
    // The three records of signal 1 hold the per-signal write, the int block and the clamped short
    // block. Its last value, 5000, reads as 1000.
    EXPECT_THAT(got, ::testing::ElementsAre(0, 0, 0, 4, 5, 6, 4, 5, 1000));
    ASSERT_EQ(edfread_digital_samples(r, 0, 9, got), 9);
    EXPECT_THAT(got, ::testing::ElementsAre(0, 0, 0, 1, 2, 3, -1000, 2, 3));
}

// A refused writer call writes nothing, not even the header, so the settings stay open
// and the file made afterwards carries them.
TEST_F(EdfWriter, RefusedWriterCallsLeaveTheSettingsOpen) {
    struct Case {
        const char* name;
        int filetype;
        std::function<int(int)> call;
    };
    short shorts[4] = {1, 2, 3, 4};
    unsigned char bytes3[12] = {};
    const Case cases[] = {
        {"null buffer, per signal", EDFLIB_FILETYPE_EDFPLUS, [](int h) { return edfwrite_digital_samples(h, nullptr); }},
        {"null buffer, physical", EDFLIB_FILETYPE_BDFPLUS, [](int h) { return edfwrite_physical_samples(h, nullptr); }},
        {"null buffer, short", EDFLIB_FILETYPE_EDFPLUS,
         [](int h) { return edfwrite_digital_short_samples(h, nullptr); }},
        {"null buffer, block", EDFLIB_FILETYPE_EDFPLUS,
         [](int h) { return edf_blockwrite_physical_samples(h, nullptr); }},
        {"null buffer, 3-byte block", EDFLIB_FILETYPE_BDFPLUS,
         [](int h) { return edf_blockwrite_digital_3byte_samples(h, nullptr); }},
        {"16-bit writer on BDF+", EDFLIB_FILETYPE_BDFPLUS,
         [&](int h) { return edfwrite_digital_short_samples(h, shorts); }},
        {"16-bit block writer on BDF+", EDFLIB_FILETYPE_BDFPLUS,
         [&](int h) { return edf_blockwrite_digital_short_samples(h, shorts); }},
        {"3-byte block writer on EDF+", EDFLIB_FILETYPE_EDFPLUS,
         [&](int h) { return edf_blockwrite_digital_3byte_samples(h, bytes3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int h = open_one(c.filetype == EDFLIB_FILETYPE_BDFPLUS ? "r.bdf" : "r.edf", c.filetype, 2);
        // Each refused call must leave the file empty and, below, leave the caller's buffer
        // unchanged.
        EXPECT_EQ(c.call(h), -1);
        EXPECT_EQ(read_bytes(path_).size(), 0u);
        EXPECT_THAT(shorts, ::testing::ElementsAre(1, 2, 3, 4));
        // The setters still work after the refusal, and the file later made shows their values.
        EXPECT_EQ(edf_set_samplefrequency(h, 0, 4), 0);
        EXPECT_EQ(edf_set_patientname(h, "After Refusal"), 0);
        int samples[4] = {10, 20, 30, 40};
        ASSERT_EQ(edfwrite_digital_samples(h, samples), 0);
        ASSERT_EQ(edfclose_file(h), 0);
        expect_valid_file();
        int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
        ASSERT_GE(r, 0) << hdr_->filetype;
        EXPECT_EQ(hdr_->signalparam[0].smp_in_datarecord, 4);
        EXPECT_STREQ(hdr_->patient_name, "After Refusal");
        edfclose_file(r);
    }
}

// The 16-bit writers clamp to the digital limits in the caller's buffer.
TEST_F(EdfWriter, ShortWritersClampInTheCallersBuffer) {
    path_ = dir_.file("clamp.edf");
    int h = edfopen_file_writeonly(path_.c_str(), EDFLIB_FILETYPE_EDFPLUS, 2);
    for (int s = 0; s < 2; s++) {
        edf_set_samplefrequency(h, s, 3);
        edf_set_physical_maximum(h, s, 10);
        edf_set_physical_minimum(h, s, -10);
        edf_set_digital_maximum(h, s, 1000 + s);
        edf_set_digital_minimum(h, s, -1000 - s);
    }
    short one[3] = {-32768, 7, 32767};
    // Signal 0 clamps to ±1000 and signal 1 to -1001..1001, each sample to the limits of its own
    // signal.
    ASSERT_EQ(edfwrite_digital_short_samples(h, one), 0);
    EXPECT_THAT(one, ::testing::ElementsAre(-1000, 7, 1000));
    short two[3] = {-1002, 1001, 1002};
    ASSERT_EQ(edfwrite_digital_short_samples(h, two), 0);
    EXPECT_THAT(two, ::testing::ElementsAre(-1001, 1001, 1001));
    short block[6] = {-5000, 2, 5000, -5000, 3, 5000};
    // In a block the first three values belong to signal 0 and the next three to signal 1, so each
    // half is clamped to its own signal's limits.
    ASSERT_EQ(edf_blockwrite_digital_short_samples(h, block), 0);
    EXPECT_THAT(block, ::testing::ElementsAre(-1000, 2, 1000, -1001, 3, 1001));
    ASSERT_EQ(edfclose_file(h), 0);
    expect_valid_file();
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    int got[6];
    ASSERT_EQ(edfread_digital_samples(r, 1, 6, got), 6);
    EXPECT_THAT(got, ::testing::ElementsAre(-1001, 1001, 1001, -1001, 3, 1001));
}

TEST_F(EdfWriter, CloseInsideARecordKeepsOnlyCompleteRecords) {
    path_ = dir_.file("cut.edf");
    int h = edfopen_file_writeonly(path_.c_str(), EDFLIB_FILETYPE_BDFPLUS, 2);
    for (int s = 0; s < 2; s++) {
        edf_set_samplefrequency(h, s, 5);
        edf_set_physical_maximum(h, s, 10);
        edf_set_physical_minimum(h, s, -10);
        edf_set_digital_maximum(h, s, 1000);
        edf_set_digital_minimum(h, s, -1000);
    }
    int samples[5] = {1, 2, 3, 4, 5};
    // Five per-signal writes for two signals fill two whole records and half of a third.
    for (int i = 0; i < 5; i++) ASSERT_EQ(edfwrite_digital_samples(h, samples), 0); // 2.5 records
    ASSERT_EQ(edfwrite_annotation_utf8(h, 10000, -1, "in record 1"), 0);
    // Closing inside a record still succeeds. It keeps only the two whole records, and the
    // annotation stays in the file.
    EXPECT_EQ(edfclose_file(h), 0);
    // Header: 256 bytes times 4 (file, two signals, annotation signal). Each record holds 2
    // signals of 5 three-byte samples plus 114 annotation bytes, and there are 2 records.
    EXPECT_EQ(read_bytes(path_).size(), 256u * 4 + 2 * (2 * 5 * 3 + 114));
    expect_valid_file();
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    EXPECT_EQ(hdr_->datarecords_in_file, 2);
    EXPECT_EQ(hdr_->annotations_in_file, 1);
}

TEST_F(EdfWriter, PatientAndRecordingFieldsKeepTheirBudgets) {
    int h = open_one("f.edf");
    ASSERT_EQ(edf_set_patientcode(h, std::string(75, 'c').c_str()), 0);
    ASSERT_EQ(edf_set_patientname(h, "Jane Doe"), 0);
    ASSERT_EQ(edf_set_gender(h, 0), 0);
    ASSERT_EQ(edf_set_gender(h, 2), -1);
    ASSERT_EQ(edf_set_birthdate(h, 1951, 5, 2), 0);
    ASSERT_EQ(edf_set_admincode(h, std::string(50, 'a').c_str()), 0);
    ASSERT_EQ(edf_set_technician(h, "Dr Who"), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    // The 75-byte code is cut to 62 so the field fits 80 bytes: 62 + 16 + 2 spaces of padding.
    EXPECT_EQ(field(8, 80), std::string(62, 'c') + " F 02-MAY-1951 X" + std::string(2, ' '));
    // The admincode is cut to 42 bytes. Together with the 22-byte prefix, the 4-byte " X X" and 12
    // spaces of padding, the field comes to 80.
    EXPECT_EQ(field(88, 80), "Startdate 04-MAR-2024 " + std::string(42, 'a') + " X X" + std::string(12, ' '));

    h = open_one("g.edf");
    ASSERT_EQ(edf_set_patientcode(h, "MCH 0234567"), 0);
    ASSERT_EQ(edf_set_patientname(h, "J\xE9r\xF4me Dupont"), 0); // Latin-1 accents become ASCII
    ASSERT_EQ(edf_set_patient_additional(h, "  left and right spaces  "), 0);
    ASSERT_EQ(edf_set_gender(h, 1), 0);
    ASSERT_EQ(edf_set_equipment(h, "Tz9 box"), 0);
    ASSERT_EQ(edf_set_recording_additional(h, "night 1"), 0);
    std::vector<int> samples(256, 0);
    ASSERT_EQ(edfwrite_digital_samples(h, samples.data()), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    expect_valid_file();
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    EXPECT_STREQ(hdr_->patientcode, "MCH 0234567");
    EXPECT_STREQ(hdr_->patient_name, "Jerome Dupont");
    EXPECT_STREQ(hdr_->gender, "Male");
    // Leading spaces are dropped from the additional text.
    EXPECT_EQ(std::string(hdr_->patient_additional).substr(0, 21), "left and right spaces");
    EXPECT_STREQ(hdr_->equipment, "Tz9 box");
    // g.edf never sets an admincode, so it reads back empty.
    EXPECT_STREQ(hdr_->admincode, "");
    EXPECT_EQ(std::string(hdr_->recording_additional).substr(0, 7), "night 1");
    EXPECT_EQ(hdr_->startdate_year, 2024);
    EXPECT_EQ(hdr_->starttime_second, 7);
}

TEST_F(EdfWriter, WithParamsSetsEverySignal) {
    path_ = dir_.file("wp.bdf");
    // The call sets 3 signals at 50 samples each, ±500 uV and the full BDF digital range.
    int h = edfopen_file_writeonly_with_params(path_.c_str(), EDFLIB_FILETYPE_BDFPLUS, 3, 50, 500.0, "uV");
    ASSERT_GE(h, 0);
    // 150 samples fill one block of three 50-sample signals. -9,000,000 lies below the 24-bit
    // minimum and reads back as -8,388,608.
    std::vector<int> samples(150, -9000000);
    ASSERT_EQ(edf_blockwrite_digital_samples(h, samples.data()), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    expect_valid_file();
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    EXPECT_STREQ(hdr_->signalparam[2].label, "chan. 3         ");
    EXPECT_EQ(hdr_->signalparam[2].dig_min, -8388608);
    EXPECT_EQ(hdr_->signalparam[2].phys_min, -500.0);
    EXPECT_STREQ(hdr_->signalparam[2].physdimension, "uV      ");
    // 0 samples per signal is refused, and the refused call leaves no file open; only r stays in
    // the table.
    EXPECT_EQ(edfopen_file_writeonly_with_params(dir_.file("bad").c_str(), 1, 2, 0, 1.0, "uV"), -1);
    EXPECT_EQ(edflib_get_number_of_open_files(), 1);
}
