// EDF library: writing EDF+ and BDF+ files (open, settings, header, samples, close).
#include <climits>
#include <cstring>
#include <new>
#include <type_traits>

#include "edflib_internal.h"

namespace {

// Indexed by month-1, so the month must be 1..12 before use.
const char* const month_names[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// The block of a file open for writing whose layout may still change, or null. Once the
// header is in the file nothing that it states may change any more.
edfhdrblock* settable(int handle) {
    // A refusal returns null and changes nothing, so every setter can report -1 with the block as
    // it was.
    edfhdrblock* hdr = edflib_block(handle);
    if (hdr == nullptr || !hdr->writemode || hdr->header_written || hdr->datarecords > 0) return nullptr;
    return hdr;
}

edfparamblock* settable_signal(int handle, int edfsignal) {
    edfhdrblock* hdr = settable(handle);
    // Only ordinary signals have entries in edfparam; annotation signals are never reachable
    // through this index.
    if (hdr == nullptr || edfsignal < 0 || edfsignal >= hdr->edfsignals) return nullptr;
    return &hdr->edfparam[static_cast<size_t>(edfsignal)];
}

// First `width` bytes of text, without leading and trailing spaces.
int set_text(char* dst, size_t dst_size, const char* text, size_t width) {
    // A null text is refused; at most width bytes, and never more than dst_size-1, are copied
    // before trimming, so a long label is cut to its first 16 bytes.
    if (text == nullptr) return -1;
    size_t n = strnlen(text, width);
    if (n >= dst_size) n = dst_size - 1;
    memcpy(dst, text, n);
    dst[n] = '\0';
    edflib_remove_padding_trailing_spaces(dst);
    return 0;
}

int set_hdr_text(int handle, char* (*field)(edfhdrblock*), const char* text) {
    edfhdrblock* hdr = settable(handle);
    if (hdr == nullptr) return -1;
    // The field is filled as an 81-byte buffer: up to 80 characters and the terminator.
    return set_text(field(hdr), 81, text, 80);
}

// Places text into the header image at pos, cut or space-padded to width.
void put(std::string& h, size_t pos, const std::string& text, size_t width) {
    // replace with exactly width characters keeps the size of h, so pos+width must lie inside the
    // header image.
    std::string field = text.substr(0, width);
    field.resize(width, ' ');
    h.replace(pos, width, field);
}

std::string ll_text(long long v) {
    char buf[32];
    edflib_snprint_ll_number_nonlocalized(buf, v, 1, 0, sizeof buf);
    return buf;
}

// A subfield of the patient or recording field: converted to ASCII, spaces as '_',
// cut to the budget; "X" when absent or no budget is left.
std::string subfield(const char* value, int* budget) {
    // Takes at most budget bytes and charges the budget for them: budget 5 with "John Smith" gives
    // "John_" and leaves 0.
    size_t len = strlen(value);
    if (len == 0 || *budget <= 0) return "X";
    size_t n = std::min(len, static_cast<size_t>(*budget));
    std::string s(value, n);
    edflib_latin1_to_ascii(&s[0], static_cast<int>(n));
    for (char& c : s) {
        if (c == ' ') c = '_';
    }
    *budget -= static_cast<int>(n);
    return s;
}

// The free-text rest of a field: converted, spaces kept, cut to the budget.
std::string additional(const char* value, int budget) {
    size_t len = strlen(value);
    if (len == 0 || budget <= 0) return "";
    std::string s(value, std::min(len, static_cast<size_t>(budget)));
    edflib_latin1_to_ascii(&s[0], static_cast<int>(s.size()));
    return s;
}

std::string patient_field(const edfhdrblock* hdr) {
    // The budget shares the 80-byte field; a birthdate "dd-MMM-yyyy" takes 10 bytes more than its
    // "X", hence 62 instead of 72.
    int budget = hdr->plus_birthdate[0] ? 62 : 72;
    std::string f;
    // An empty patient code is written as the placeholder "X".
    f += hdr->plus_patientcode[0] && budget > 0 ? subfield(hdr->plus_patientcode, &budget) + " " : "X ";
    // Any stored gender other than 'M' or 'F' is written as 'X'.
    f += hdr->plus_gender[0] == 'M' || hdr->plus_gender[0] == 'F' ? hdr->plus_gender[0] : 'X';
    f += ' ';
    if (hdr->plus_birthdate[0]) {
        const char* b = hdr->plus_birthdate; // dd.mm.yyyy
        // edf_set_birthdate stores dd.mm.yyyy, so fixed offsets hold its parts: "05.03.1970"
        // becomes "05-MAR-1970".
        int month = (b[3] - '0') * 10 + (b[4] - '0');
        f += std::string(b, 2) + "-" + month_names[month - 1] + "-" + std::string(b + 6, 4) + " ";
    } else {
        f += "X ";
    }
    f += subfield(hdr->plus_patient_name, &budget);
    f += ' ';
    // One byte of the budget pays for the space before the free text.
    if (budget > 0) budget--;
    f += additional(hdr->plus_patient_additional, budget);
    return f;
}

std::string recording_field(const edfhdrblock* hdr) {
    char date[16];
    // The month must already be 1..12; edflib_write_edf_header fills a missing date before this
    // field is built.
    snprintf(date, sizeof date, "%02d-%s-%04d", hdr->startdate_day, month_names[hdr->startdate_month - 1],
             hdr->startdate_year);
    std::string f = std::string("Startdate ") + date + " ";
    int budget = 42;
    for (const char* part : {hdr->plus_admincode, hdr->plus_technician, hdr->plus_equipment}) {
        f += subfield(part, &budget);
        f += ' ';
        // Each subfield is followed by a space, paid from the budget while any is left.
        if (budget > 0) budget--;
    }
    f += additional(hdr->plus_recording_additional, budget);
    return f;
}

// Runs before anything is written, pushes two physical texts per signal (minimum, then maximum),
// and sets recordsize.
int header_checks(edfhdrblock* hdr, std::vector<std::string>* phys_texts) {
    if (hdr->edfsignals < 0) return EDFLIB_HDR_NEGATIVE_SIGNALS;
    if (hdr->edfsignals > EDFLIB_MAXSIGNALS) return EDFLIB_HDR_TOO_MANY_SIGNALS;
    long long smp_sum = 0;
    for (const edfparamblock& p : hdr->edfparam) {
        if (p.smp_per_record < 1) return EDFLIB_HDR_NO_SAMPLES;
        // Digital equality and order are checked here only, because the setters check each limit
        // on its own.
        if (p.dig_max == p.dig_min) return EDFLIB_HDR_DIGMAX_EQ_DIGMIN;
        if (p.dig_max < p.dig_min) return EDFLIB_HDR_DIGMAX_LT_DIGMIN;
        std::string min_text, max_text;
        // The setters only accept values that fit the field, so these cannot fail.
        edflib_physical_text(p.phys_min, &min_text);
        edflib_physical_text(p.phys_max, &max_text);
        // Compared as written: two values that print alike would make the file unreadable.
        if (edflib_atof_nonlocalized(min_text.data(), static_cast<int>(min_text.size())) ==
            edflib_atof_nonlocalized(max_text.data(), static_cast<int>(max_text.size())))
            return EDFLIB_HDR_PHYSMAX_EQ_PHYSMIN;
        phys_texts->push_back(min_text);
        phys_texts->push_back(max_text);
        smp_sum += p.smp_per_record;
    }
    // Record size in bytes: all samples of a record times the sample width, plus a fixed block for
    // each annotation signal.
    long long record = smp_sum * hdr->bytes_per_sample() + static_cast<long long>(hdr->nr_annot_chns) * EDFLIB_ANNOTATION_BYTES;
    if (record > (hdr->bdf ? EDFLIB_MAX_RECORD_BDF : EDFLIB_MAX_RECORD_EDF)) return EDFLIB_HDR_RECORD_TOO_LARGE;
    hdr->recordsize = static_cast<int>(record);
    return 0;
}

// Writes the header; 0, a header code, or -1 when memory or the write fails.
int edflib_write_edf_header(edfhdrblock* hdr) {
    std::vector<std::string> phys;
    try {
        int rc = header_checks(hdr, &phys);
        if (rc != 0) return rc;
        const int n = hdr->edfsignals;
        const int total = n + hdr->nr_annot_chns;
        // One 256-byte block for the general header plus one per signal, annotation signals
        // included: 3 signals and 1 annotation signal give 1280.
        hdr->hdrsize = (total + 1) * 256;
        hdr->total_annot_bytes = hdr->nr_annot_chns * EDFLIB_ANNOTATION_BYTES;
        int buf_offset = 0;
        for (int i = 0; i < n; i++) {
            edfparamblock& p = hdr->edfparam[static_cast<size_t>(i)];
            // Scaling from the text that the file holds, so writer and reader agree.
            p.phys_min = edflib_atof_nonlocalized(phys[2 * i].data(), static_cast<int>(phys[2 * i].size()));
            p.phys_max = edflib_atof_nonlocalized(phys[2 * i + 1].data(), static_cast<int>(phys[2 * i + 1].size()));
            // A digital d maps to physical (d + offset) * bitvalue, so dig_max maps back exactly
            // to phys_max; physical_to_digital inverts this.
            p.bitvalue = (p.phys_max - p.phys_min) / (p.dig_max - p.dig_min);
            p.offset = p.phys_max / p.bitvalue - p.dig_max;
            // Ordinary signals lie back to back in signal order; the annotation bytes follow at
            // recordsize - total_annot_bytes.
            p.buf_offset = buf_offset;
            buf_offset += p.smp_per_record * hdr->bytes_per_sample();
        }
        // Without a start date from the caller, the local time at header writing is used; if it
        // cannot be read, the header fails.
        if (hdr->startdate_year == 0 &&
            !edflib_localtime_now(&hdr->startdate_year, &hdr->startdate_month, &hdr->startdate_day,
                                  &hdr->starttime_hour, &hdr->starttime_minute, &hdr->starttime_second))
            return -1;
        // The image starts as all spaces, so each field is space-padded unless something is
        // written into it.
        std::string h(static_cast<size_t>(hdr->hdrsize), ' ');
        if (hdr->bdf) {
            h[0] = static_cast<char>(0xFF);
            put(h, 1, "BIOSEMI", 7);
        } else {
            put(h, 0, "0", 8);
        }
        put(h, 8, patient_field(hdr), 80);
        put(h, 88, recording_field(hdr), 80);
        char buf[32];
        // Only the year modulo 100 is written; the setter's range of 1985..2084 spans exactly 100
        // years.
        snprintf(buf, sizeof buf, "%02d.%02d.%02d", hdr->startdate_day, hdr->startdate_month, hdr->startdate_year % 100);
        put(h, 168, buf, 8);
        snprintf(buf, sizeof buf, "%02d.%02d.%02d", hdr->starttime_hour, hdr->starttime_minute, hdr->starttime_second);
        put(h, 176, buf, 8);
        put(h, 184, ll_text(hdr->hdrsize), 8);
        put(h, 192, hdr->bdf ? "BDF+C" : "EDF+C", 44);
        // -1 stands for an unknown record count; edflib_finish_written_file overwrites these 8
        // bytes at offset 236.
        put(h, 236, "-1", 8);
        put(h, 244, edflib_duration_text(hdr->long_data_record_duration), 8);
        put(h, 252, ll_text(total), 4);
        const char* annot_label = hdr->bdf ? "BDF Annotations " : "EDF Annotations ";
        const std::string dig_lo = hdr->bdf ? "-8388608" : "-32768";
        const std::string dig_hi = hdr->bdf ? "8388607" : "32767";
        const std::string annot_smp = hdr->bdf ? "38" : "57";
        // Signal fields are stored by column: a field at start with width w for signal i sits at
        // 256 + start*total + w*i, e.g. the label of signal 2 of 3 at 288; annotation signals get
        // the fixed text.
        auto field = [&](size_t start, size_t width, auto ordinary, const std::string& annotation) {
            for (int i = 0; i < total; i++) {
                size_t pos = 256 + start * static_cast<size_t>(total) + width * static_cast<size_t>(i);
                put(h, pos, i < n ? ordinary(hdr->edfparam[static_cast<size_t>(i)], i) : annotation, width);
            }
        };
        // Converts the stored text in place, so the block keeps the ASCII form afterwards, and
        // returns a copy.
        auto ascii = [](char* text, size_t width) {
            edflib_latin1_to_ascii(text, static_cast<int>(strnlen(text, width)));
            return std::string(text);
        };
        field(0, 16, [&](edfparamblock& p, int) { return ascii(p.label, 16); }, annot_label);
        field(16, 80, [&](edfparamblock& p, int) { return ascii(p.transducer, 80); }, "");
        field(96, 8, [&](edfparamblock& p, int) { return ascii(p.physdimension, 8); }, "");
        // The physical limits go in exactly as checked and read back above.
        field(104, 8, [&](edfparamblock&, int i) { return phys[2 * static_cast<size_t>(i)]; }, "-1");
        field(112, 8, [&](edfparamblock&, int i) { return phys[2 * static_cast<size_t>(i) + 1]; }, "1");
        field(120, 8, [&](edfparamblock& p, int) { return ll_text(p.dig_min); }, dig_lo);
        field(128, 8, [&](edfparamblock& p, int) { return ll_text(p.dig_max); }, dig_hi);
        field(136, 80, [&](edfparamblock& p, int) { return ascii(p.prefilter, 80); }, "");
        field(216, 8, [&](edfparamblock& p, int) { return ll_text(p.smp_per_record); }, annot_smp);
        // The record buffer is sized once here for all sample writers.
        hdr->wrbuf.resize(static_cast<size_t>(hdr->recordsize));
        // The header goes to offset 0 in one piece; a failed seek or short write returns -1 with
        // header_written still 0.
        if (edflib_fseek64(hdr->file_hdl, 0, SEEK_SET) != 0 || fwrite(h.data(), 1, h.size(), hdr->file_hdl) != h.size())
            return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    hdr->header_written = 1;
    return 0;
}

// Byte offset inside a record of ordinary signal `sig`.
long long signal_offset(const edfhdrblock* hdr, int sig) {
    // An index of edfsignals or above means the annotation area at the end of the record.
    return sig < hdr->edfsignals ? hdr->edfparam[static_cast<size_t>(sig)].buf_offset
                                 : hdr->recordsize - hdr->total_annot_bytes;
}

// After a failed write the stream goes back to where the failed piece began, so that a
// retry overwrites it instead of leaving stray bytes inside the record.
void rewind_to_signal(edfhdrblock* hdr, int sig) {
    // Clears the stream's error and end-of-file flags left by the failed write.
    clearerr(hdr->file_hdl);
    // The position comes from the count of complete records, not from the stream: hdrsize 1280, 2
    // records of 1000 and buf_offset 512 give 3792.
    edflib_fseek64(hdr->file_hdl, hdr->hdrsize + hdr->datarecords * hdr->recordsize + signal_offset(hdr, sig), SEEK_SET);
}

// Block of a file open for writing with ordinary signals, or null.
edfhdrblock* sample_file(int handle) {
    edfhdrblock* hdr = edflib_block(handle);
    // Files without ordinary signals take no samples; their records are written at close.
    return hdr != nullptr && hdr->writemode && hdr->edfsignals > 0 ? hdr : nullptr;
}

// The first sample write puts the header out: 0, a header code, or -1. Every refusal of
// a writer comes before this, so that a refused call leaves the file and its settings
// as they were.
int header_before_samples(edfhdrblock* hdr) { return hdr->header_written ? 0 : edflib_write_edf_header(hdr); }

// Appends the record's annotation bytes to what is written and closes the record.
int complete_record(edfhdrblock* hdr) {
    // The record counts only after its annotation bytes are written and flushed; resetting the
    // position makes the next call start with signal 0.
    if (edflib_write_tal(hdr, hdr->file_hdl) != 0 || fflush(hdr->file_hdl) != 0) return -1;
    hdr->datarecords++;
    hdr->signal_write_sequence_pos = 0;
    return 0;
}

void put_sample(unsigned char* dst, int value, int bps) {
    // Little-endian two's-complement bytes: -2 in BDF gives FE FF FF.
    dst[0] = static_cast<unsigned char>(value & 0xFF);
    dst[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    if (bps == 3) dst[2] = static_cast<unsigned char>((value >> 16) & 0xFF);
}

int clamp(int v, const edfparamblock& p) { return v < p.dig_min ? p.dig_min : v > p.dig_max ? p.dig_max : v; }

// Clamped in floating point first: a value beyond the range (or NaN) never passes
// through an out-of-range integer conversion.
int physical_to_digital(double v, const edfparamblock& p) {
    double d = v / p.bitvalue - p.offset;
    if (!(d > p.dig_min)) return p.dig_min;
    if (d >= p.dig_max) return p.dig_max;
    // The conversion truncates toward zero: 12.9 gives 12 and -12.9 gives -12.
    return static_cast<int>(d);
}

template <typename T>
void encode_signal(const edfparamblock& p, T* src, unsigned char* dst, int bps) {
    // Encodes smp_per_record samples of one signal, moving dst one sample width each time; src
    // must hold that many values.
    for (int i = 0; i < p.smp_per_record; i++, dst += bps) {
        if constexpr (std::is_same<T, double>::value) {
            put_sample(dst, physical_to_digital(src[i], p), bps);
        } else {
            // Integer samples outside the digital range are clamped, not refused.
            const int value = clamp(src[i], p);
            // The 16-bit writers hand the clamped samples back in the caller's buffer.
            if constexpr (std::is_same<T, short>::value) src[i] = static_cast<short>(value);
            put_sample(dst, value, bps);
        }
    }
}

template <typename T>
int write_one_signal(int handle, T* buf, bool edf_only) {
    // Each call writes the next signal in order 0..edfsignals-1, tracked by
    // signal_write_sequence_pos; the call for the last signal completes the record.
    edfhdrblock* hdr = sample_file(handle);
    // edf_only refuses the 16-bit writer for BDF files.
    if (hdr == nullptr || buf == nullptr || (edf_only && hdr->bdf)) return -1;
    const int rc = header_before_samples(hdr);
    if (rc != 0) return rc;
    const int sig = hdr->signal_write_sequence_pos;
    const edfparamblock& p = hdr->edfparam[static_cast<size_t>(sig)];
    const int bps = hdr->bytes_per_sample();
    const size_t bytes = static_cast<size_t>(p.smp_per_record) * bps;
    // wrbuf holds only this signal's samples here, from offset 0.
    encode_signal(p, buf, hdr->wrbuf.data(), bps);
    if (fwrite(hdr->wrbuf.data(), 1, bytes, hdr->file_hdl) != bytes) {
        rewind_to_signal(hdr, sig);
        return -1;
    }
    // Not the last signal: the record stays open and is not counted.
    if (sig + 1 < hdr->edfsignals) {
        hdr->signal_write_sequence_pos++;
        return 0;
    }
    if (complete_record(hdr) != 0) {
        // complete_record fails before resetting the position, so a retry writes this signal again
        // and then the annotation bytes.
        rewind_to_signal(hdr, sig);
        return -1;
    }
    return 0;
}

// A whole record from one buffer, written with its annotation bytes in one piece.
template <typename T>
int write_block(int handle, T* buf, int bdf_rule) {
    edfhdrblock* hdr = sample_file(handle);
    // Block writes need a record boundary, so they are refused while a record is half written
    // signal by signal.
    if (hdr == nullptr || buf == nullptr || hdr->signal_write_sequence_pos != 0) return -1;
    // bdf_rule -1 allows EDF only, +1 BDF only, and 0 both.
    if ((bdf_rule < 0 && hdr->bdf) || (bdf_rule > 0 && !hdr->bdf)) return -1;
    const int rc = header_before_samples(hdr);
    if (rc != 0) return rc;
    const int bps = hdr->bytes_per_sample();
    unsigned char* dst = hdr->wrbuf.data();
    if constexpr (std::is_same<T, unsigned char>::value) {
        // Raw 3-byte data is copied as is, without clamping; buf must cover the whole signal area
        // of the record.
        const size_t bytes = static_cast<size_t>(hdr->recordsize - hdr->total_annot_bytes);
        memcpy(dst, buf, bytes);
    } else {
        // buf holds the signals one after another, each with its smp_per_record samples.
        for (const edfparamblock& p : hdr->edfparam) {
            encode_signal(p, buf, dst + p.buf_offset, bps);
            buf += p.smp_per_record;
        }
    }
    const std::string tal = edflib_time_keeping_tal(hdr, hdr->datarecords);
    unsigned char* annot = dst + (hdr->recordsize - hdr->total_annot_bytes);
    // The annotation area is zeroed, then begins with the time-keeping text for record number
    // datarecords.
    memset(annot, 0, static_cast<size_t>(hdr->total_annot_bytes));
    memcpy(annot, tal.data(), tal.size());
    if (fwrite(dst, 1, static_cast<size_t>(hdr->recordsize), hdr->file_hdl) != static_cast<size_t>(hdr->recordsize) ||
        fflush(hdr->file_hdl) != 0) {
        // On failure the stream goes back to the start of the record, and datarecords is
        // unchanged, so a retry overwrites it.
        rewind_to_signal(hdr, 0);
        return -1;
    }
    hdr->datarecords++;
    return 0;
}

// Either digital limit must lie in the sample width's range, or the reader refuses the file.
int set_digital_limit(int handle, int edfsignal, int value, int edfparamblock::*limit) {
    // limit points at dig_min or dig_max, so one routine serves both setters; whether min is below
    // max is checked only when the header is written.
    edfparamblock* p = settable_signal(handle, edfsignal);
    if (p == nullptr) return -1;
    const bool bdf = edflib_block(handle)->bdf;
    if (value < (bdf ? -8388608 : -32768) || value > (bdf ? 8388607 : 32767)) return -1;
    p->*limit = value;
    return 0;
}

bool is_annotation_label(const char* label) {
    char padded[17];
    // Pads to 16 characters and converts like the header writer, so the test sees what the file
    // would hold; "EDF Annotations" trimmed of its space still matches.
    snprintf(padded, sizeof padded, "%-16s", label);
    edflib_latin1_to_ascii(padded, 16);
    return memcmp(padded, "EDF Annotations ", 16) == 0 || memcmp(padded, "BDF Annotations ", 16) == 0;
}

} // namespace

// Writes a header if none exists yet, patches the record count, places queued annotations, cuts
// any partial record and frees the slot; returns 0, a header code or -1.
int edflib_finish_written_file(edfhdrblock* hdr, int handle) {
    FILE* file = hdr->file_hdl;
    bool failed = false;
    if (!hdr->header_written) {
        int rc = edflib_write_edf_header(hdr);
        // A refused layout (code below -1) closes the file at once; -1 from a failed write still
        // goes through the close below.
        if (rc < -1) {
            fclose(file);
            edflib_release_slot(handle);
            return rc;
        }
        failed = rc != 0;
        if (rc == 0 && hdr->edfsignals == 0) {
            // An annotation-only file gets one record per queued annotation.
            for (size_t i = 0; i < write_annotationslist[handle].size() && !failed; i++) {
                // Each written annotation record is counted only after it is written successfully.
                failed = edflib_write_tal(hdr, file) != 0;
                if (!failed) hdr->datarecords++;
            }
        }
    }
    int unplaced = 0;
    if (hdr->header_written) {
        const long long complete = static_cast<long long>(hdr->hdrsize) + hdr->datarecords * hdr->recordsize;
        // Counts above 99999999 do not fit the 8-byte field, which then keeps -1.
        if (hdr->datarecords <= 99999999) {
            std::string count = ll_text(hdr->datarecords);
            count.resize(8, ' ');
            if (edflib_fseek64(file, 236, SEEK_SET) != 0 || fwrite(count.data(), 1, 8, file) != 8) failed = true;
        }
        // A negative result means failure and a positive one counts annotations that could not be
        // placed; either makes the close return -1.
        unplaced = edflib_place_annotations(hdr, handle);
        if (unplaced < 0) failed = true;
        if (fflush(file) != 0) failed = true;
        // A record cut short by the close would make the whole file unreadable.
        if (edflib_fseek64(file, 0, SEEK_END) != 0) {
            failed = true;
        } else if (edflib_ftell64(file) > complete && edflib_truncate(file, complete) != 0) {
            failed = true;
        }
    }
    if (fclose(file) != 0) failed = true;
    // The slot is released even after a failed step, so the handle is no longer usable either way.
    edflib_release_slot(handle);
    return failed || unplaced > 0 ? -1 : 0;
}

extern "C" {

int edfopen_file_writeonly(const char* path, int filetype, int number_of_signals) {
    // These checks run before anything is allocated or created, so a refusal leaves nothing
    // behind.
    if (!edflib_host_is_little_endian()) return EDFLIB_ERR_BYTE_ORDER;
    if (filetype != EDFLIB_FILETYPE_EDFPLUS && filetype != EDFLIB_FILETYPE_BDFPLUS) return EDFLIB_ERR_FILETYPE;
    if (edf_files_open >= EDFLIB_MAXFILES) return EDFLIB_ERR_TOO_MANY_FILES;
    if (path == nullptr) return EDFLIB_ERR_CANNOT_OPEN;
    if (edflib_path_in_use(path)) return EDFLIB_ERR_ALREADY_OPEN;
    // Room is kept for the annotation signal: the reader takes 640 signals in all.
    if (number_of_signals < 0 || number_of_signals > EDFLIB_MAXSIGNALS - 1) return EDFLIB_ERR_SIGNAL_COUNT;
    edfhdrblock* hdr = new (std::nothrow) edfhdrblock;
    if (hdr == nullptr) return EDFLIB_ERR_MEMORY;
    try {
        // Each ordinary signal gets a value-initialized parameter block, to be filled by the
        // setters before the first sample.
        hdr->edfparam.assign(static_cast<size_t>(number_of_signals), edfparamblock{});
    } catch (const std::bad_alloc&) {
        delete hdr;
        return EDFLIB_ERR_MEMORY;
    }
    // Every failure after allocation deletes the block, and the file is created only once a slot
    // is free.
    const int handle = edflib_free_slot();
    if (handle < 0) {
        delete hdr;
        return EDFLIB_ERR_TOO_MANY_FILES;
    }
    // Mode "wb" empties an existing file at this path.
    FILE* file = kq_fs_fopen(path, "wb");
    if (file == nullptr) {
        delete hdr;
        return EDFLIB_ERR_CANNOT_OPEN;
    }
    hdr->file_hdl = file;
    hdr->writemode = 1;
    hdr->edfsignals = number_of_signals;
    if (filetype == EDFLIB_FILETYPE_EDFPLUS) {
        hdr->edf = hdr->edfplus = 1;
    } else {
        hdr->bdf = hdr->bdfplus = 1;
    }
    // Defaults: one annotation signal and records of one second in time units.
    hdr->nr_annot_chns = 1;
    hdr->long_data_record_duration = EDFLIB_TIME_DIMENSION;
    hdr->data_record_duration = 1.0;
    edflib_strlcpy(hdr->path, path, sizeof hdr->path);
    hdrlist[handle] = hdr;
    edf_files_open++;
    // Swapping with an empty vector also frees the capacity left from an earlier file in this
    // slot.
    std::vector<edf_write_annotationblock>().swap(write_annotationslist[handle]);
    return handle;
}

int edfopen_file_writeonly_with_params(const char* path, int filetype, int number_of_signals, int samplefrequency,
                                       double phys_max_min, const char* phys_dim) {
    const int handle = edfopen_file_writeonly(path, filetype, number_of_signals);
    if (handle < 0) return handle;
    const bool bdf = filetype == EDFLIB_FILETYPE_BDFPLUS;
    for (int i = 0; i < number_of_signals; i++) {
        char label[32];
        snprintf(label, sizeof label, "chan. %i", i + 1);
        // Every signal gets the same frequency, a physical range symmetric around 0, the full
        // digital range of the format and the label "chan. N" from 1; any failure closes the file
        // and returns -1.
        if (edf_set_samplefrequency(handle, i, samplefrequency) || edf_set_physical_maximum(handle, i, phys_max_min) ||
            edf_set_physical_minimum(handle, i, -phys_max_min) || edf_set_physical_dimension(handle, i, phys_dim) ||
            edf_set_label(handle, i, label) || edf_set_digital_maximum(handle, i, bdf ? 8388607 : 32767) ||
            edf_set_digital_minimum(handle, i, bdf ? -8388608 : -32768)) {
            edfclose_file(handle);
            return -1;
        }
    }
    return handle;
}

int edf_set_samplefrequency(int handle, int edfsignal, int samplefrequency) {
    edfparamblock* p = settable_signal(handle, edfsignal);
    // The value is stored as samples per record, which equals samples per second only with
    // one-second records.
    if (p == nullptr || samplefrequency < 1) return -1;
    p->smp_per_record = samplefrequency;
    return 0;
}

int edf_set_number_of_annotation_signals(int handle, int annot_signals) {
    edfhdrblock* hdr = settable(handle);
    // The annotation signals count against the same total limit as the ordinary ones.
    if (hdr == nullptr || annot_signals < 1 || annot_signals > 64 ||
        hdr->edfsignals + annot_signals > EDFLIB_MAXSIGNALS)
        return -1;
    hdr->nr_annot_chns = annot_signals;
    return 0;
}

namespace {
int set_long_duration(int handle, long long long_duration) {
    edfhdrblock* hdr = settable(handle);
    if (hdr == nullptr) return -1;
    hdr->long_data_record_duration = long_duration;
    // Both the exact tick count and its value in seconds as a double are kept.
    hdr->data_record_duration = static_cast<double>(long_duration) / EDFLIB_TIME_DIMENSION;
    return 0;
}
} // namespace

int edf_set_datarecord_duration(int handle, int duration) {
    // The range is checked before scaling, so the product stays small.
    if (duration < 100 || duration > 6000000) return -1;
    return set_long_duration(handle, duration * 100LL);
}

int edf_set_micro_datarecord_duration(int handle, int duration) {
    if (duration < 1 || duration > 9999) return -1;
    return set_long_duration(handle, duration * 10LL);
}

int edf_set_subsecond_starttime(int handle, int subsecond) {
    edfhdrblock* hdr = settable(handle);
    if (hdr == nullptr || subsecond < 0 || subsecond > 9999999) return -1;
    hdr->starttime_offset = subsecond;
    return 0;
}

int edf_set_startdatetime(int handle, int startdate_year, int startdate_month, int startdate_day, int starttime_hour,
                          int starttime_minute, int starttime_second) {
    edfhdrblock* hdr = settable(handle);
    if (hdr == nullptr || startdate_year < 1985 || startdate_year > 2084 || startdate_month < 1 ||
        startdate_month > 12 || startdate_day < 1 || startdate_day > 31 || starttime_hour < 0 ||
        starttime_hour > 23 || starttime_minute < 0 || starttime_minute > 59 || starttime_second < 0 ||
        starttime_second > 59)
        return -1;
    hdr->startdate_year = startdate_year;
    hdr->startdate_month = startdate_month;
    hdr->startdate_day = startdate_day;
    hdr->starttime_hour = starttime_hour;
    hdr->starttime_minute = starttime_minute;
    hdr->starttime_second = starttime_second;
    return 0;
}

int edf_set_label(int handle, int edfsignal, const char* label) {
    edfparamblock* p = settable_signal(handle, edfsignal);
    if (p == nullptr || label == nullptr) return -1;
    char text[17];
    // Cut to 16 bytes and trimmed before the annotation test, so padding does not hide a match.
    set_text(text, sizeof text, label, 16);
    // Such a label would turn the signal into an annotation signal for every reader.
    if (is_annotation_label(text)) return -1;
    memcpy(p->label, text, sizeof text);
    return 0;
}

int edf_set_physical_dimension(int handle, int edfsignal, const char* phys_dim) {
    edfparamblock* p = settable_signal(handle, edfsignal);
    // A null text is refused inside set_text.
    return p == nullptr ? -1 : set_text(p->physdimension, sizeof p->physdimension, phys_dim, 8);
}

int edf_set_transducer(int handle, int edfsignal, const char* transducer) {
    edfparamblock* p = settable_signal(handle, edfsignal);
    return p == nullptr ? -1 : set_text(p->transducer, sizeof p->transducer, transducer, 80);
}

int edf_set_prefilter(int handle, int edfsignal, const char* prefilter) {
    edfparamblock* p = settable_signal(handle, edfsignal);
    return p == nullptr ? -1 : set_text(p->prefilter, sizeof p->prefilter, prefilter, 80);
}

int edf_set_physical_maximum(int handle, int edfsignal, double phys_max) {
    edfparamblock* p = settable_signal(handle, edfsignal);
    std::string text;
    // A value that the 8-byte field cannot hold would be written as a different number.
    if (p == nullptr || !edflib_physical_text(phys_max, &text)) return -1;
    p->phys_max = phys_max;
    return 0;
}

int edf_set_physical_minimum(int handle, int edfsignal, double phys_min) {
    edfparamblock* p = settable_signal(handle, edfsignal);
    std::string text;
    if (p == nullptr || !edflib_physical_text(phys_min, &text)) return -1;
    p->phys_min = phys_min;
    return 0;
}

int edf_set_digital_maximum(int handle, int edfsignal, int dig_max) {
    return set_digital_limit(handle, edfsignal, dig_max, &edfparamblock::dig_max);
}

int edf_set_digital_minimum(int handle, int edfsignal, int dig_min) {
    return set_digital_limit(handle, edfsignal, dig_min, &edfparamblock::dig_min);
}

int edf_set_patientname(int handle, const char* patientname) {
    // A lambda without captures converts to the function pointer that set_hdr_text takes.
    return set_hdr_text(handle, [](edfhdrblock* h) { return h->plus_patient_name; }, patientname);
}

int edf_set_patientcode(int handle, const char* patientcode) {
    return set_hdr_text(handle, [](edfhdrblock* h) { return h->plus_patientcode; }, patientcode);
}

int edf_set_gender(int handle, int gender) {
    edfhdrblock* hdr = settable(handle);
    // 1 is stored as "M", and 0 as "F".
    if (hdr == nullptr || (gender != 0 && gender != 1)) return -1;
    edflib_strlcpy(hdr->plus_gender, gender == 1 ? "M" : "F", sizeof hdr->plus_gender);
    return 0;
}

int edf_set_birthdate(int handle, int birthdate_year, int birthdate_month, int birthdate_day) {
    edfhdrblock* hdr = settable(handle);
    if (hdr == nullptr || birthdate_year < 1800 || birthdate_year > 3000 || birthdate_month < 1 ||
        birthdate_month > 12 || birthdate_day < 1 || birthdate_day > 31)
        return -1;
    // Stored as dd.mm.yyyy, the layout that patient_field reads by fixed offsets.
    snprintf(hdr->plus_birthdate, sizeof hdr->plus_birthdate, "%02d.%02d.%04d", birthdate_day, birthdate_month,
             birthdate_year);
    return 0;
}

int edf_set_patient_additional(int handle, const char* patient_additional) {
    return set_hdr_text(handle, [](edfhdrblock* h) { return h->plus_patient_additional; }, patient_additional);
}

int edf_set_admincode(int handle, const char* admincode) {
    return set_hdr_text(handle, [](edfhdrblock* h) { return h->plus_admincode; }, admincode);
}

int edf_set_technician(int handle, const char* technician) {
    return set_hdr_text(handle, [](edfhdrblock* h) { return h->plus_technician; }, technician);
}

int edf_set_equipment(int handle, const char* equipment) {
    return set_hdr_text(handle, [](edfhdrblock* h) { return h->plus_equipment; }, equipment);
}

int edf_set_recording_additional(int handle, const char* recording_additional) {
    return set_hdr_text(handle, [](edfhdrblock* h) { return h->plus_recording_additional; }, recording_additional);
}

// Physical values are scaled and clamped; int and short values are clamped; the short writer is
// EDF only.
int edfwrite_physical_samples(int handle, double* buf) { return write_one_signal<double>(handle, buf, false); }

int edfwrite_digital_samples(int handle, int* buf) { return write_one_signal<int>(handle, buf, false); }

int edfwrite_digital_short_samples(int handle, short* buf) { return write_one_signal<short>(handle, buf, true); }

// The block writers take a whole record per call and are refused while a record is half written.
int edf_blockwrite_physical_samples(int handle, double* buf) { return write_block<double>(handle, buf, 0); }

int edf_blockwrite_digital_samples(int handle, int* buf) { return write_block<int>(handle, buf, 0); }

int edf_blockwrite_digital_short_samples(int handle, short* buf) { return write_block<short>(handle, buf, -1); }

// Raw 3-byte samples are copied unchanged, for BDF files only.
int edf_blockwrite_digital_3byte_samples(int handle, void* buf) {
    return write_block<unsigned char>(handle, static_cast<unsigned char*>(buf), 1);
}

} // extern "C"
