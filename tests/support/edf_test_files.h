// Test fixtures for the EDF library: a per-test temporary folder and a builder of raw
// EDF/EDF+/BDF/BDF+ files whose every header field can be set to any text.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tz9test {

// A fresh folder under the system temporary folder, removed with its content.
class EdfTempDir {
public:
    EdfTempDir();
    ~EdfTempDir();
    EdfTempDir(const EdfTempDir&) = delete;
    EdfTempDir& operator=(const EdfTempDir&) = delete;
    // Path of a file in the folder, in the form the platform's fopen takes.
    std::string file(const std::string& name) const;

private:
    std::string dir_;
};

struct RawEdfSignal {
    std::string label, transducer, physdim, physmin, physmax, digmin, digmax, prefilter, spr, reserved;
};

// Every field is text as it goes into the file, space-padded (or cut) to its width.
struct RawEdf {
    std::string version = "0";
    std::string patient = "X X X X";
    std::string recording = "Startdate X X X X";
    std::string startdate = "01.02.23";
    std::string starttime = "10.11.12";
    std::string hdrsize;  // empty: computed
    std::string reserved;
    std::string records = "1";
    std::string duration = "1";
    std::string nsignals; // empty: computed
    std::vector<RawEdfSignal> signals;

    bool bdf() const { return !version.empty() && version[0] == '\xFF'; }
    int bytes_per_sample() const { return bdf() ? 3 : 2; }
    std::string header() const;
    // Bytes of one data record (from the samples-per-record texts).
    long long record_bytes() const;
};

RawEdfSignal raw_ordinary_signal(const std::string& label, int spr, bool bdf);
RawEdfSignal raw_annotation_signal(int spr, bool bdf);

// A valid file template: plain EDF/BDF (plus=false) or EDF+/BDF+ (one annotation
// signal last), `ordinary` signals of `spr` samples.
RawEdf raw_template(bool bdf, bool plus, int ordinary, int spr, int annot_spr = 20);

// Data records for a raw header: ordinary samples from sample(record, signal, i), and
// in every annotation signal the bytes of tals(record, annotation index) padded with 0x00.
std::string raw_body(const RawEdf& edf, long long records, const std::function<int(long long, int, int)>& sample,
                     const std::function<std::string(long long, int)>& tals);
// The usual annotation bytes: "+<record>" time-keeping TAL in the first annotation signal.
std::string raw_time_keeping(long long record, int annotation_index);

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

} // namespace tz9test
