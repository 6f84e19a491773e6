// A bounded mutation fuzz of the reader: valid EDF+ and BDF+ files with annotations are
// mutated (fixed seed, fixed number of rounds) and opened in every annotation mode; an
// opened file is read in full. Run under the address sanitizer this finds reads past a
// buffer; in every build it checks that a refused open leaves the file table as it was.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "edflib/edflib.h"
#include "support/edf_test_files.h"

using namespace tz9test;

namespace {

std::string make_file(const std::string& path, int filetype) {
    int h = edfopen_file_writeonly(path.c_str(), filetype, 2);
    edf_set_number_of_annotation_signals(h, 2);
    edf_set_datarecord_duration(h, 25000);
    edf_set_subsecond_starttime(h, 1250000);
    edf_set_startdatetime(h, 2020, 2, 29, 1, 2, 3);
    edf_set_patientcode(h, "P-1");
    edf_set_birthdate(h, 1990, 7, 14);
    for (int s = 0; s < 2; s++) {
        edf_set_samplefrequency(h, s, 3 + s * 2);
        edf_set_physical_maximum(h, s, 100);
        edf_set_physical_minimum(h, s, -100);
        edf_set_digital_maximum(h, s, 2000);
        edf_set_digital_minimum(h, s, -2000);
    }
    edfwrite_annotation_utf8(h, 100, 50, "spindle");
    edfwrite_annotation_utf8(h, 2600, -1, "arousal \xC3\xA9");
    edfwrite_annotation_utf8(h, 5000, 0, "Recording ends");
    int samples[5] = {-3000, -1, 0, 1, 3000};
    for (int r = 0; r < 4; r++) {
        edfwrite_digital_samples(h, samples);
        edfwrite_digital_samples(h, samples);
    }
    edfclose_file(h);
    return read_bytes(path);
}

void mutate(std::string& b, std::mt19937& rng) {
    static const char interesting[] = {'0', '1', '9', ' ', '+', '-', '.', 'e', 'X', '\x14', '\x15', '\0', '\x7F', '\xFF'};
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
        const unsigned kind = rng() % 10;
        if (kind == 0 && b.size() > 1) {
            b.resize(rng() % b.size()); // cut short
        } else if (kind == 1) {
            b.append(1 + rng() % 8, static_cast<char>(rng()));
        } else if (!b.empty()) {
            // Mostly the header and the annotation bytes, where the checks are.
            size_t pos = (rng() % 3 != 0 && b.size() > 1024) ? rng() % 1024 : rng() % b.size();
            b[pos] = rng() % 2 ? interesting[rng() % sizeof interesting] : static_cast<char>(rng());
        }
    }
}

void read_everything(int h, const edf_hdr_struct& hdr) {
    std::vector<double> phys(64);
    std::vector<int> dig(64);
    for (int s = 0; s < hdr.edfsignals; s++) {
        while (edfread_physical_samples(h, s, 13, phys.data()) > 0) {
        }
        edfseek(h, s, -5, 2);
        while (edfread_digital_samples(h, s, 64, dig.data()) > 0) {
        }
    }
    edf_annotation_struct a;
    for (long long i = 0; i < hdr.annotations_in_file; i++) ASSERT_EQ(edf_get_annotation(h, static_cast<int>(i), &a), 0);
}

} // namespace

TEST(EdfFuzz, MutatedFilesNeverBreakTheReader) {
    EdfTempDir dir;
    auto hdr = std::make_unique<edf_hdr_struct>();
    std::mt19937 rng(20261212u);
    int opened = 0, refused = 0;
    for (int filetype : {EDFLIB_FILETYPE_EDFPLUS, EDFLIB_FILETYPE_BDFPLUS}) {
        const std::string original = make_file(dir.file("orig"), filetype);
        ASSERT_GT(original.size(), 1024u);
        const std::string path = dir.file("mutant");
        for (int round = 0; round < 1000; round++) {
            std::string bytes = original;
            mutate(bytes, rng);
            write_bytes(path, bytes);
            for (int mode : {0, 1, 2}) {
                int h = edfopen_file_readonly(path.c_str(), hdr.get(), mode);
                if (h < 0) {
                    refused++;
                    ASSERT_LT(hdr->filetype, 0);
                    ASSERT_EQ(edflib_get_number_of_open_files(), 0);
                    continue;
                }
                opened++;
                read_everything(h, *hdr);
                ASSERT_EQ(edfclose_file(h), 0);
            }
        }
    }
    // Both outcomes must occur, or the mutations are not reaching the checks.
    EXPECT_GT(opened, 100);
    EXPECT_GT(refused, 100);
}
