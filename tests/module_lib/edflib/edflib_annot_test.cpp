// Annotations: reading the annotation signals at open (time keeping, sub-second start,
// TAL grammar, the three modes) and writing queued annotations at close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "edflib/edflib.h"
#include "support/edf_format_checker.h"
#include "support/edf_test_files.h"

using namespace tz9test;
using ::testing::IsEmpty;

namespace {

using Tals = std::function<std::string(long long, int)>;

// "+<record><suffix>\x14\x14" as the time-keeping TAL of every record, then more bytes.
Tals keeping(const std::string& suffix, std::function<std::string(long long)> more = nullptr) {
    // The callback gets the record number r and the annotation signal index k, and only signal 0
    // gets bytes. For r = 2 and suffix ".5" the record starts "+2.5", 0x14, 0x14, 0x00, followed
    // by what `more` returns for that record.
    return [suffix, more](long long r, int k) {
        if (k != 0) return std::string();
        std::string s = "+" + std::to_string(r) + suffix + "\x14\x14" + std::string(1, '\0');
        return more ? s + more(r) : s;
    };
}

// One TAL without a duration: onset, 0x14, the texts and a closing 0x00. Each text in `texts` must
// carry its own trailing 0x14.
std::string tal(const std::string& onset, const std::string& texts) { return onset + "\x14" + texts + std::string(1, '\0'); }

class EdfAnnotations : public ::testing::Test {
protected:
    // Closes every handle slot, open or not, so a test that stops at a failed assertion leaves no
    // file open for the next test.
    void TearDown() override {
        for (int h = 0; h < EDFLIB_MAXFILES; h++) edfclose_file(h);
    }
    // Rewrites a.edf from the raw template with the callback's TALs, adding annotation signals
    // after the first. Returns what edfopen_file_readonly returns; on a refusal the tests read the
    // reason from hdr_->filetype.
    int open_tals(const Tals& tals, long long records, int mode, int annot_spr = 60, int annot_signals = 1) {
        RawEdf edf = raw_template(false, true, 1, 4, annot_spr);
        for (int i = 1; i < annot_signals; i++) edf.signals.push_back(raw_annotation_signal(annot_spr, false));
        edf.records = std::to_string(records);
        path_ = dir_.file("a.edf");
        write_bytes(path_, edf.header() + raw_body(edf, records, nullptr, tals));
        return edfopen_file_readonly(path_.c_str(), hdr_.get(), mode);
    }
    // Sizes the result from hdr_, so this must follow the open that filled hdr_ for handle h.
    std::vector<edf_annotation_struct> annotations(int h) {
        std::vector<edf_annotation_struct> out(static_cast<size_t>(hdr_->annotations_in_file));
        for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(edf_get_annotation(h, static_cast<int>(i), &out[i]), 0);
        return out;
    }
    // A written file: `signals` ordinary signals of 10 samples, `records` records.
    int open_written(const std::string& name, int signals = 1) {
        path_ = dir_.file(name);
        int h = edfopen_file_writeonly(path_.c_str(), EDFLIB_FILETYPE_EDFPLUS, signals);
        for (int s = 0; s < signals; s++) {
            edf_set_samplefrequency(h, s, 10);
            edf_set_physical_maximum(h, s, 1);
            edf_set_physical_minimum(h, s, -1);
            edf_set_digital_maximum(h, s, 100);
            edf_set_digital_minimum(h, s, -100);
        }
        return h;
    }
    void write_records(int h, int records) {
        std::vector<int> samples(10, 0);
        // An ASSERT inside this void helper ends only the helper, not the test.
        for (int r = 0; r < records; r++) ASSERT_EQ(edfwrite_digital_samples(h, samples.data()), 0);
    }
    std::string first_annotation_signal(int record, int signals = 1) {
        // The header is 256 bytes plus 256 per signal with the annotation signal included, hence
        // signals + 2. A record holds 20 bytes per ordinary signal plus 114. For signals = 1 and
        // record 1 the slice starts at 768 + 134 + 20 = 922.
        const long long hdr = 256LL * (signals + 2);
        const long long rec = 20LL * signals + 114;
        return read_bytes(path_).substr(static_cast<size_t>(hdr + record * rec + 20 * signals), 114);
    }
    EdfTempDir dir_;
    std::string path_;
    std::unique_ptr<edf_hdr_struct> hdr_ = std::make_unique<edf_hdr_struct>();
};

} // namespace

