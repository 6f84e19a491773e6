// Round trips: EDF+ and BDF+ files written with several signals of different sample
// counts, unusual record durations, a sub-second start, two annotation signals and
// annotations of every kind, then read back in all three annotation modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>

#include "edflib/edflib.h"
#include "support/edf_format_checker.h"
#include "support/edf_test_files.h"

using namespace tz9test;
using ::testing::IsEmpty;

namespace {

struct Layout {
    const char* name;
    int filetype;
    // When true, duration is given to edf_set_micro_datarecord_duration, otherwise to
    // edf_set_datarecord_duration.
    bool micro;       // duration set in microseconds rather than 10 us units
    int duration;     // in the setter's unit
    // For example, 25000 units of 10 us is 0.25 s, which is 2,500,000; 1040 us is 10,400.
    long long dur100; // the same in 100 ns
    int subsecond;    // 100 ns
    // Samples per record for signals 0, 1 and 2.
    int spr[3];
    int records;
};

// The layouts cover a 1.04 ms record and 33.33 s records, with sub-second starts of 0.5 s, just
// under one second (9,999,999) and the smallest step (1).
const Layout kLayouts[] = {
    {"EDF+ 0.25 s", EDFLIB_FILETYPE_EDFPLUS, false, 25000, 2500000, 5000000, {64, 25, 1}, 12},
    {"BDF+ 1.04 ms", EDFLIB_FILETYPE_BDFPLUS, true, 1040, 10400, 1234500, {1, 2, 3}, 40},
    {"EDF+ 33.33 s", EDFLIB_FILETYPE_EDFPLUS, false, 3333000, 333300000, 9999999, {333, 100, 7}, 3},
    {"BDF+ 33.33 s", EDFLIB_FILETYPE_BDFPLUS, false, 3333000, 333300000, 1, {7, 333, 100}, 3},
};

struct Limits {
    double phys_min, phys_max;
    int dig_min, dig_max;
};

// Signal 0 uses the full digital range of the file type. In EDF+ its physical range of 6553.5 over
// 65535 steps gives exactly 0.1 per step. Signal 1 has a narrow digital range, and signal 2 pairs
// the full digital range with a physical range of ±1.
Limits limits(int signal, bool bdf) {
    switch (signal) {
    case 0: return {-3276.7, 3276.8, bdf ? -8388608 : -32768, bdf ? 8388607 : 32767};
    case 1: return {0, 100, -1000, 1000};
    default: return {-1, 1, bdf ? -8388608 : -32768, bdf ? 8388607 : 32767};
    }
}

struct Annotation {
    // A duration of -1 means no duration; the checks below expect an empty duration text for it.
    long long onset, duration; // 100 us
    bool latin1;
    const char* text;
    // Latin-1 input reads back converted to UTF-8, for example byte FC becomes C3 BC.
    const char* utf8; // what reads back
};

const Annotation kAnnotations[] = {
    {0, -1, false, "start", "start"},
    {2500, 0, false, "zero length", "zero length"},
    {12345, 15000, true, "Schlaf \xFC" "ber Nacht", "Schlaf \xC3\xBC" "ber Nacht"},
    {7, -1, false, "\xE2\x86\x92 arrow", "\xE2\x86\x92 arrow"},
    {9999, 1, true, "caf\xE9", "caf\xC3\xA9"},
    {3, 123456789, false, "long duration", "long duration"},
};

// Lets gtest print a parameter by its name.
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// A 32-bit linear congruential step that wraps modulo 2^32, started from a fixed seed so every run
// writes the same samples. Dropping the low 8 bits discards the bits of this generator that have
// the shortest periods.
uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

class EdfRoundTrip : public ::testing::TestWithParam<Layout> {
protected:
    void TearDown() override {
        for (int h = 0; h < EDFLIB_MAXFILES; h++) edfclose_file(h);
    }
    EdfTempDir dir_;
};

} // namespace

