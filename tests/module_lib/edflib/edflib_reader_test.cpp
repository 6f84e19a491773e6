// Reader of EDF, EDF+, BDF and BDF+ files: header validation (one malformed file per
// check), the header summary, sample reading, positioning and the file table.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "edflib/edflib.h"
#include "support/edf_test_files.h"

using namespace tz9test;

namespace {

// Gives the value stored at sample i of a signal in a given record, and is reused to predict what
// reads return. The sum taken modulo 3000 and shifted by 1500 always lies in [-1500, 1499]. For
// example, record 2, signal 0, i 5 gives 2005 - 1500 = 505.
int sample_pattern(long long record, int signal, int i) {
    return static_cast<int>((record * 1000 + signal * 100 + i) % 3000) - 1500;
}

class EdfReader : public ::testing::Test {
protected:
    // Closes every slot in the file table, so a test that stops at a failed assertion with a file
    // still open cannot change the open-file counts that later tests check. Closing a slot that is
    // not in use returns -1, which is ignored here.
    void TearDown() override {
        for (int h = 0; h < EDFLIB_MAXFILES; h++) edfclose_file(h);
    }
    // Opens a file built from a raw header and records; returns the handle, code in *code.
    int open_raw(RawEdf edf, long long records, int mode = EDFLIB_READ_ALL_ANNOTATIONS,
                 const std::string& name = "f.edf") {
        // Writes the file, then opens it with the shared header struct. On a refusal the code ends
        // up in hdr_->filetype.
        std::string path = dir_.file(name);
        // The record count field is set from the same number used to build the body, so the header
        // and the file size agree unless a case changes one of them on purpose.
        edf.records = std::to_string(records);
        write_bytes(path, edf.header() + raw_body(edf, records, sample_pattern, raw_time_keeping));
        return edfopen_file_readonly(path.c_str(), hdr_.get(), mode);
    }
    EdfTempDir dir_;
    // Every open in a test fills this one struct, so each check reads the result of the latest
    // open.
    std::unique_ptr<edf_hdr_struct> hdr_ = std::make_unique<edf_hdr_struct>();
};

// One refused file: header edits its fields before they are rendered, bytes edits the finished
// file, and either may be null. code is the filetype the reader must report.
struct MalformedCase {
    const char* name;
    bool bdf;
    std::function<void(RawEdf&)> header;
    std::function<void(std::string&)> bytes;
    int code;
};

// The pointer-to-member lets one helper overwrite any string field of signal i.
void set_sig(RawEdf& e, int i, std::string RawEdfSignal::*field, const std::string& v) { e.signals[i].*field = v; }

// Every case applies to the same template, in which signal 2 is the annotation signal. Each case
// breaks one rule and leaves the rest valid. All expect -3 except the discontinuous files, which
// expect -10.
const MalformedCase kMalformed[] = {
    {"one byte too long", false, nullptr, [](std::string& b) { b += '\0'; }, -3},
    {"one byte too short", false, nullptr, [](std::string& b) { b.pop_back(); }, -3},
    {"unfinished record count -1", false, [](RawEdf& e) { e.records = "-1"; }, nullptr, -3},
    {"zero records", false, [](RawEdf& e) { e.records = "0"; }, nullptr, -3},
    {"record count with inner space", false, [](RawEdf& e) { e.records = "1 2"; }, nullptr, -3},
    {"version not 0", false, [](RawEdf& e) { e.version = "1"; }, nullptr, -3},
    {"BDF version misspelt", true, [](RawEdf& e) { e.version = std::string("\xFF") + "BIOSEMX"; }, nullptr, -3},
    {"control byte in patient", false, [](RawEdf& e) { e.patient[3] = '\x01'; }, nullptr, -3},
    {"byte 127 in recording", false, [](RawEdf& e) { e.recording += '\x7F'; }, nullptr, -3},
    {"day 32", false, [](RawEdf& e) { e.startdate = "32.02.23"; }, nullptr, -3},
    {"day 0", false, [](RawEdf& e) { e.startdate = "00.02.23"; }, nullptr, -3},
    {"month 13", false, [](RawEdf& e) { e.startdate = "01.13.23"; }, nullptr, -3},
    {"date with dashes", false, [](RawEdf& e) { e.startdate = "01-02-23"; }, nullptr, -3},
    {"date with letter", false, [](RawEdf& e) { e.startdate = "0a.02.23"; }, nullptr, -3},
    {"hour 24", false, [](RawEdf& e) { e.starttime = "24.00.00"; }, nullptr, -3},
    {"minute 60", false, [](RawEdf& e) { e.starttime = "12.60.00"; }, nullptr, -3},
    {"time with colons", false, [](RawEdf& e) { e.starttime = "12:00:00"; }, nullptr, -3},
    {"header size off by 256", false, [](RawEdf& e) { e.hdrsize = "768"; }, nullptr, -3},
    {"zero signals", false, [](RawEdf& e) { e.nsignals = "0"; }, nullptr, -3},
    {"641 signals", false, [](RawEdf& e) { e.nsignals = "641"; }, nullptr, -3},
    {"signal count not a number", false, [](RawEdf& e) { e.nsignals = "x"; }, nullptr, -3},
    {"duration not a number", false, [](RawEdf& e) { e.duration = "one"; }, nullptr, -3},
    {"negative duration", false, [](RawEdf& e) { e.duration = "-1"; }, nullptr, -3},
    {"zero duration with samples", false, [](RawEdf& e) { e.duration = "0"; }, nullptr, -3},
    {"exponent without digits", false, [](RawEdf& e) { e.duration = "1e"; }, nullptr, -3},
    {"patient code missing space", false, [](RawEdf& e) { e.patient = std::string(80, 'A'); }, nullptr, -3},
    {"patient sex Q", false, [](RawEdf& e) { e.patient = "P1 Q X Name"; }, nullptr, -3},
    {"patient birthdate lower-case month", false, [](RawEdf& e) { e.patient = "P1 M 02-may-1951 Name"; }, nullptr, -3},
    {"patient birthdate day 32", false, [](RawEdf& e) { e.patient = "P1 M 32-MAY-1951 Name"; }, nullptr, -3},
    {"patient name missing", false, [](RawEdf& e) { e.patient = "P1 M X"; }, nullptr, -3},
    {"patient code 73 bytes", false, [](RawEdf& e) { e.patient = std::string(73, 'C') + " M X N"; }, nullptr, -3},
    {"recording without Startdate", false, [](RawEdf& e) { e.recording = "Begin 01-FEB-2023 A B C"; }, nullptr, -3},
    {"recording day differs from header", false,
     [](RawEdf& e) { e.recording = "Startdate 02-FEB-2023 A B C"; }, nullptr, -3},
    {"recording year differs from header", false,
     [](RawEdf& e) { e.recording = "Startdate 01-FEB-1923 A B C"; }, nullptr, -3},
    {"recording without equipment", false, [](RawEdf& e) { e.recording = "Startdate X A B"; }, nullptr, -3},
    {"recording double space", false, [](RawEdf& e) { e.recording = "Startdate X A  B C"; }, nullptr, -3},
    {"EDF+ without annotation signal", false,
     [](RawEdf& e) { set_sig(e, 2, &RawEdfSignal::label, "EDF Annotation"); }, nullptr, -3},
    {"control byte in label", false, [](RawEdf& e) { set_sig(e, 0, &RawEdfSignal::label, "EEG\x01"); }, nullptr, -3},
    {"annotation transducer not blank", false,
     [](RawEdf& e) { set_sig(e, 2, &RawEdfSignal::transducer, "x"); }, nullptr, -3},
    {"annotation prefilter not blank", false,
     [](RawEdf& e) { set_sig(e, 2, &RawEdfSignal::prefilter, "x"); }, nullptr, -3},
    {"physical minimum text", false, [](RawEdf& e) { set_sig(e, 0, &RawEdfSignal::physmin, "-1,5"); }, nullptr, -3},
    {"physical maximum equals minimum", false,
     [](RawEdf& e) { set_sig(e, 0, &RawEdfSignal::physmax, "-3200"); }, nullptr, -3},
    {"digital maximum beyond 16 bits", false,
     [](RawEdf& e) { set_sig(e, 0, &RawEdfSignal::digmax, "32768"); }, nullptr, -3},
    {"digital minimum beyond 24 bits", true,
     [](RawEdf& e) { set_sig(e, 0, &RawEdfSignal::digmin, "-8388609"); }, nullptr, -3},
    {"digital maximum equals minimum", false,
     [](RawEdf& e) { set_sig(e, 0, &RawEdfSignal::digmax, "-32768"); }, nullptr, -3},
    {"annotation digital minimum", false,
     [](RawEdf& e) { set_sig(e, 2, &RawEdfSignal::digmin, "-32767"); }, nullptr, -3},
    {"annotation digital maximum", true,
     [](RawEdf& e) { set_sig(e, 2, &RawEdfSignal::digmax, "8388606"); }, nullptr, -3},
    {"samples per record zero", false, [](RawEdf& e) { set_sig(e, 0, &RawEdfSignal::spr, "0"); }, nullptr, -3},
    {"samples per record fractional", false, [](RawEdf& e) { set_sig(e, 0, &RawEdfSignal::spr, "10.0"); }, nullptr, -3},
    {"signal reserved byte 128", false, [](RawEdf& e) { set_sig(e, 1, &RawEdfSignal::reserved, "\x80"); }, nullptr, -3},
    {"discontinuous EDF+D", false, [](RawEdf& e) { e.reserved = "EDF+D"; }, nullptr, -10},
    {"discontinuous BDF+D", true, [](RawEdf& e) { e.reserved = "BDF+D"; }, nullptr, -10},
};

} // namespace

TEST_F(EdfReader, EveryMalformedHeaderIsRefusedWithItsCode) {
    for (const MalformedCase& c : kMalformed) {
        SCOPED_TRACE(c.name);
        RawEdf edf = raw_template(c.bdf, true, 2, 10);
        edf.records = "3";
        // The body is built before the header edit, so it always holds three records of the
        // unedited layout. A header edit then makes the header disagree with the bytes that follow
        // it.
        const std::string body = raw_body(edf, 3, sample_pattern, raw_time_keeping);
        if (c.header) c.header(edf);
        std::string bytes = edf.header() + body;
        if (c.bytes) c.bytes(bytes);
        const std::string path = dir_.file("bad.edf");
        write_bytes(path, bytes);
        // A refused open must return -1, give the case's code and leave the file table empty.
        EXPECT_EQ(edfopen_file_readonly(path.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS), -1);
        EXPECT_EQ(hdr_->filetype, c.code);
        EXPECT_EQ(edflib_get_number_of_open_files(), 0);
    }
}

TEST_F(EdfReader, TheValidTemplateOpensInEveryMode) {
    // The corpus above is only meaningful if the unmutated file is accepted.
    for (bool bdf : {false, true}) {
        for (int mode : {0, 1, 2}) {
            RawEdf edf = raw_template(bdf, true, 2, 10);
            int h = open_raw(edf, 3, mode);
            // The reader's code is printed so that a refusal of the template shows which check
            // fired.
            ASSERT_GE(h, 0) << "bdf " << bdf << " mode " << mode << " code " << hdr_->filetype;
            // The reader reports 1 for EDF+ and 3 for BDF+.
            EXPECT_EQ(hdr_->filetype, bdf ? 3 : 1);
            EXPECT_EQ(edfclose_file(h), 0);
        }
    }
}

TEST_F(EdfReader, SamplesPerRecordThatWrapThirtyTwoBitsAreRefused) {
    // Many signals of 99,999,999 samples whose byte count, taken modulo 2^32, equals the
    // small size of the file on disk: only 64-bit arithmetic sees the lie.
    const uint64_t big = 99999999ULL * 2;
    for (int n = 1; n < 600; n++) {
        // The bytes taken by n big signals plus the 40 bytes of the annotation signal at the end
        // of the record, reduced modulo 2^32.
        uint64_t base = (n * big + 40) % (1ULL << 32);
        // The filler must bring the total to exactly 2^32 + 200, so that a 32-bit sum reads 200.
        // For n = 21: base = 4,199,999,998, need = 94,967,498, so the filler has 47,483,749
        // samples.
        uint64_t need = (1ULL << 32) - base + 200; // two bytes per sample of the filler signal
        // The filler's sample count has to be whole and fit the 8-digit field, 1 to 99,999,999.
        // For n below 21 it is too large (n = 20 needs 147,483,748), so the first n that passes is
        // 21.
        if (need % 2 != 0 || need / 2 < 1 || need / 2 > 99999999) continue;
        RawEdf edf = raw_template(false, true, 0, 1);
        // Inserting at the front keeps the annotation signal last, where the 40 bytes at the end
        // of the record expect it.
        for (int i = 0; i < n; i++) edf.signals.insert(edf.signals.begin(), raw_ordinary_signal("big", 99999999, false));
        edf.signals.insert(edf.signals.begin(), raw_ordinary_signal("filler", static_cast<int>(need / 2), false));
        const std::string path = dir_.file("wrap.edf");
        std::string bytes = edf.header();
        // The file holds one 200-byte record, the size that the wrapped 32-bit sum would predict.
        std::string record(200, '\0');
        // The time-keeping text goes at the start of the annotation signal's 40 bytes.
        record.replace(200 - 40, 4, "+0\x14\x14");
        write_bytes(path, bytes + record);
        EXPECT_EQ(edfopen_file_readonly(path.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS), -1);
        EXPECT_EQ(hdr_->filetype, -3);
        // The first layout that fits is enough. Reaching the line after the loop means none
        // fitted.
        return;
    }
    FAIL() << "no wrapping layout found";
}