TEST_F(EdfAnnotations, SubSecondStartShiftsOnsets) {
    // Records start at r + 0.5 s. The TAL at +2 s is read back relative to that 0.5 s start: 1.5
    // s, or 15000000 in units of 100 ns.
    int h = open_tals(keeping(".5", [](long long r) { return r == 0 ? tal("+2", "Two\x14") : ""; }), 3,
                      EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(h, 0) << hdr_->filetype;
    EXPECT_EQ(hdr_->starttime_subsecond, 5000000);
    auto a = annotations(h);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].onset, 15000000);
    // With no duration in the TAL the reader gives -10000000 and an empty duration string.
    EXPECT_EQ(a[0].duration_l, -10000000);
    EXPECT_STREQ(a[0].duration, "");
    EXPECT_STREQ(a[0].annotation, "Two");
    edf_annotation_struct x;
    EXPECT_EQ(edf_get_annotation(h, 1, &x), -1);
    EXPECT_EQ(edf_get_annotation(h, -1, &x), -1);
}

TEST_F(EdfAnnotations, DurationAndSeveralTextsInOneTal) {
    // Record 1 has one TAL with onset 3.25 s, a 1.5 s duration after 0x15, and two texts. Each
    // text becomes its own annotation sharing that onset and duration.
    int h = open_tals(keeping("", [](long long r) {
                          return r == 1 ? std::string("+3.25\x15") + "1.5\x14" + "first\x14second\x14" + '\0' : "";
                      }),
                      2, EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(h, 0) << hdr_->filetype;
    auto a = annotations(h);
    ASSERT_EQ(a.size(), 2u);
    for (const auto& x : a) {
        EXPECT_EQ(x.onset, 32500000);
        EXPECT_EQ(x.duration_l, 15000000);
        EXPECT_STREQ(x.duration, "1.5");
    }
    EXPECT_STREQ(a[0].annotation, "first");
    EXPECT_STREQ(a[1].annotation, "second");
}

TEST_F(EdfAnnotations, RecordTimesMustAdvanceByTheDuration) {
    for (int mode : {0, 1, 2}) {
        // A valid file opens in slot 0, so that slot is closed before the next open expects 0
        // again.
        EXPECT_EQ(open_tals(keeping("", [](long long) { return ""; }), 2, mode), 0) << mode;
        edfclose_file(0);
        // The first record starting one second late is refused in every mode.
        EXPECT_EQ(open_tals([](long long r, int k) { return k ? "" : "+" + std::to_string(r + 1) + "\x14\x14"; }, 2,
                            mode),
                  -1);
        EXPECT_EQ(hdr_->filetype, -3);
    }
    // The second record is 100 ns off its expected start of 1 s. Unlike a late first record,
    // refused in every mode, this passes only when annotations are not read.
    Tals off = [](long long r, int k) { return k ? "" : r == 0 ? std::string("+0\x14\x14") : "+1.0000001\x14\x14"; };
    EXPECT_EQ(open_tals(off, 2, EDFLIB_READ_ANNOTATIONS), -1);
    EXPECT_EQ(open_tals(off, 2, EDFLIB_READ_ALL_ANNOTATIONS), -1);
    int h = open_tals(off, 2, EDFLIB_DO_NOT_READ_ANNOTATIONS);
    EXPECT_GE(h, 0);
}

TEST_F(EdfAnnotations, LongTextIsCutTo512Bytes) {
    const std::string text(600, 'x');
    // 350 annotation samples give the signal room for the 600-byte text; the reader keeps the
    // first 512 bytes.
    int h = open_tals(keeping("", [&](long long r) { return r == 0 ? tal("+0.1", text + "\x14") : ""; }), 1,
                      EDFLIB_READ_ALL_ANNOTATIONS, 350);
    ASSERT_GE(h, 0) << hdr_->filetype;
    auto a = annotations(h);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(std::string(a[0].annotation), std::string(512, 'x'));
}

TEST_F(EdfAnnotations, RecordingEndsStopsTheRecordInMode1) {
    auto tals = keeping("", [](long long r) {
        // Record 0 holds "Recording ends" then "after", and record 1 holds "later". In
        // EDFLIB_READ_ANNOTATIONS mode the TALs after "Recording ends" in that record are skipped
        // and reading resumes at the next record, so "after" is lost.
        return r == 0 ? tal("+0.5", "Recording ends\x14") + tal("+0.7", "after\x14") : tal("+1.2", "later\x14");
    });
    int h = open_tals(tals, 2, EDFLIB_READ_ANNOTATIONS);
    ASSERT_GE(h, 0) << hdr_->filetype;
    auto a = annotations(h);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_STREQ(a[0].annotation, "Recording ends");
    EXPECT_STREQ(a[1].annotation, "later");
    edfclose_file(h);
    h = open_tals(tals, 2, EDFLIB_READ_ALL_ANNOTATIONS);
    EXPECT_EQ(hdr_->annotations_in_file, 3);
    edfclose_file(h);
    h = open_tals(tals, 2, EDFLIB_DO_NOT_READ_ANNOTATIONS);
    EXPECT_EQ(hdr_->annotations_in_file, 0);
    edfclose_file(h);
    h = open_tals(tals, 2, EDFLIB_READ_ANNOTATIONS, 60, 2); // two annotation signals: no stop
    EXPECT_EQ(hdr_->annotations_in_file, 3);
}

TEST_F(EdfAnnotations, SecondAnnotationSignalIsParsedToo) {
    // A signal may begin with one 0x00 before its TALs; two zeros end its TALs for good.
    for (int leading : {0, 1, 2}) {
        SCOPED_TRACE(leading);
        // Signal 1 is empty in record 0. In record 1 it has 0, 1 or 2 zero bytes before a TAL at
        // +1.5 s. Two zeros end the signal's TALs, so the TAL after them fails the open.
        Tals tals = [leading](long long r, int k) {
            if (k == 0) return "+" + std::to_string(r) + "\x14\x14";
            return r == 1 ? std::string(static_cast<size_t>(leading), '\0') + tal("+1.5", "in second\x14") : std::string();
        };
        int h = open_tals(tals, 2, EDFLIB_READ_ALL_ANNOTATIONS, 30, 2);
        if (leading == 2) {
            EXPECT_EQ(h, -1);
            continue;
        }
        ASSERT_GE(h, 0) << hdr_->filetype;
        auto a = annotations(h);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].onset, 15000000);
        EXPECT_STREQ(a[0].annotation, "in second");
        edfclose_file(h);
    }
}

TEST_F(EdfAnnotations, GrammarBreachesFailTheOpen) {
    const std::string z(1, '\0');
    const std::pair<const char*, std::string> cases[] = {
        {"text after two zeros", "+0\x14\x14" + z + z + tal("+1", "x\x14")},
        {"zero not after 0x14", "+0\x14\x14" + z + "+1\x14x" + z},
        {"onset without sign", "+0\x14\x14" + z + tal("1", "x\x14")},
        {"onset with leading point", "+0\x14\x14" + z + tal("+.5", "x\x14")},
        {"onset with two points", "+0\x14\x14" + z + tal("+1.2.3", "x\x14")},
        {"duration with leading point", "+0\x14\x14" + z + tal("+1\x15.5", "x\x14")},
        {"empty duration", "+0\x14\x14" + z + tal("+1\x15", "x\x14")},
        {"two durations", "+0\x14\x14" + z + tal("+1\x15" "1\x15" "2", "x\x14")},
        {"onset beyond 64 bits", "+0\x14\x14" + z + tal("+99999999999999999999", "x\x14")},
        {"time keeping without second 0x14", "+0\x14x\x14" + z},
        {"time keeping with letters", "+0a\x14\x14" + z},
        {"last byte not zero", "+0\x14\x14" + std::string(200, 'x')},
    };
    // Each breach must fail the open with filetype -3 and leave no file open, so a failed open has
    // released its slot.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string bytes = c.second;
        // Only the first annotation signal of the single record gets bytes, so each case string is
        // that signal's whole content.
        Tals tals = [&](long long r, int k) { return k || r ? std::string() : bytes; };
        EXPECT_EQ(open_tals(tals, 1, EDFLIB_READ_ALL_ANNOTATIONS, 60), -1);
        EXPECT_EQ(hdr_->filetype, -3);
        EXPECT_EQ(edflib_get_number_of_open_files(), 0);
    }
}

TEST_F(EdfAnnotations, WrittenTalBytes) {
    int h = open_written("w.edf");
    // Onsets and durations are given in units of 100 µs, so 12345 is written "+1.2345". A duration
    // of -1 writes no duration field, and 0 writes 0x15 then "0". Duration 15000 becomes "1.5000",
    // while onset 20000 becomes "+2".
    ASSERT_EQ(edfwrite_annotation_utf8(h, 12345, -1, "A"), 0);
    ASSERT_EQ(edfwrite_annotation_utf8(h, 12345, 0, "B"), 0);
    ASSERT_EQ(edfwrite_annotation_utf8(h, 20000, 15000, "C"), 0);
    write_records(h, 3);
    ASSERT_EQ(edfclose_file(h), 0);
    const std::string z(1, '\0');
    // All three queued annotations go into record 0 after its time-keeping TAL, in queue order.
    // The rest of the 114 bytes is zero padding.
    std::string expected = "+0\x14\x14" + z + "+1.2345\x14" "A\x14" + z + "+1.2345\x15" "0\x14" "B\x14" + z +
                           "+2\x15" "1.5000\x14" "C\x14" + z;
    expected.resize(114, '\0');
    EXPECT_EQ(first_annotation_signal(0), expected);
    std::string second = "+1\x14\x14";
    second.resize(114, '\0');
    EXPECT_EQ(first_annotation_signal(1), second);
    EXPECT_THAT(edf_plus_format_problems(path_), IsEmpty());
}

TEST_F(EdfAnnotations, SubSecondStartIsAddedToWrittenOnsets) {
    // The sub-second start is in units of 100 ns: 2500000 is 0.25 s. 1234567 is not a whole number
    // of 100 µs, the unit of written onsets.
    for (int subsecond : {2500000, 1234567}) {
        SCOPED_TRACE(subsecond);
        int h = open_written("s.edf");
        ASSERT_EQ(edf_set_subsecond_starttime(h, subsecond), 0);
        ASSERT_EQ(edfwrite_annotation_utf8(h, 12345, -1, "A"), 0);
        write_records(h, 2);
        ASSERT_EQ(edfclose_file(h), 0);
        if (subsecond == 2500000) {
            // Written onsets include the start: 1.2345 + 0.25 gives "+1.4845". The 24 bytes are
            // "+0.2500000" (10), two 0x14, a zero, "+1.4845" (7), 0x14, "A", 0x14 and a zero.
            EXPECT_EQ(first_annotation_signal(0).substr(0, 24), std::string("+0.2500000\x14\x14") + '\0' + "+1.4845\x14" "A\x14" + '\0');
        }
        EXPECT_THAT(edf_plus_format_problems(path_), IsEmpty());
        int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
        ASSERT_GE(r, 0) << hdr_->filetype;
        EXPECT_EQ(hdr_->starttime_subsecond, subsecond);
        // The read-back onset is relative to the start again: 12345 × 1000 = 12345000 in units of
        // 100 ns.
        auto a = annotations(r);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].onset, 12345000); // exact, also when the start is not a multiple of 100 us
        edfclose_file(r);
    }
}

TEST_F(EdfAnnotations, QueuedAnnotationsArePackedAndOverflowIsReported) {
    for (int count : {20, 60}) {
        SCOPED_TRACE(count);
        int h = open_written("p.edf");
        ASSERT_EQ(edf_set_number_of_annotation_signals(h, 2), 0);
        // Onsets fall from `count` seconds down to 1 s. The checks below expect them back in queue
        // order, not onset order.
        for (int i = 0; i < count; i++) {
            char text[64];
            snprintf(text, sizeof text, "annotation number %02d padded to thirty", i);
            ASSERT_EQ(edfwrite_annotation_utf8(h, 10000LL * (count - i), -1, text), 0); // any onset order
        }
        const std::string written = path_;
        std::vector<int> samples(10, 0);
        for (int r = 0; r < 10; r++) ASSERT_EQ(edfwrite_digital_samples(h, samples.data()), 0);
        // 60 do not fit into 10 records of two slots: the close says so, the file stays valid.
        EXPECT_EQ(edfclose_file(h), count == 20 ? 0 : -1);
        // Even after a -1 close the file passes the checker and reopens. The annotations kept are
        // the first ones in queue order.
        EXPECT_THAT(edf_plus_format_problems(written), IsEmpty());
        int r = edfopen_file_readonly(written.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
        ASSERT_GE(r, 0) << hdr_->filetype;
        auto a = annotations(r);
        ASSERT_GE(a.size(), 20u);
        if (count == 20) {
            EXPECT_EQ(a.size(), 20u);
        }
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(a[i].onset, 10000000LL * (count - static_cast<long long>(i)));
            char text[64];
            snprintf(text, sizeof text, "annotation number %02d padded to thirty", static_cast<int>(i));
            EXPECT_STREQ(a[i].annotation, text);
        }
        edfclose_file(r);
    }
}