TEST_P(EdfRoundTrip, SamplesAndAnnotationsReadBackInEveryMode) {
    const Layout& L = GetParam();
    const bool bdf = L.filetype == EDFLIB_FILETYPE_BDFPLUS;
    const std::string path = dir_.file(bdf ? "rt.bdf" : "rt.edf");
    int h = edfopen_file_writeonly(path.c_str(), L.filetype, 3);
    ASSERT_GE(h, 0);
    ASSERT_EQ(L.micro ? edf_set_micro_datarecord_duration(h, L.duration) : edf_set_datarecord_duration(h, L.duration), 0);
    ASSERT_EQ(edf_set_subsecond_starttime(h, L.subsecond), 0);
    // Two annotation signals, so annotations must be found whichever of them holds them.
    ASSERT_EQ(edf_set_number_of_annotation_signals(h, 2), 0);
    ASSERT_EQ(edf_set_startdatetime(h, 2026, 12, 31, 23, 59, 58), 0);
    ASSERT_EQ(edf_set_patientname(h, "Round Trip"), 0);
    ASSERT_EQ(edf_set_equipment(h, "Tz9"), 0);
    for (int s = 0; s < 3; s++) {
        const Limits lim = limits(s, bdf);
        ASSERT_EQ(edf_set_samplefrequency(h, s, L.spr[s]), 0);
        ASSERT_EQ(edf_set_physical_minimum(h, s, lim.phys_min), 0);
        ASSERT_EQ(edf_set_physical_maximum(h, s, lim.phys_max), 0);
        ASSERT_EQ(edf_set_digital_minimum(h, s, lim.dig_min), 0);
        ASSERT_EQ(edf_set_digital_maximum(h, s, lim.dig_max), 0);
        ASSERT_EQ(edf_set_label(h, s, ("sig " + std::to_string(s)).c_str()), 0);
        ASSERT_EQ(edf_set_physical_dimension(h, s, "uV"), 0);
    }
    for (const Annotation& a : kAnnotations) {
        ASSERT_EQ((a.latin1 ? edfwrite_annotation_latin1 : edfwrite_annotation_utf8)(h, a.onset, a.duration, a.text), 0);
    }
    // Signal 0 goes in physical units, 1 and 2 as digital values.
    std::vector<double> phys0;
    std::vector<int> dig[3];
    uint32_t rnd = 99;
    // Within each record the signals are written in order 0, 1, 2, one call per signal. Signal 0
    // is written in physical units and the others as digital values.
    for (int r = 0; r < L.records; r++) {
        const Limits l0 = limits(0, bdf);
        std::vector<double> p(static_cast<size_t>(L.spr[0]));
        // k runs from 0 to 100000, so both physical limits can occur exactly.
        for (double& v : p) v = l0.phys_min + (l0.phys_max - l0.phys_min) * (next_random(&rnd) % 100001) / 100000.0;
        ASSERT_EQ(edfwrite_physical_samples(h, p.data()), 0);
        phys0.insert(phys0.end(), p.begin(), p.end());
        for (int s = 1; s < 3; s++) {
            const Limits lim = limits(s, bdf);
            std::vector<int> d(static_cast<size_t>(L.spr[s]));
            // The modulus is the width of the digital range. For BDF+ that is 16,777,216, which
            // fits a uint32_t, so every value lands in [dig_min, dig_max].
            for (int& v : d) v = lim.dig_min + static_cast<int>(next_random(&rnd) % static_cast<uint32_t>(lim.dig_max - lim.dig_min + 1));
            ASSERT_EQ(edfwrite_digital_samples(h, d.data()), 0);
            dig[s].insert(dig[s].end(), d.begin(), d.end());
        }
    }
    ASSERT_EQ(edfclose_file(h), 0);
    // The finished file must also pass the separate format checker before it is read back.
    EXPECT_THAT(edf_plus_format_problems(path), IsEmpty());

    auto hdr = std::make_unique<edf_hdr_struct>();
    for (int mode : {EDFLIB_DO_NOT_READ_ANNOTATIONS, EDFLIB_READ_ANNOTATIONS, EDFLIB_READ_ALL_ANNOTATIONS}) {
        SCOPED_TRACE(mode);
        int r = edfopen_file_readonly(path.c_str(), hdr.get(), mode);
        ASSERT_GE(r, 0) << hdr->filetype;
        EXPECT_EQ(hdr->filetype, L.filetype);
        EXPECT_EQ(hdr->edfsignals, 3);
        EXPECT_EQ(hdr->datarecords_in_file, L.records);
        EXPECT_EQ(hdr->datarecord_duration, L.dur100);
        EXPECT_EQ(hdr->file_duration, L.dur100 * L.records);
        EXPECT_EQ(hdr->starttime_subsecond, L.subsecond);
        EXPECT_EQ(hdr->startdate_year, 2026);
        EXPECT_EQ(hdr->starttime_second, 58);
        EXPECT_STREQ(hdr->patient_name, "Round Trip");
        EXPECT_STREQ(hdr->equipment, "Tz9");
        for (int s = 0; s < 3; s++) EXPECT_EQ(hdr->signalparam[s].smp_in_datarecord, L.spr[s]);

        // Read in odd chunks so that reads straddle record boundaries.
        const Limits l0 = limits(0, bdf);
        // One digital step in physical units, the most that rounding from physical to digital can
        // move a value.
        const double step = (l0.phys_max - l0.phys_min) / (l0.dig_max - l0.dig_min);
        std::vector<double> got0(phys0.size());
        for (size_t done = 0; done < got0.size();) {
            // Chunks of 7 do not divide any layout's samples per record, so reads start and end
            // inside records. The ASSERT_GT stops the loop if a read makes no progress.
            int n = edfread_physical_samples(r, 0, 7, got0.data() + done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        for (size_t i = 0; i < got0.size(); i++) ASSERT_NEAR(got0[i], phys0[i], step) << i;
        for (int s = 1; s < 3; s++) {
            // Five more slots are asked for than exist, so the count returned must stop at the
            // real number of samples.
            std::vector<int> got(dig[s].size() + 5);
            ASSERT_EQ(edfread_digital_samples(r, s, static_cast<int>(got.size()), got.data()),
                      static_cast<int>(dig[s].size()));
            got.resize(dig[s].size());
            ASSERT_EQ(got, dig[s]) << s;
        }

        if (mode == EDFLIB_DO_NOT_READ_ANNOTATIONS) {
            // In this mode no annotations are parsed, so the count stays 0.
            EXPECT_EQ(hdr->annotations_in_file, 0);
        } else {
            ASSERT_EQ(hdr->annotations_in_file, static_cast<long long>(std::size(kAnnotations)));
            for (size_t i = 0; i < std::size(kAnnotations); i++) {
                const Annotation& want = kAnnotations[i];
                edf_annotation_struct a;
                ASSERT_EQ(edf_get_annotation(r, static_cast<int>(i), &a), 0);
                // Onsets are stored in 100 us and read in 100 ns, a factor of 1000.
                EXPECT_EQ(a.onset, want.onset * 1000) << i;
                // A missing duration reads as -10,000,000 with an empty duration text.
                EXPECT_EQ(a.duration_l, want.duration < 0 ? -10000000 : want.duration * 1000) << i;
                EXPECT_EQ(a.duration[0] == '\0', want.duration < 0) << i;
                EXPECT_STREQ(a.annotation, want.utf8) << i;
            }
        }
        EXPECT_EQ(edfclose_file(r), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EdfRoundTrip, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             // Test names may hold only letters, digits and underscores, so every
                             // other byte becomes '_'. For example, "EDF+ 0.25 s" becomes
                             // "EDF__0_25_s".
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });
