/*
 * Checks a whole EDF+ or BDF+ file held in memory and returns one message per broken rule instead
 * of stopping at the first. The Checker reads the fixed 256-byte header, then the per-signal
 * fields, which are stored one block per field across all signals; it records each signal's
 * samples per record and its byte offset within a data record. Only when the header has no
 * problems does it compare the file size and walk each record's annotation signals, parsing TALs
 * and checking that the time-keeping onsets advance by the record duration. A leading 0xFF byte
 * selects the BDF rules: 3-byte samples and 24-bit digital limits.
 */
#include "support/edf_format_checker.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace tz9test {

namespace {

class Checker {
public:
    // Takes the file's bytes by value; every offset below indexes into this copy.
    explicit Checker(std::string bytes) : b_(std::move(bytes)) {}

    // Problems accumulate through problem(). fail() is used only where reading on would index past
    // the data or leave later offsets meaningless.
    std::vector<std::string> run() {
        // A shorter file cannot hold the fixed header, so nothing else is read.
        if (b_.size() < 256) return fail("file shorter than 256 bytes");
        bdf_ = static_cast<unsigned char>(b_[0]) == 0xFF;
        // A BDF version is 0xFF followed by BIOSEMI; an EDF version is the digit 0 followed by
        // seven spaces.
        if (bdf_ ? b_.compare(1, 7, "BIOSEMI") != 0 : b_.compare(0, 8, "0       ") != 0) problem("version field");
        // Fixed header offsets: patient 8, recording 88, start date 168, start time 176, header
        // size 184, reserved 192, record count 236, duration 244, signal count 252.
        ascii("patient", 8, 80, 0);
        ascii("recording", 88, 80, 0);
        date_time("startdate", 168);
        date_time("starttime", 176);
        long long ns = integer("number of signals", 252, 4);
        if (ns < 1) return fail("no signals");
        long long hsize = integer("header size", 184, 8);
        // Example: two signals need a header of (2 + 1) * 256 = 768 bytes, one 256-byte block for
        // the fixed part plus 256 per signal.
        if (hsize != (ns + 1) * 256) problem("header size field");
        // Returning here keeps the per-signal field reads below inside the string.
        if (b_.size() < static_cast<size_t>((ns + 1) * 256)) return fail("header cut short");
        // In BDF the first byte is 0xFF, so the printable check starts one byte in.
        ascii("whole header", 0, static_cast<size_t>((ns + 1) * 256), bdf_ ? 1 : 0);
        const std::string plus = bdf_ ? "BDF+C" : "EDF+C";
        // The reserved field must begin with the continuous-recording marker and be blank after it
        // up to offset 236. find_first_not_of returns npos, which is not below 236, when those
        // bytes are all spaces.
        if (b_.compare(192, 5, plus) != 0 || b_.find_first_not_of(' ', 197) < 236) problem("reserved field");
        records_ = integer("number of records", 236, 8);
        if (records_ < 1) problem("number of records below 1");
        // Duration is held in 100 ns units, so record onsets can be compared exactly as integers.
        duration_ = time_value(field(244, 8), "record duration");
        if (duration_ < 0) problem("record duration");
        patient_field();
        recording_field();
        signals(static_cast<int>(ns));
        // The size check needs every header value to be valid, so it runs only when no problem has
        // been found.
        if (!problems_.empty()) return problems_;
        // Example: a 768-byte header, 10 records and 1000 bytes per record must give exactly 10768
        // bytes.
        const long long expected = hsize + records_ * record_bytes_;
        if (static_cast<long long>(b_.size()) != expected)
            problem("file size " + std::to_string(b_.size()) + " instead of " + std::to_string(expected));
        else
            annotation_records(hsize);
        return problems_;
    }

private:
    // Per-signal facts needed later: samples per record, whether it is an annotation signal, and
    // its byte offset inside one data record.
    struct Sig {
        long long spr = 0;
        bool annotation = false;
        long long offset = 0;
    };

    // Records the problem and returns the whole list, so run can stop with a single return.
    std::vector<std::string> fail(const std::string& p) {
        problem(p);
        return problems_;
    }
    void problem(const std::string& p) { problems_.push_back(p); }
    std::string field(size_t pos, size_t len) const { return b_.substr(pos, len); }

    // Reports only the first bad byte, with its absolute offset in the file.
    void ascii(const char* what, size_t pos, size_t len, size_t skip) {
        for (size_t i = pos + skip; i < pos + len; i++) {
            unsigned char c = static_cast<unsigned char>(b_[i]);
            if (c < 32 || c > 126) {
                problem(std::string(what) + ": byte outside 32..126 at " + std::to_string(i));
                return;
            }
        }
    }

    // Expects dd.mm.yy or hh.mm.ss: digits everywhere except dots at positions 2 and 5. The values
    // themselves are not range-checked.
    void date_time(const char* what, size_t pos) {
        std::string f = field(pos, 8);
        for (int i = 0; i < 8; i++) {
            bool ok = (i == 2 || i == 5) ? f[i] == '.' : (f[i] >= '0' && f[i] <= '9');
            if (!ok) {
                problem(std::string(what) + " form");
                return;
            }
        }
    }

    // A left-aligned integer padded with spaces; -1 (and a problem) when not.
    long long integer(const std::string& what, size_t pos, size_t len) {
        std::string f = field(pos, len);
        size_t end = f.find(' ');
        std::string t = f.substr(0, end);
        // Text up to the first space is the number; any non-space after that space clears it, so
        // the field is rejected. Example: "12 3    " is rejected, "12      " gives 12.
        if (end != std::string::npos && f.find_first_not_of(' ', end) != std::string::npos) t.clear();
        size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        // An empty field, a sign alone or any non-digit after the optional sign is rejected.
        if (t.size() <= start || t.find_first_not_of("0123456789", start) != std::string::npos) {
            problem(what + ": not an integer '" + f + "'");
            return -1;
        }
        return std::stoll(t);
    }

    // Accepts an optional minus, digits and at most one dot with digits on both sides, followed
    // only by spaces. Example: "-3200" and "0.5" pass; ".5", "5." and "1.2.3" fail.
    bool decimal(const std::string& what, const std::string& f) {
        size_t end = f.find(' ');
        std::string t = f.substr(0, end);
        bool ok = !t.empty() && (end == std::string::npos || f.find_first_not_of(' ', end) == std::string::npos);
        size_t start = (!t.empty() && t[0] == '-') ? 1 : 0;
        size_t dot = t.find('.');
        if (ok) ok = t.size() > start && t.find_first_not_of("0123456789.", start) == std::string::npos &&
                     (dot == std::string::npos || (t.find('.', dot + 1) == std::string::npos && dot > start &&
                                                    dot + 1 < t.size()));
        if (!ok) problem(what + ": not a decimal number '" + f + "'");
        return ok;
    }

    // A decimal text in 100 ns units; -1 when it is not one.
    long long time_value(const std::string& f, const std::string& what) {
        // Example: "0.25" gives 0 * 10000000 + 2500000 = 2500000, that is 0.25 s in 100 ns units.
        if (!decimal(what, f)) return -1;
        std::string t = f.substr(0, f.find(' '));
        // A negative value returns -1 without adding a problem; callers report it in their own
        // terms.
        if (t[0] == '-') return -1;
        size_t dot = t.find('.');
        long long whole = std::stoll(t.substr(0, dot));
        std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
        // More than seven fraction digits cannot be expressed in 100 ns steps.
        if (frac.size() > 7) {
            problem(what + ": finer than 100 ns");
            return -1;
        }
        frac.resize(7, '0');
        return whole * 10000000LL + std::stoll(frac);
    }

