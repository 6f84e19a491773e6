/*
 * Helps tests build EDF and BDF files byte by byte, including malformed ones, inside a temporary
 * folder that is removed afterwards. RawEdf holds every header field as text, so a test can set
 * any field to a wrong value. header pads each field to its width and fills in the header size and
 * signal count when they are left empty. raw_template gives a starting point, and raw_body lays
 * out the data records.
 */
#include "support/edf_test_files.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tz9test {

namespace fs = std::filesystem;

EdfTempDir::EdfTempDir() {
    // A random number plus a process-wide counter makes name clashes unlikely. create_directory
    // fails rather than reuse a folder that already exists, so up to 100 names are tried.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path p = fs::temp_directory_path() /
                     ("tz9_edf_" + std::to_string(rd()) + "_" + std::to_string(counter++));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            dir_ = p.string();
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

EdfTempDir::~EdfTempDir() {
    std::error_code ec;
    // The error-code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(dir_, ec);
}

std::string EdfTempDir::file(const std::string& name) const { return (fs::path(dir_) / name).string(); }

namespace {
// Cuts or space-pads to width, so an over-long test value is cut instead of shifting later fields.
// Example: pad("uV", 8) gives uV plus six spaces.
std::string pad(const std::string& s, size_t width) {
    std::string f = s.substr(0, width);
    f.resize(width, ' ');
    return f;
}
} // namespace

std::string RawEdf::header() const {
    const size_t n = signals.size();
    std::string h;
    h += pad(version, 8);
    h += pad(patient, 80);
    h += pad(recording, 80);
    h += pad(startdate, 8);
    h += pad(starttime, 8);
    // Example: three signals give a header size of (3 + 1) * 256 = 1024 unless hdrsize is set.
    h += pad(hdrsize.empty() ? std::to_string((n + 1) * 256) : hdrsize, 8);
    h += pad(reserved, 44);
    h += pad(records, 8);
    h += pad(duration, 8);
    h += pad(nsignals.empty() ? std::to_string(n) : nsignals, 4);
    // Each signal field is written for all signals before the next field starts.
    auto each = [&](std::string RawEdfSignal::*field, size_t width) {
        for (const RawEdfSignal& s : signals) h += pad(s.*field, width);
    };
    each(&RawEdfSignal::label, 16);
    each(&RawEdfSignal::transducer, 80);
    each(&RawEdfSignal::physdim, 8);
    each(&RawEdfSignal::physmin, 8);
    each(&RawEdfSignal::physmax, 8);
    each(&RawEdfSignal::digmin, 8);
    each(&RawEdfSignal::digmax, 8);
    each(&RawEdfSignal::prefilter, 80);
    each(&RawEdfSignal::spr, 8);
    each(&RawEdfSignal::reserved, 32);
    return h;
}

long long RawEdf::record_bytes() const {
    long long sum = 0;
    for (const RawEdfSignal& s : signals) sum += std::stoll(s.spr);
    return sum * bytes_per_sample();
}

RawEdfSignal raw_ordinary_signal(const std::string& label, int spr, bool bdf) {
    return {label, "AgAgCl electrode", "uV", "-3200", "3200", bdf ? "-8388608" : "-32768",
            bdf ? "8388607" : "32767", "HP:0.1Hz", std::to_string(spr), ""};
}

RawEdfSignal raw_annotation_signal(int spr, bool bdf) {
    // These labels lack the trailing space; pad adds it, giving the 16-byte label the checker
    // expects.
    return {bdf ? "BDF Annotations" : "EDF Annotations", "", "", "-1", "1", bdf ? "-8388608" : "-32768",
            bdf ? "8388607" : "32767", "", std::to_string(spr), ""};
}

RawEdf raw_template(bool bdf, bool plus, int ordinary, int spr, int annot_spr) {
    RawEdf edf;
    if (bdf) edf.version = std::string("\xFF") + "BIOSEMI";
    if (plus) {
        edf.reserved = bdf ? "BDF+C" : "EDF+C";
        edf.patient = "MCH-0234567 F 02-MAY-1951 Haagse_Harry extra info";
        edf.recording = "Startdate 01-FEB-2023 EMR7 Dr_Who Tz9_box more text";
    } else {
        edf.patient = "plain patient";
        edf.recording = "plain recording";
    }
    for (int i = 0; i < ordinary; i++) edf.signals.push_back(raw_ordinary_signal("EEG " + std::to_string(i), spr, bdf));
    if (plus) edf.signals.push_back(raw_annotation_signal(annot_spr, bdf));
    return edf;
}

// Only the first annotation signal of a record gets a time-keeping TAL, and its onset in seconds
// equals the record number. Example: record 3 gives +3 followed by two 0x14 bytes.
std::string raw_time_keeping(long long record, int annotation_index) {
    if (annotation_index != 0) return "";
    return "+" + std::to_string(record) + "\x14\x14";
}

std::string raw_body(const RawEdf& edf, long long records, const std::function<int(long long, int, int)>& sample,
                     const std::function<std::string(long long, int)>& tals) {
    const int bps = edf.bytes_per_sample();
    const std::string annot_label = edf.bdf() ? "BDF Annotations" : "EDF Annotations";
    std::string body;
    for (long long r = 0; r < records; r++) {
        int annot = 0;
        for (size_t s = 0; s < edf.signals.size(); s++) {
            const int spr = std::stoi(edf.signals[s].spr);
            // A signal counts as annotation only when reserved starts with EDF+ or BDF+ and its
            // label matches; otherwise it is written as ordinary samples.
            const bool plus = edf.reserved.rfind(edf.bdf() ? "BDF+" : "EDF+", 0) == 0;
            const bool is_annot = plus && edf.signals[s].label == annot_label;
            if (is_annot) {
                std::string bytes = tals ? tals(r, annot++) : std::string();
                // The annotation bytes are padded with 0x00, or cut, to spr times the bytes per
                // sample.
                bytes.resize(static_cast<size_t>(spr) * bps, '\0');
                body += bytes;
                continue;
            }
            for (int i = 0; i < spr; i++) {
                const int v = sample ? sample(r, static_cast<int>(s), i) : 0;
                // Samples are little-endian, and only the low 2 or 3 bytes of v are written.
                // Example: -1 in EDF becomes FF FF.
                body += static_cast<char>(v & 0xFF);
                body += static_cast<char>((v >> 8) & 0xFF);
                if (bps == 3) body += static_cast<char>((v >> 16) & 0xFF);
            }
        }
    }
    return body;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace tz9test