TEST_F(EdfReader, PlainEdfHeaderAndSamples) {
    RawEdf edf = raw_template(false, false, 0, 0);
    edf.signals.push_back(raw_ordinary_signal("EEG Fpz-Cz", 10, false));
    edf.signals.push_back(raw_ordinary_signal("EDF Annotations", 7, false)); // ordinary in plain EDF
    edf.signals[0].physmin = "-100";
    edf.signals[0].physmax = "100";
    edf.signals[0].digmin = "-2000";
    edf.signals[0].digmax = "2000";
    edf.signals[1].digmax = "1000"; // stored values above it read as 1000
    edf.reserved = "BDF+C";         // not a marker in an EDF file
    // Half a second is 5,000,000 in the reader's 100 ns units.
    edf.duration = "0.5";
    // A two-digit year of 84 reads as 2084. The pivot test below shows 85 reading as 1985.
    edf.startdate = "01.01.84";
    int h = open_raw(edf, 3);
    ASSERT_GE(h, 0) << hdr_->filetype;
    EXPECT_EQ(hdr_->filetype, EDFLIB_FILETYPE_EDF);
    EXPECT_EQ(hdr_->edfsignals, 2);
    EXPECT_EQ(hdr_->startdate_year, 2084);
    EXPECT_EQ(hdr_->datarecords_in_file, 3);
    EXPECT_EQ(hdr_->datarecord_duration, 5000000);
    // 3 records of 5,000,000 each.
    EXPECT_EQ(hdr_->file_duration, 15000000);
    // In plain EDF the patient field is returned whole, with its trailing padding up to 80 bytes.
    EXPECT_EQ(std::string(hdr_->patient), "plain patient" + std::string(67, ' '));
    EXPECT_EQ(std::string(hdr_->signalparam[1].label), "EDF Annotations ");
    // 3 records times 10 samples.
    EXPECT_EQ(hdr_->signalparam[0].smp_in_file, 30);
    EXPECT_EQ(hdr_->signalparam[1].smp_in_datarecord, 7);

    int dig[40];
    ASSERT_EQ(edfread_digital_samples(h, 0, 25, dig), 25);
    // The 25 samples cross two record boundaries: sample i lies in record i / 10 at index i % 10.
    for (int i = 0; i < 25; i++) EXPECT_EQ(dig[i], sample_pattern(i / 10, 0, i % 10)) << i;
    EXPECT_EQ(edftell(h, 0), 25);
    double phys[40];
    ASSERT_EQ(edfread_physical_samples(h, 0, 40, phys), 5); // only the remaining ones
    // The scale is 200 physical units over 4000 digital steps, which is 0.05. Because both ranges
    // are symmetric, no offset is added. Sample 25 lies in record 2 at index 5.
    for (int i = 0; i < 5; i++) EXPECT_DOUBLE_EQ(phys[i], sample_pattern(2, 0, 5 + i) * 0.05);
    // At the end of the signal a read returns 0, not an error.
    EXPECT_EQ(edfread_physical_samples(h, 0, 1, phys), 0);

    // Each signal keeps its own read position, so signal 1 still starts at 0. Reading all 21
    // samples (3 records of 7) leaves it at its end.
    ASSERT_EQ(edfread_digital_samples(h, 1, 21, dig), 21);
    for (int i = 0; i < 21; i++) EXPECT_EQ(dig[i], std::min(1000, sample_pattern(i / 7, 1, i % 7))) << i;

    // With whence 2 the offset counts from the end: 21 - 10 = 11. The next lines show that whence
    // 1 is relative to the current position, whence 0 is absolute, and that results are clamped to
    // the range 0 to 21.
    EXPECT_EQ(edfseek(h, 1, -10, 2), 11);
    EXPECT_EQ(edfseek(h, 1, 10, 2), 21);
    EXPECT_EQ(edfseek(h, 1, -5, 1), 16);
    EXPECT_EQ(edfseek(h, 1, -100, 1), 0);
    EXPECT_EQ(edfseek(h, 1, 7, 0), 7);
    ASSERT_EQ(edfread_digital_samples(h, 1, 1, dig), 1);
    // Position 7 is the first sample of record 1.
    EXPECT_EQ(dig[0], std::min(1000, sample_pattern(1, 1, 0)));
    edfrewind(h, 1);
    EXPECT_EQ(edftell(h, 1), 0);
    // The file has only signals 0 and 1, so 2 is out of range. A negative signal or count is
    // refused too, while a count of 0 returns 0.
    EXPECT_EQ(edfread_digital_samples(h, 2, 1, dig), -1);
    EXPECT_EQ(edfread_digital_samples(h, -1, 1, dig), -1);
    EXPECT_EQ(edfread_digital_samples(h, 0, -1, dig), -1);
    EXPECT_EQ(edfread_digital_samples(h, 0, 0, dig), 0);
}

TEST_F(EdfReader, BdfSamplesAreSignExtendedTwentyFourBitValues) {
    RawEdf edf = raw_template(true, true, 1, 4);
    const std::string path = dir_.file("b.bdf");
    // The four values are the 24-bit minimum, a value with every bit set, the 24-bit maximum and
    // 65536, which only sets a bit in the third byte. Reading them back tests sign extension from
    // bit 23.
    std::string body = raw_body(edf, 1, [](long long, int, int i) { return i == 0 ? -8388608 : i == 1 ? -1 : i == 2 ? 8388607 : 65536; },
                                raw_time_keeping);
    write_bytes(path, edf.header() + body);
    int h = edfopen_file_readonly(path.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(h, 0) << hdr_->filetype;
    int dig[4];
    ASSERT_EQ(edfread_digital_samples(h, 0, 4, dig), 4);
    EXPECT_EQ(dig[0], -8388608);
    EXPECT_EQ(dig[1], -1);
    EXPECT_EQ(dig[2], 8388607);
    EXPECT_EQ(dig[3], 65536);
}

TEST_F(EdfReader, TwoDigitYearsPivotAt85) {
    RawEdf edf = raw_template(false, false, 1, 1);
    edf.startdate = "01.01.85";
    ASSERT_GE(open_raw(edf, 1), 0);
    EXPECT_EQ(hdr_->startdate_year, 1985);
}

TEST_F(EdfReader, PlusSubfieldsAreSplit) {
    RawEdf edf = raw_template(false, true, 1, 5);
    ASSERT_GE(open_raw(edf, 2), 0) << hdr_->filetype;
    EXPECT_STREQ(hdr_->patientcode, "MCH-0234567");
    EXPECT_STREQ(hdr_->gender, "Female");
    // The birthdate comes back both as text and as the numeric day, month and year below.
    EXPECT_STREQ(hdr_->birthdate, "02 may 1951");
    EXPECT_EQ(hdr_->birthdate_day, 2);
    EXPECT_EQ(hdr_->birthdate_month, 5);
    EXPECT_EQ(hdr_->birthdate_year, 1951);
    EXPECT_STREQ(hdr_->patient_name, "Haagse Harry");
    // The rest of each field keeps its padding up to the field's 80 bytes.
    EXPECT_EQ(std::string(hdr_->patient_additional), "extra info" + std::string(80 - 49, ' '));
    EXPECT_STREQ(hdr_->admincode, "EMR7");
    EXPECT_STREQ(hdr_->technician, "Dr Who");
    EXPECT_STREQ(hdr_->equipment, "Tz9 box");
    EXPECT_EQ(std::string(hdr_->recording_additional), "more text" + std::string(80 - 51, ' '));
    // Once the patient field is split into subfields, the whole-field patient string is left
    // empty.
    EXPECT_STREQ(hdr_->patient, "");
    EXPECT_EQ(hdr_->edfsignals, 1);
}

TEST_F(EdfReader, FileTableLimitsAndReuse) {
    RawEdf edf = raw_template(false, false, 1, 1);
    const std::string bytes = edf.header() + raw_body(edf, 1, sample_pattern, nullptr);
    for (int i = 0; i < 65; i++) write_bytes(dir_.file("t" + std::to_string(i)), bytes);
    // Handles are handed out in order, starting at 0.
    for (int i = 0; i < 64; i++) ASSERT_EQ(edfopen_file_readonly(dir_.file("t" + std::to_string(i)).c_str(), hdr_.get(), 0), i);
    EXPECT_EQ(edflib_get_number_of_open_files(), 64);
    // The 65th open is refused with code -4 while all 64 slots are in use.
    EXPECT_EQ(edfopen_file_readonly(dir_.file("t64").c_str(), hdr_.get(), 0), -1);
    EXPECT_EQ(hdr_->filetype, -4);
    EXPECT_EQ(edfclose_file(5), 0);
    EXPECT_EQ(edfclose_file(9), 0);
    // Closing a handle a second time returns -1.
    EXPECT_EQ(edfclose_file(9), -1);
    // With 5 and 9 closed, 62 files stay open: 0-4, 6-8 and 10-63. Open file number 5 in that
    // order is handle 6, and number 62 does not exist.
    EXPECT_EQ(edflib_get_handle(5), 6);
    EXPECT_EQ(edflib_get_handle(62), -1);
    // The reopened file takes the lowest free slot, which is 5.
    EXPECT_EQ(edfopen_file_readonly(dir_.file("t64").c_str(), hdr_.get(), 0), 5);
    // A path that is already open is refused with -6, even while slots are free.
    EXPECT_EQ(edfopen_file_readonly(dir_.file("t0").c_str(), hdr_.get(), 0), -1);
    EXPECT_EQ(hdr_->filetype, -6);
    EXPECT_EQ(edflib_is_file_used(dir_.file("t0").c_str()), 1);
    EXPECT_EQ(edflib_is_file_used(dir_.file("t9").c_str()), 0);
}

TEST_F(EdfReader, OpenRefusals) {
    EXPECT_EQ(edfopen_file_readonly(dir_.file("missing").c_str(), hdr_.get(), 0), -1);
    // A missing file gives -2, an annotation mode of 3 gives -11, and a file shorter than its
    // header gives -5.
    EXPECT_EQ(hdr_->filetype, -2);
    RawEdf edf = raw_template(false, false, 1, 1);
    write_bytes(dir_.file("ok"), edf.header() + raw_body(edf, 1, sample_pattern, nullptr));
    EXPECT_EQ(edfopen_file_readonly(dir_.file("ok").c_str(), hdr_.get(), 3), -1);
    EXPECT_EQ(hdr_->filetype, -11);
    write_bytes(dir_.file("short"), edf.header().substr(0, 100));
    EXPECT_EQ(edfopen_file_readonly(dir_.file("short").c_str(), hdr_.get(), 0), -1);
    EXPECT_EQ(hdr_->filetype, -5);
    EXPECT_EQ(edflib_version(), 124);
    EXPECT_EQ(edfclose_file(-1), -1);
    // -1 and 64 lie outside the 64-slot table.
    EXPECT_EQ(edfclose_file(64), -1);
}

TEST_F(EdfReader, CallsOnAHandleOpenForWritingAreRefused) {
    // A handle opened for writing must refuse every read call: sample reads, seek, tell and
    // annotation lookups.
    int h = edfopen_file_writeonly(dir_.file("w.edf").c_str(), EDFLIB_FILETYPE_EDFPLUS, 1);
    ASSERT_GE(h, 0);
    int dig[1];
    EXPECT_EQ(edfread_digital_samples(h, 0, 1, dig), -1);
    EXPECT_EQ(edfseek(h, 0, 0, 0), -1);
    EXPECT_EQ(edftell(h, 0), -1);
    edf_annotation_struct a;
    EXPECT_EQ(edf_get_annotation(h, 0, &a), -1);
}