    // Checks the dd-MMM-yyyy form with an upper-case English month abbreviation; the day and year
    // are not range-checked.
    static bool plus_date(const std::string& d) {
        static const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
        if (d.size() != 11 || d[2] != '-' || d[6] != '-') return false;
        for (int i : {0, 1, 7, 8, 9, 10}) {
            if (d[i] < '0' || d[i] > '9') return false;
        }
        for (const char* m : months) {
            if (d.compare(3, 3, m) == 0) return true;
        }
        return false;
    }

    // Splits on whitespace; used to count subfields and to find where the fourth or fifth one
    // ends.
    static std::vector<std::string> words(const std::string& f) {
        std::vector<std::string> out;
        std::istringstream in(f);
        std::string w;
        while (in >> w) out.push_back(w);
        return out;
    }

    void patient_field() {
        std::string f = field(8, 80);
        std::vector<std::string> w = words(f);
        // The field must start with a subfield, hold at least four of them, and have no double
        // space before the end of the fourth; text after that is free.
        if (f[0] == ' ' || w.size() < 4 || f.find("  ") < f.find(w[3]) + w[3].size()) {
            problem("patient field needs code, sex, birthdate and name separated by single spaces");
            return;
        }
        // Sex is M, F or X; the birthdate is X or a dd-MMM-yyyy date.
        if (w[1] != "M" && w[1] != "F" && w[1] != "X") problem("patient sex subfield");
        if (w[2] != "X" && !plus_date(w[2])) problem("patient birthdate subfield");
    }

    void recording_field() {
        std::string f = field(88, 80);
        std::vector<std::string> w = words(f);
        // Mirrors the patient rule, with five subfields after the literal "Startdate " prefix.
        if (f.compare(0, 10, "Startdate ") != 0 || w.size() < 5 || f.find("  ") < f.find(w[4]) + w[4].size()) {
            problem("recording field needs Startdate, date, admin code, technician and equipment");
            return;
        }
        // X stands for an unknown start date, so nothing more is compared.
        if (w[1] == "X") return;
        if (!plus_date(w[1])) {
            problem("recording startdate subfield");
            return;
        }
        std::string hdr = field(168, 8);
        // Only the day digits and the last two year digits are compared with the header's dd.mm.yy
        // date, since the header month is numeric.
        if (w[1].compare(0, 2, hdr, 0, 2) != 0 || w[1].compare(9, 2, hdr, 6, 2) != 0)
            problem("recording startdate differs from the header start date");
    }

    // Signal fields are stored field by field: all labels, then all transducers, and so on. Each
    // field's position therefore depends on the signal count.
    void signals(int ns) {
        const std::string annot_label = bdf_ ? "BDF Annotations " : "EDF Annotations ";
        const long long lo = bdf_ ? -8388608 : -32768;
        const long long hi = bdf_ ? 8388607 : 32767;
        size_t base = 256;
        // Example: with ns = 3, the digital minimum of signal 1 sits at 256 + 120 * 3 + 8 * 1 =
        // 624.
        auto at = [&](size_t offset_per_signal_block, size_t width, int i) {
            return base + offset_per_signal_block * static_cast<size_t>(ns) + width * static_cast<size_t>(i);
        };
        long long offset = 0;
        int annotations = 0;
        for (int i = 0; i < ns; i++) {
            const std::string tag = "signal " + std::to_string(i) + " ";
            Sig s;
            std::string label = field(at(0, 16, i), 16);
            // The label must match exactly, including the trailing space that pads it to 16 bytes.
            // Any other label containing Annotations is reported as a near miss.
            s.annotation = label == annot_label;
            if (label.find("Annotations") != std::string::npos && !s.annotation) problem(tag + "near-annotation label");
            if (s.annotation) {
                annotations++;
                if (field(at(16, 80, i), 80) != std::string(80, ' ')) problem(tag + "annotation transducer");
                if (field(at(136, 80, i), 80) != std::string(80, ' ')) problem(tag + "annotation prefilter");
            }
            std::string pmin = field(at(104, 8, i), 8), pmax = field(at(112, 8, i), 8);
            if (decimal(tag + "physical minimum", pmin) && decimal(tag + "physical maximum", pmax) &&
                std::stod(pmin) == std::stod(pmax))
                problem(tag + "physical minimum equals maximum");
            long long dmin = integer(tag + "digital minimum", at(120, 8, i), 8);
            long long dmax = integer(tag + "digital maximum", at(128, 8, i), 8);
            // Digital limits must fit the sample width, 16-bit for EDF and 24-bit for BDF, with
            // the minimum below the maximum.
            if (dmin < lo || dmax > hi || dmin >= dmax) problem(tag + "digital range");
            // Annotation signals must use the full digital range.
            if (s.annotation && (dmin != lo || dmax != hi)) problem(tag + "annotation digital range");
            s.spr = integer(tag + "samples per record", at(216, 8, i), 8);
            if (s.spr < 1) problem(tag + "samples per record");
            s.offset = offset;
            // Offsets accumulate in bytes, 2 per EDF sample and 3 per BDF sample. Example: EDF
            // signals with 100 and 50 samples give offsets 0 and 200 and a record size of 300.
            offset += s.spr * (bdf_ ? 3 : 2);
            sigs_.push_back(s);
        }
        if (annotations == 0) problem("no annotation signal");
        record_bytes_ = offset;
    }

    // Decodes each sequence and compares it with the smallest value its length may carry, which
    // rejects overlong forms, surrogates and values above 0x10FFFF. Example: C0 80 decodes to 0,
    // below the two-byte minimum 0x80, so it fails.
    static bool valid_utf8(const std::string& s) {
        size_t i = 0;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            if (len == 0 || i + static_cast<size_t>(len) > s.size()) return false;
            // The lead byte keeps its data bits under the mask 0x7F >> len: 5, 4 or 3 bits for
            // lengths 2 to 4.
            uint32_t cp = len == 1 ? c : c & (0x7F >> len);
            for (int k = 1; k < len; k++) {
                unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
                if ((d & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (d & 0x3F);
            }
            static const uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            i += static_cast<size_t>(len);
        }
        return true;
    }

    // Requires a sign, then digits with at most one inner dot. "+" alone is too short, and "+.5"
    // and "+5." fail.
    static bool onset_text(const std::string& t) {
        if (t.size() < 2 || (t[0] != '+' && t[0] != '-')) return false;
        size_t dot = t.find('.');
        return t.find_first_not_of("0123456789.", 1) == std::string::npos &&
               (dot == std::string::npos || (dot > 1 && dot + 1 < t.size() && t.find('.', dot + 1) == std::string::npos));
    }

    // Grammar of one annotation signal: TAL* then 0x00 padding. Returns the TALs' texts
    // (first entry of each TAL: its onset text), or a problem.
    bool tals(const std::string& s, const std::string& where, std::vector<std::vector<std::string>>* out) {
        size_t i = 0;
        // A TAL is an onset, an optional 0x15 and duration, then 0x14, then zero or more texts
        // each ended by 0x14, and a closing 0x00. A 0x00 where a TAL would start begins the
        // padding.
        while (i < s.size() && s[i] != '\0') {
            std::vector<std::string> tal;
            size_t end = s.find('\x14', i);
            if (end == std::string::npos) return bad(where, "TAL without 0x14");
            std::string head = s.substr(i, end - i);
            std::string onset = head.substr(0, head.find('\x15'));
            if (!onset_text(onset)) return bad(where, "onset '" + onset + "'");
            if (head.find('\x15') != std::string::npos) {
                std::string dur = head.substr(head.find('\x15') + 1);
                // The duration is checked as if it were a positive onset, so it must be unsigned
                // digits with an optional inner dot.
                if (dur.empty() || !onset_text("+" + dur)) return bad(where, "duration '" + dur + "'");
            }
            // The onset becomes the TAL's first entry and the texts follow, so an empty second
            // entry marks a time-keeping TAL.
            tal.push_back(onset);
            i = end + 1;
            while (i < s.size() && s[i] != '\0') {
                size_t e = s.find('\x14', i);
                if (e == std::string::npos) return bad(where, "annotation text without 0x14");
                std::string text = s.substr(i, e - i);
                for (unsigned char c : text) {
                    if (c < 32 && c != 0) return bad(where, "control byte in annotation text");
                }
                if (!valid_utf8(text)) return bad(where, "annotation text is not UTF-8");
                tal.push_back(text);
                i = e + 1;
            }
            // Running off the end means the last TAL lacks its closing 0x00.
            if (i >= s.size()) return bad(where, "TAL not ended by 0x00");
            i++; // the 0x00 ending this TAL
            out->push_back(tal);
        }
        // After the first padding 0x00, only zero bytes may follow.
        if (s.find_first_not_of('\0', i) != std::string::npos) return bad(where, "bytes after the padding");
        return true;
    }

    // Returns false, so grammar checks can report and stop in one statement.
    bool bad(const std::string& where, const std::string& what) {
        problem(where + ": " + what);
        return false;
    }

    // Slices each annotation signal out of each record using the header size, the record index and
    // the signal offset. Only the first annotation signal of a record must begin with a
    // time-keeping TAL, whose onset must equal the first record's onset plus r record durations.
    void annotation_records(long long hsize) {
        long long first_time = 0;
        for (long long r = 0; r < records_; r++) {
            bool first = true;
            for (size_t k = 0; k < sigs_.size(); k++) {
                if (!sigs_[k].annotation) continue;
                const long long len = sigs_[k].spr * (bdf_ ? 3 : 2);
                std::string s = b_.substr(static_cast<size_t>(hsize + r * record_bytes_ + sigs_[k].offset),
                                          static_cast<size_t>(len));
                const std::string where = "record " + std::to_string(r) + " signal " + std::to_string(k);
                // A missing final 0x00 is reported, but parsing still goes on.
                if (s.back() != '\0') bad(where, "last byte not 0x00");
                std::vector<std::vector<std::string>> list;
                // A grammar problem stops the whole walk, so a broken file gives one annotation
                // message.
                if (!tals(s, where, &list)) return;
                if (!first) continue;
                first = false;
                // A time-keeping TAL has an onset starting with '+' and an empty first text, as in
                // +0 followed by two 0x14 bytes.
                if (list.empty() || list[0].size() < 2 || !list[0][1].empty() || list[0][0][0] != '+') {
                    bad(where, "no time-keeping TAL");
                    return;
                }
                // Example: with a 0.5 s duration (5000000) and a first onset of +0, record 2 must
                // have onset +1, that is 10000000.
                long long t = time_value(list[0][0].substr(1), where + " time-keeping onset");
                if (r == 0) {
                    first_time = t;
                    // The first onset must lie at or after 0 and below 10000000 units, one second.
                    if (t < 0 || t >= 10000000) bad(where, "first record starts one second or more late");
                } else if (t != first_time + r * duration_) {
                    bad(where, "time-keeping TAL does not advance by the record duration");
                    return;
                }
            }
        }
    }

    std::string b_;
    bool bdf_ = false;
    long long records_ = 0;
    long long duration_ = 0;
    // Bytes in one data record across all signals, set by signals().
    long long record_bytes_ = 0;
    std::vector<Sig> sigs_;
    std::vector<std::string> problems_;
};

} // namespace

// Reads the whole file as binary; a path that cannot be opened gives a single problem.
std::vector<std::string> edf_plus_format_problems(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {"cannot open " + path};
    std::ostringstream ss;
    ss << in.rdbuf();
    return Checker(ss.str()).run();
}

} // namespace tz9test