TEST_F(EdfAnnotations, AnnotationOnlyFileGetsOneRecordPerAnnotation) {
    path_ = dir_.file("only.edf");
    // A BDF+ file with no ordinary signals and no samples written still gets one record per queued
    // annotation at close. Here that is three: at 0, 0.5 and 1 s, each lasting 0.5 s.
    int h = edfopen_file_writeonly(path_.c_str(), EDFLIB_FILETYPE_BDFPLUS, 0);
    ASSERT_GE(h, 0);
    ASSERT_EQ(edf_set_startdatetime(h, 2025, 1, 2, 3, 4, 5), 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(edfwrite_annotation_utf8(h, 5000 * i, 5000, "event"), 0);
    ASSERT_EQ(edfclose_file(h), 0);
    EXPECT_THAT(edf_plus_format_problems(path_), IsEmpty());
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    EXPECT_EQ(hdr_->edfsignals, 0);
    EXPECT_EQ(hdr_->datarecords_in_file, 3);
    auto a = annotations(r);
    ASSERT_EQ(a.size(), 3u);
    // 5000 × 2 = 10000 units of 100 µs is 1 s, read back as 10000000 in units of 100 ns.
    EXPECT_EQ(a[2].onset, 10000000);
    EXPECT_EQ(a[2].duration_l, 5000000);
    EXPECT_STREQ(a[2].duration, "0.5000");
}

TEST_F(EdfAnnotations, DescriptionsAreCutAtCharacterBoundaries) {
    const std::string e_acute_utf8 = "\xC3\xA9";
    // Latin-1 input comes out as UTF-8 (0xE9 becomes C3 A9). Text is cut at 40 bytes without
    // splitting a character: "a" plus 19 é is 39 bytes, and a 20th would make 41. Control bytes
    // and invalid UTF-8 bytes each become '.'.
    struct Case {
        bool latin1;
        std::string in, out;
    } cases[] = {
        {true, "Schlaf \xFC" "ber Nacht \xE9", "Schlaf \xC3\xBC" "ber Nacht \xC3\xA9"},
        {true, std::string(40, '\xE9'), [&] { std::string s; for (int i = 0; i < 20; i++) s += e_acute_utf8; return s; }()},
        {true, "a" + std::string(39, '\xE9'), [&] { std::string s = "a"; for (int i = 0; i < 19; i++) s += e_acute_utf8; return s; }()},
        {true, "tab\there\x85", "tab.here."},
        {false, "x" + [&] { std::string s; for (int i = 0; i < 20; i++) s += e_acute_utf8; return s; }(),
         "x" + [&] { std::string s; for (int i = 0; i < 19; i++) s += e_acute_utf8; return s; }()},
        {false, "bad \xFF\xC3 utf8\x01", "bad .. utf8."},
        {false, "\xE2\x82\xAC euro", "\xE2\x82\xAC euro"},
        {false, std::string(45, 'y'), std::string(40, 'y')},
    };
    int h = open_written("t.edf");
    for (const Case& c : cases) {
        ASSERT_EQ((c.latin1 ? edfwrite_annotation_latin1 : edfwrite_annotation_utf8)(h, 0, -1, c.in.c_str()), 0);
    }
    write_records(h, 4);
    ASSERT_EQ(edfclose_file(h), 0);
    EXPECT_THAT(edf_plus_format_problems(path_), IsEmpty());
    int r = edfopen_file_readonly(path_.c_str(), hdr_.get(), EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0) << hdr_->filetype;
    auto a = annotations(r);
    ASSERT_EQ(a.size(), std::size(cases));
    for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(std::string(a[i].annotation), cases[i].out) << i;
}

TEST_F(EdfAnnotations, QueueRefusals) {
    int h = open_written("q.edf");
    // Refused: a negative onset, null text in either encoding, an onset too far out, handle 64, a
    // slot with no open file, and a read handle.
    EXPECT_EQ(edfwrite_annotation_utf8(h, -1, -1, "negative"), -1);
    EXPECT_EQ(edfwrite_annotation_utf8(h, 0, -1, nullptr), -1);
    EXPECT_EQ(edfwrite_annotation_latin1(h, 0, -1, nullptr), -1);
    EXPECT_EQ(edfwrite_annotation_utf8(h, 1000000000000000000LL, -1, "too far"), -1);
    EXPECT_EQ(edfwrite_annotation_utf8(64, 0, -1, "bad handle"), -1);
    EXPECT_EQ(edfwrite_annotation_utf8(h + 1, 0, -1, "empty slot"), -1);
    int r = open_tals(keeping(""), 1, EDFLIB_READ_ALL_ANNOTATIONS);
    ASSERT_GE(r, 0);
    EXPECT_EQ(edfwrite_annotation_utf8(r, 0, -1, "read handle"), -1);
}
