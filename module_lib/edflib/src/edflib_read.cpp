// EDF library: file table, opening for reading with the header validation, sample
// reading and positioning, queries and closing.
#include <climits>
#include <cstring>
#include <new>

#include "edflib_internal.h"

// Slot table of open files, indexed by handle. A null entry marks a free slot, which
// edflib_free_slot hands out and edflib_release_slot restores.
edfhdrblock* hdrlist[EDFLIB_MAXFILES];
// Annotations read from each open file, kept per handle. edfopen_file_readonly empties the entry
// before filling it, and edflib_release_slot frees its storage.
std::vector<edf_annotation_struct> annotationslist[EDFLIB_MAXFILES];
std::vector<edf_write_annotationblock> write_annotationslist[EDFLIB_MAXFILES];
// Number of occupied slots. It goes up only when a slot is filled in edfopen_file_readonly and
// down only in edflib_release_slot. Opening refuses a file once it reaches EDFLIB_MAXFILES.
int edf_files_open = 0;

namespace {

// Upper-case month abbreviations. plus_date compares against them byte for byte, so "Mar" or "mar"
// does not match and the date is rejected.
const char* const month_names[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Header bytes must be printable ASCII. Any control byte or any byte above 126 fails, including
// Latin-1 letters. A zero length passes.
bool valid_bytes(const char* p, int n) {
    for (int i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 32 || c > 126) return false;
    }
    return true;
}

bool all_spaces(const char* p, int n) {
    for (int i = 0; i < n; i++) {
        if (p[i] != ' ') return false;
    }
    return true;
}

// The number is parsed only after the bytes are printable and the validator returns 0, which means
// accepted. On failure *out is left untouched.
bool field_integer(const char* p, int n, long long* out) {
    if (!valid_bytes(p, n) || edflib_is_integer_number(p, n) != 0) return false;
    *out = edflib_atoi_nonlocalized(p, n);
    return true;
}

// Same rule as field_integer, but for decimal fields such as the physical minimum and maximum.
bool field_number(const char* p, int n, double* out) {
    if (!valid_bytes(p, n) || edflib_is_number(p, n) != 0) return false;
    *out = edflib_atof_nonlocalized(p, n);
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Assumes both bytes are already checked as digits. For example, "07" gives 7.
int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// "dd.mm.yy" or "hh.mm.ss": three two-digit numbers separated by dots.
bool dotted_triple(const char* p, int* a, int* b, int* c) {
    // Only the shape is checked here; callers check the ranges. For example, "31.13.99" passes
    // here and is refused by check_main_header for its month.
    if (!valid_bytes(p, 8) || p[2] != '.' || p[5] != '.') return false;
    for (int i : {0, 1, 3, 4, 6, 7}) {
        if (!is_digit(p[i])) return false;
    }
    *a = two_digits(p);
    *b = two_digits(p + 3);
    *c = two_digits(p + 6);
    return true;
}

// EDF+ date dd-MMM-yyyy (upper-case month).
bool plus_date(const char* p, int* day, int* month, int* year) {
    // Reads 11 bytes without a printable check; the caller's field has already passed valid_bytes.
    // The year is taken from four digits, so "1975" gives 19*100+75.
    if (p[2] != '-' || p[6] != '-') return false;
    for (int i : {0, 1, 7, 8, 9, 10}) {
        if (!is_digit(p[i])) return false;
    }
    *day = two_digits(p);
    if (*day < 1 || *day > 31) return false;
    *month = 0;
    // The loop has no break, but the names are distinct, so at most one can match. No match leaves
    // month 0, which rejects the date.
    for (int m = 0; m < 12; m++) {
        if (memcmp(p + 3, month_names[m], 3) == 0) *month = m + 1;
    }
    if (*month == 0) return false;
    *year = two_digits(p + 7) * 100 + two_digits(p + 9);
    return true;
}

// Copies bytes [from, to) of a field, '_' turned into spaces, "X" meaning empty.
void copy_subfield(char* dst, const char* field, int from, int to, bool x_is_empty) {
    // dst must hold n+1 bytes. "Joe_Smith" becomes "Joe Smith". With x_is_empty, a subfield made
    // of the single byte "X" gives an empty string.
    int n = to - from;
    if (x_is_empty && n == 1 && field[from] == 'X') n = 0;
    for (int i = 0; i < n; i++) dst[i] = field[from + i] == '_' ? ' ' : field[from + i];
    dst[n] = '\0';
}

// Returns len when no space follows, so callers can test the result against the field's end.
int next_space(const char* field, int from, int len) {
    while (from < len && field[from] != ' ') from++;
    return from;
}

// Splits the EDF+ patient field into code, sex, birthdate, name and the rest. Each subfield is
// ended by one space. Returns false on a malformed layout and leaves the raw field as it is.
bool check_plus_patient(edfhdrblock* hdr) {
    const char* p = hdr->patient;
    int sp = next_space(p, 0, 80);
    // sp < 1 means the field starts with a space, so the code is empty. Above 72, the sex letter,
    // the "X" birthdate and a name no longer fit in 80 bytes.
    if (sp < 1 || sp > 72) return false;
    char sex = p[sp + 1];
    if ((sex != 'M' && sex != 'F' && sex != 'X') || p[sp + 2] != ' ') return false;
    int pos = sp + 3;
    int name;
    int day = 0, month = 0, year = 0;
    if (p[pos] == 'X') {
        if (p[pos + 1] != ' ' || p[pos + 2] == ' ') return false;
        name = pos + 2;
    } else {
        // A full date takes 11 bytes instead of 1. Limiting sp to 64 keeps p[pos + 12] inside the
        // field: sp 64 gives pos 67 and index 79.
        if (sp > 64 || !plus_date(p + pos, &day, &month, &year)) return false;
        if (p[pos + 11] != ' ' || p[pos + 12] == ' ') return false;
        name = pos + 12;
    }
    // A code of exactly "X" followed by a space means unknown and is stored empty. "XY" is kept as
    // it is.
    if (p[0] == 'X' && p[1] == ' ') {
        hdr->plus_patientcode[0] = '\0';
    } else {
        copy_subfield(hdr->plus_patientcode, p, 0, sp, false);
    }
    // 'X' means unknown sex and gives an empty gender text.
    edflib_strlcpy(hdr->plus_gender, sex == 'M' ? "Male" : sex == 'F' ? "Female" : "", sizeof hdr->plus_gender);
    if (month != 0) {
        // "02-MAR-1975" becomes "02 mar 1975": adding 32 lower-cases the three upper-case month
        // letters that plus_date has accepted. With an "X" birthdate the text is not set, and the
        // date numbers stay 0.
        char text[12] = {p[pos], p[pos + 1], ' ', static_cast<char>(p[pos + 3] + 32), static_cast<char>(p[pos + 4] + 32),
                         static_cast<char>(p[pos + 5] + 32), ' ', p[pos + 7], p[pos + 8], p[pos + 9], p[pos + 10], '\0'};
        edflib_strlcpy(hdr->plus_birthdate, text, sizeof hdr->plus_birthdate);
    }
    hdr->plus_birthdate_day = day;
    hdr->plus_birthdate_month = month;
    hdr->plus_birthdate_year = year;
    int name_end = next_space(p, name, 80);
    copy_subfield(hdr->plus_patient_name, p, name, name_end, false);
    // The remaining bytes are copied raw, with no '_' conversion and with trailing padding kept.
    // An empty rest gives an empty string.
    int rest = name_end < 80 ? name_end + 1 : 80;
    memcpy(hdr->plus_patient_additional, p + rest, static_cast<size_t>(80 - rest));
    hdr->plus_patient_additional[80 - rest] = '\0';
    return true;
}

// Splits the EDF+ recording field "Startdate <date|X> <admincode> <technician> <equipment>
// <rest>". Each of the three named subfields must be non-empty.
bool check_plus_recording(edfhdrblock* hdr) {
    const char* r = hdr->recording;
    if (memcmp(r, "Startdate ", 10) != 0) return false;
    int next;
    if (r[10] == 'X') {
        if (r[11] != ' ' || r[12] == ' ') return false;
        next = 12;
    } else {
        int day, month, year;
        if (!plus_date(r + 10, &day, &month, &year)) return false;
        if (r[21] != ' ' || r[22] == ' ') return false;
        // The EDF+ date must agree with the header start date after its two-digit year is widened.
        // For example, header "05.03.21" becomes 2021, so only "05-MAR-2021" is accepted.
        if (day != hdr->startdate_day || month != hdr->startdate_month || year != hdr->startdate_year) return false;
        next = 22;
    }
    int a = next_space(r, next, 80);
    // a > 78 leaves no byte for the technician. A space right after the separator would make the
    // technician empty. recording[80] holds the terminator, so r[a + 1] stays inside the array.
    if (a > 78 || r[a + 1] == ' ') return false;
    int b = next_space(r, a + 1, 80);
    if (b > 78 || r[b + 1] == ' ') return false;
    int c = next_space(r, b + 1, 80);
    // Here a single "X" in a subfield means unknown and is stored empty.
    copy_subfield(hdr->plus_admincode, r, next, a, true);
    copy_subfield(hdr->plus_technician, r, a + 1, b, true);
    copy_subfield(hdr->plus_equipment, r, b + 1, c, true);
    int rest = c < 80 ? c + 1 : 80;
    memcpy(hdr->plus_recording_additional, r + rest, static_cast<size_t>(80 - rest));
    hdr->plus_recording_additional[80 - rest] = '\0';
    return true;
}

// Seeks to an absolute position on every call. A short read counts as a failure, as a seek failure
// does.
bool read_at(FILE* file, long long offset, void* buf, size_t n) {
    if (edflib_fseek64(file, offset, SEEK_SET) != 0) return false;
    return fread(buf, 1, n, file) == n;
}

// Validates the fixed first 256 bytes; -3 or 0.
int check_main_header(const char* h, edfhdrblock* hdr) {
    // A BDF file starts with byte 0xFF followed by "BIOSEMI". An EDF file starts with "0" padded
    // by seven spaces. Exactly one of bdf and edf is set.
    if (static_cast<unsigned char>(h[0]) == 0xFF) {
        if (!valid_bytes(h + 1, 7) || memcmp(h + 1, "BIOSEMI", 7) != 0) return -3;
        hdr->bdf = 1;
    } else {
        if (!valid_bytes(h, 8) || memcmp(h, "0       ", 8) != 0) return -3;
        hdr->edf = 1;
    }
    if (!valid_bytes(h + 8, 80) || !valid_bytes(h + 88, 80)) return -3;
    memcpy(hdr->patient, h + 8, 80);
    hdr->patient[80] = '\0';
    memcpy(hdr->recording, h + 88, 80);
    hdr->recording[80] = '\0';
    int yy;
    if (!dotted_triple(h + 168, &hdr->startdate_day, &hdr->startdate_month, &yy)) return -3;
    if (hdr->startdate_day < 1 || hdr->startdate_day > 31 || hdr->startdate_month < 1 || hdr->startdate_month > 12)
        return -3;
    // Two-digit year window: 84 gives 2084, and 85 gives 1985.
    hdr->startdate_year = yy < 85 ? 2000 + yy : 1900 + yy;
    if (!dotted_triple(h + 176, &hdr->starttime_hour, &hdr->starttime_minute, &hdr->starttime_second)) return -3;
    if (hdr->starttime_hour > 23 || hdr->starttime_minute > 59 || hdr->starttime_second > 59) return -3;
    long long signals, hdrsize, records;
    // The signal count is read before the header size because the header size must equal
    // (signals+1)*256. For example, 3 signals require exactly 1024 bytes.
    if (!field_integer(h + 252, 4, &signals) || signals < 1 || signals > EDFLIB_MAXSIGNALS) return -3;
    hdr->edfsignals = static_cast<int>(signals);
    if (!field_integer(h + 184, 8, &hdrsize) || hdrsize != (signals + 1) * 256) return -3;
    hdr->hdrsize = static_cast<int>(hdrsize);
    if (!valid_bytes(h + 192, 44)) return -3;
    const char* plus = hdr->edf ? "EDF+" : "BDF+";
    // Only the marker matching the file type makes it "plus": a BDF file reserved as "EDF+C" stays
    // plain BDF. 'D' marks the file discontinuous, which edfopen_file_readonly later refuses.
    if (memcmp(h + 192, plus, 4) == 0 && (h[196] == 'C' || h[196] == 'D')) {
        (hdr->edf ? hdr->edfplus : hdr->bdfplus) = 1;
        hdr->discontinuous = h[196] == 'D';
    }
    // Records must be at least 1, so a count of -1 (unknown) is refused.
    if (!field_integer(h + 236, 8, &records) || records < 1) return -3;
    hdr->datarecords = records;
    double duration;
    // A tiny negative tolerance lets a text like "-0" through. The line after the duration parse
    // rejects any real negative duration.
    if (!field_number(h + 244, 8, &duration) || duration < -0.000001) return -3;
    hdr->data_record_duration = duration;
    if (edflib_get_long_duration(h + 244, 8, &hdr->long_data_record_duration) != 0) return -3;
    // A negative duration text would read as positive once its sign is dropped.
    if (duration < 0 && hdr->long_data_record_duration != 0) return -3;
    return 0;
}

// Validates the signal fields of the whole header; -3 or 0.
int check_signal_fields(const char* h, edfhdrblock* hdr) {
    const int n = hdr->edfsignals;
    const bool plus = hdr->edfplus || hdr->bdfplus;
    const char* annot_label = hdr->edfplus ? "EDF Annotations " : "BDF Annotations ";
    const long long dig_lo = hdr->bdf ? -8388608 : -32768;
    const long long dig_hi = hdr->bdf ? 8388607 : 32767;
    const char* base = h + 256;
    for (int i = 0; i < n; i++) {
        edfparamblock& p = hdr->edfparam[static_cast<size_t>(i)];
        const char* label = base + 16 * i;
        if (!valid_bytes(label, 16)) return -3;
        memcpy(p.label, label, 16);
        // Annotation signals are recognised only in EDF+/BDF+ files, by the exact padded 16-byte
        // label. Their header indices are collected in file order.
        if (plus && memcmp(label, annot_label, 16) == 0) {
            p.annotation = 1;
            hdr->annot_ch[hdr->nr_annot_chns++] = i;
        }
    }
    if (plus && hdr->nr_annot_chns == 0) return -3;
    // A zero record duration is allowed only when every signal is an annotation signal in a plus
    // file.
    if ((hdr->data_record_duration < 0.0000001 || hdr->long_data_record_duration == 0) &&
        !(plus && hdr->nr_annot_chns == n))
        return -3;
    long long smp_sum = 0;
    const long long cap = hdr->bdf ? EDFLIB_MAX_RECORD_BDF : EDFLIB_MAX_RECORD_EDF;
    for (int i = 0; i < n; i++) {
        edfparamblock& p = hdr->edfparam[static_cast<size_t>(i)];
        const char* transducer = base + 16 * n + 80 * i;
        const char* physdim = base + 96 * n + 8 * i;
        const char* physmin = base + 104 * n + 8 * i;
        const char* physmax = base + 112 * n + 8 * i;
        const char* digmin = base + 120 * n + 8 * i;
        const char* digmax = base + 128 * n + 8 * i;
        const char* prefilter = base + 136 * n + 80 * i;
        const char* spr = base + 216 * n + 8 * i;
        const char* reserved = base + 224 * n + 32 * i;
        if (!valid_bytes(transducer, 80) || (p.annotation && !all_spaces(transducer, 80))) return -3;
        memcpy(p.transducer, transducer, 80);
        if (!valid_bytes(physdim, 8)) return -3;
        memcpy(p.physdimension, physdim, 8);
        if (!field_number(physmin, 8, &p.phys_min) || !field_number(physmax, 8, &p.phys_max)) return -3;
        // Equal physical limits are refused, and the digital check below refuses dmax <= dmin.
        // Together they keep bitvalue finite and non-zero. Reversed physical limits are accepted
        // and give a negative bitvalue.
        if (p.phys_max == p.phys_min) return -3;
        long long dmin, dmax;
        if (!field_integer(digmin, 8, &dmin) || dmin < dig_lo || dmin > dig_hi) return -3;
        if (!field_integer(digmax, 8, &dmax) || dmax < dig_lo || dmax > dig_hi || dmax <= dmin) return -3;
        // Annotation signals must span the whole 16-bit or 24-bit digital range.
        if (p.annotation && (dmin != dig_lo || dmax != dig_hi)) return -3;
        p.dig_min = static_cast<int>(dmin);
        p.dig_max = static_cast<int>(dmax);
        if (!valid_bytes(prefilter, 80) || (p.annotation && !all_spaces(prefilter, 80))) return -3;
        memcpy(p.prefilter, prefilter, 80);
        long long smp;
        if (!field_integer(spr, 8, &smp) || smp < 1) return -3;
        // Each count has at most 8 digits; the running sum is refused as soon as the
        // record outgrows the cap, so no later sum or offset can overflow.
        smp_sum += smp;
        if (smp_sum * hdr->bytes_per_sample() > cap) return -3;
        p.smp_per_record = static_cast<int>(smp);
        if (!valid_bytes(reserved, 32)) return -3;
    }
    // Record size in bytes. For example, EDF signals with 256 and 1 samples give 257*2 = 514.
    hdr->recordsize = static_cast<int>(smp_sum * hdr->bytes_per_sample());
    return 0;
}

} // namespace

edfhdrblock* edflib_block(int handle) {
    // Also returns null for an empty slot within range, so every caller that tests for null
    // rejects closed handles.
    if (handle < 0 || handle >= EDFLIB_MAXFILES) return nullptr;
    return hdrlist[handle];
}

bool edflib_host_is_little_endian() {
    // On a little-endian host the four bytes lie in memory in the order 00 01 02 03.
    const unsigned int probe = 0x03020100u;
    unsigned char bytes[4];
    memcpy(bytes, &probe, 4);
    return bytes[0] == 0 && bytes[1] == 1 && bytes[2] == 2 && bytes[3] == 3;
}

// Compares up to 1023 bytes. A path that does not fit in hdr->path never counts as in use.
// hdr->path is filled only at the end of a successful open.
int edflib_path_in_use(const char* path) {
    for (edfhdrblock* hdr : hdrlist) {
        if (hdr != nullptr && strncmp(hdr->path, path, sizeof hdr->path - 1) == 0 &&
            strlen(path) < sizeof hdr->path)
            return 1;
    }
    return 0;
}

int edflib_free_slot() {
    for (int i = 0; i < EDFLIB_MAXFILES; i++) {
        if (hdrlist[i] == nullptr) return i;
    }
    return -1;
}

void edflib_release_slot(int handle) {
    // Swapping with an empty vector frees the capacity; clear() would keep it.
    std::vector<edf_annotation_struct>().swap(annotationslist[handle]);
    std::vector<edf_write_annotationblock>().swap(write_annotationslist[handle]);
    delete hdrlist[handle];
    hdrlist[handle] = nullptr;
    // The counter must have been raised for this slot, as edfopen_file_readonly does before any
    // release.
    edf_files_open--;
}

// Reads the fixed 256 bytes, validates them, then rereads the whole header using the size just
// validated. Returns -5 on a read failure, -3 on a format error and -1 when memory runs out.
int edflib_check_edf_file(FILE* file, edfhdrblock* hdr) {
    try {
        std::vector<char> h(256);
        if (!read_at(file, 0, h.data(), 256)) return -5;
        int rc = check_main_header(h.data(), hdr);
        if (rc != 0) return rc;
        h.resize(static_cast<size_t>(hdr->hdrsize));
        if (!read_at(file, 0, h.data(), h.size())) return -5;
        // The parameter blocks start zeroed. The 16- and 80-byte copies into 17- and 81-byte
        // arrays therefore stay NUL-terminated.
        hdr->edfparam.assign(static_cast<size_t>(hdr->edfsignals), edfparamblock{});
        rc = check_signal_fields(h.data(), hdr);
        if (rc != 0) return rc;
        if ((hdr->edfplus || hdr->bdfplus) && (!check_plus_patient(hdr) || !check_plus_recording(hdr))) return -3;
        // Refuses files whose total duration, computed in fill_caller_header as records times
        // record duration, would overflow.
        if (hdr->long_data_record_duration > 0 && hdr->datarecords > LLONG_MAX / hdr->long_data_record_duration)
            return -3;
        if (edflib_fseek64(file, 0, SEEK_END) != 0) return -3;
        // The file length must match header size plus records times record size exactly. Truncated
        // or padded files are refused.
        if (edflib_ftell64(file) != hdr->hdrsize + hdr->datarecords * hdr->recordsize) return -3;
        int buf_offset = 0;
        // buf_offset is each signal's byte position inside a record, in signal order. EDF signals
        // of 256 and 128 samples get 0 and 512.
        for (edfparamblock& p : hdr->edfparam) {
            p.buf_offset = buf_offset;
            buf_offset += p.smp_per_record * hdr->bytes_per_sample();
            p.bitvalue = (p.phys_max - p.phys_min) / (p.dig_max - p.dig_min);
            // physical = bitvalue*(offset+digital). For -100..100 over -32768..32767: bitvalue =
            // 200/65535, offset = 32767.5-32767 = 0.5. Then 32767 maps to 100 and -32768 to -100.
            p.offset = p.phys_max / p.bitvalue - p.dig_max;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

namespace {

void fill_caller_header(const edfhdrblock* hdr, int handle, edf_hdr_struct* edfhdr) {
    edfhdr->handle = handle;
    // Type codes: 0 EDF, 1 EDF+, 2 BDF, 3 BDF+.
    edfhdr->filetype = hdr->edfplus ? 1 : hdr->bdfplus ? 3 : hdr->bdf ? 2 : 0;
    // The caller sees only ordinary signals. Annotation signals are left out of the count and of
    // signalparam.
    edfhdr->edfsignals = hdr->edfsignals - hdr->nr_annot_chns;
    edfhdr->file_duration = hdr->long_data_record_duration * hdr->datarecords;
    edfhdr->startdate_day = hdr->startdate_day;
    edfhdr->startdate_month = hdr->startdate_month;
    edfhdr->startdate_year = hdr->startdate_year;
    edfhdr->starttime_hour = hdr->starttime_hour;
    edfhdr->starttime_minute = hdr->starttime_minute;
    edfhdr->starttime_second = hdr->starttime_second;
    edfhdr->datarecords_in_file = hdr->datarecords;
    edfhdr->datarecord_duration = hdr->long_data_record_duration;
    if (hdr->edfplus || hdr->bdfplus) {
        edflib_strlcpy(edfhdr->patientcode, hdr->plus_patientcode, sizeof edfhdr->patientcode);
        edflib_strlcpy(edfhdr->gender, hdr->plus_gender, sizeof edfhdr->gender);
        edflib_strlcpy(edfhdr->birthdate, hdr->plus_birthdate, sizeof edfhdr->birthdate);
        edfhdr->birthdate_day = hdr->plus_birthdate_day;
        edfhdr->birthdate_month = hdr->plus_birthdate_month;
        edfhdr->birthdate_year = hdr->plus_birthdate_year;
        edflib_strlcpy(edfhdr->patient_name, hdr->plus_patient_name, sizeof edfhdr->patient_name);
        edflib_strlcpy(edfhdr->patient_additional, hdr->plus_patient_additional, sizeof edfhdr->patient_additional);
        edflib_strlcpy(edfhdr->admincode, hdr->plus_admincode, sizeof edfhdr->admincode);
        edflib_strlcpy(edfhdr->technician, hdr->plus_technician, sizeof edfhdr->technician);
        edflib_strlcpy(edfhdr->equipment, hdr->plus_equipment, sizeof edfhdr->equipment);
        edflib_strlcpy(edfhdr->recording_additional, hdr->plus_recording_additional,
                       sizeof edfhdr->recording_additional);
        edfhdr->starttime_subsecond = hdr->starttime_offset;
        edfhdr->annotations_in_file = hdr->annots_in_file;
    } else {
        edflib_strlcpy(edfhdr->patient, hdr->patient, sizeof edfhdr->patient);
        edflib_strlcpy(edfhdr->recording, hdr->recording, sizeof edfhdr->recording);
    }
    int j = 0;
    for (int i = 0; i < hdr->edfsignals; i++) {
        const edfparamblock& p = hdr->edfparam[static_cast<size_t>(i)];
        if (p.annotation) continue;
        // j runs in the same order as mapped_signals. signalparam[k] therefore describes the
        // signal that read_signal resolves for index k.
        edf_param_struct& s = edfhdr->signalparam[j++];
        edflib_strlcpy(s.label, p.label, sizeof s.label);
        edflib_strlcpy(s.transducer, p.transducer, sizeof s.transducer);
        edflib_strlcpy(s.physdimension, p.physdimension, sizeof s.physdimension);
        edflib_strlcpy(s.prefilter, p.prefilter, sizeof s.prefilter);
        s.smp_in_file = static_cast<long long>(p.smp_per_record) * hdr->datarecords;
        s.phys_max = p.phys_max;
        s.phys_min = p.phys_min;
        s.dig_max = p.dig_max;
        s.dig_min = p.dig_min;
        s.smp_in_datarecord = p.smp_per_record;
    }
}

// The signal of a read handle by its index among ordinary signals, or null.
edfparamblock* read_signal(int handle, int edfsignal, edfhdrblock** hdr_out) {
    edfhdrblock* hdr = edflib_block(handle);
    // Write handles are refused. edfsignal counts ordinary signals only and is mapped to its
    // header index.
    if (hdr == nullptr || hdr->writemode || edfsignal < 0 || edfsignal >= hdr->edfsignals - hdr->nr_annot_chns)
        return nullptr;
    *hdr_out = hdr;
    return &hdr->edfparam[static_cast<size_t>(hdr->mapped_signals[edfsignal])];
}

// Stores the error code in filetype for the caller and returns the common failure value -1.
int fail_open(edf_hdr_struct* edfhdr, int code) {
    edfhdr->filetype = code;
    return -1;
}

// Reads n samples of one signal from its position, record segment by record segment;
// emit(i, value) receives each clamped digital value.
template <typename Emit>
int read_samples(int handle, int edfsignal, int n, Emit emit) {
    edfhdrblock* hdr;
    edfparamblock* p = read_signal(handle, edfsignal, &hdr);
    if (p == nullptr || n < 0) return -1;
    if (n == 0) return 0;
    const long long spr = p->smp_per_record;
    const long long available = spr * hdr->datarecords - p->sample_pntr;
    if (available <= 0) return 0;
    if (n > available) n = static_cast<int>(available);
    const int bps = hdr->bytes_per_sample();
    long long pos = p->sample_pntr;
    int done = 0;
    try {
        while (done < n) {
            const long long record = pos / spr;
            const long long within = pos % spr;
            const int count = static_cast<int>(std::min<long long>(spr - within, n - done));
            // Absolute byte position: skip the header, the earlier records, the earlier signals of
            // this record, then the samples already consumed.
            const long long offset = hdr->hdrsize + record * hdr->recordsize + p->buf_offset + within * bps;
            // wrbuf is reused as scratch space and only ever grows.
            if (hdr->wrbuf.size() < static_cast<size_t>(count) * bps) hdr->wrbuf.resize(static_cast<size_t>(count) * bps);
            if (!read_at(hdr->file_hdl, offset, hdr->wrbuf.data(), static_cast<size_t>(count) * bps)) return -1;
            const unsigned char* b = hdr->wrbuf.data();
            for (int i = 0; i < count; i++, b += bps) {
                int value;
                if (bps == 2) {
                    // Little-endian 16-bit value, given its sign by the cast to short.
                    value = static_cast<short>(static_cast<unsigned short>(b[0] | (b[1] << 8)));
                } else {
                    unsigned int u = static_cast<unsigned int>(b[0] | (b[1] << 8) | (b[2] << 16));
                    // Moving bit 23 to the top and shifting back spreads the sign. The bytes FF FF
                    // FF give -1.
                    value = static_cast<int>(u << 8) >> 8;
                }
                if (value > p->dig_max) value = p->dig_max;
                if (value < p->dig_min) value = p->dig_min;
                emit(done + i, value, *p);
            }
            done += count;
            pos += count;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The position advances only when every segment was read. After a failure it stays put, though
    // buf may be partly filled.
    p->sample_pntr = pos;
    return n;
}

} // namespace

extern "C" {

// Returns a handle, or -1 with the error code in edfhdr->filetype. The caller's struct is zeroed
// first, so failures leave no stale fields.
int edfopen_file_readonly(const char* path, edf_hdr_struct* edfhdr, int read_annotations_mode) {
    if (edfhdr == nullptr) return -1;
    memset(edfhdr, 0, sizeof *edfhdr);
    if (path == nullptr) return fail_open(edfhdr, EDFLIB_ERR_CANNOT_OPEN);
    if (!edflib_host_is_little_endian()) return fail_open(edfhdr, EDFLIB_ERR_BYTE_ORDER);
    if (read_annotations_mode < 0 || read_annotations_mode > 2) return fail_open(edfhdr, EDFLIB_ERR_ANNOTATION_MODE);
    if (edf_files_open >= EDFLIB_MAXFILES) return fail_open(edfhdr, EDFLIB_ERR_TOO_MANY_FILES);
    if (edflib_path_in_use(path)) return fail_open(edfhdr, EDFLIB_ERR_ALREADY_OPEN);
    edfhdrblock* hdr = new (std::nothrow) edfhdrblock;
    if (hdr == nullptr) return fail_open(edfhdr, EDFLIB_ERR_MEMORY);
    FILE* file = kq_fs_fopen(path, "rb");
    if (file == nullptr) {
        delete hdr;
        return fail_open(edfhdr, EDFLIB_ERR_CANNOT_OPEN);
    }
    // Every read is an explicit positioned transfer; stdio's buffer would only add a copy.
    setvbuf(file, nullptr, _IONBF, 0);
    hdr->file_hdl = file;
    int rc = edflib_check_edf_file(file, hdr);
    // Discontinuous EDF+D/BDF+D files pass validation but are refused here.
    if (rc == 0 && hdr->discontinuous) rc = EDFLIB_ERR_DISCONTINUOUS;
    if (rc != 0) {
        fclose(file);
        delete hdr;
        return fail_open(edfhdr, rc);
    }
    // Cannot be -1: the counter check above guarantees a free slot while the counter matches the
    // table.
    const int handle = edflib_free_slot();
    hdrlist[handle] = hdr;
    edf_files_open++;
    std::vector<edf_annotation_struct>().swap(annotationslist[handle]);
    if ((hdr->edfplus || hdr->bdfplus) && edflib_get_annotations(hdr, handle, read_annotations_mode) != 0) {
        fclose(file);
        // The slot is already counted, so it is released through edflib_release_slot. That lowers
        // the counter and frees hdr; the stream is closed first because release does not close it.
        edflib_release_slot(handle);
        return fail_open(edfhdr, EDFLIB_ERR_FORMAT);
    }
    edflib_strlcpy(hdr->path, path, sizeof hdr->path);
    // Maps ordinary signal numbers to header indices. For signals [EEG, annotations, ECG] the map
    // is {0, 2}.
    int j = 0;
    for (int i = 0; i < hdr->edfsignals; i++) {
        if (!hdr->edfparam[static_cast<size_t>(i)].annotation) hdr->mapped_signals[j++] = i;
    }
    fill_caller_header(hdr, handle, edfhdr);
    return handle;
}

int edfread_physical_samples(int handle, int edfsignal, int n, double* buf) {
    if (buf == nullptr) return -1;
    return read_samples(handle, edfsignal, n,
                        [buf](int i, int v, const edfparamblock& p) { buf[i] = p.bitvalue * (p.offset + v); });
}

int edfread_digital_samples(int handle, int edfsignal, int n, int* buf) {
    if (buf == nullptr) return -1;
    return read_samples(handle, edfsignal, n, [buf](int i, int v, const edfparamblock&) { buf[i] = v; });
}

long long edfseek(int handle, int edfsignal, long long offset, int whence) {
    edfhdrblock* hdr;
    edfparamblock* p = read_signal(handle, edfsignal, &hdr);
    if (p == nullptr) return -1;
    const long long total = static_cast<long long>(p->smp_per_record) * hdr->datarecords;
    long long pos = p->sample_pntr;
    // Offsets are clamped before adding so that an extreme offset cannot overflow.
    if (offset > total) offset = total + 1;
    if (offset < -total) offset = -total - 1;
    // whence 0 sets, 1 adds to the current position, 2 counts from the end. Any other value keeps
    // the current position and only clamps it.
    if (whence == 0) {
        pos = offset;
    } else if (whence == 1) {
        pos += offset;
    } else if (whence == 2) {
        pos = total + offset;
    }
    // The result is kept within 0..total, so seeking before the start or past the end lands on the
    // nearest bound. The new position is returned.
    if (pos < 0) pos = 0;
    if (pos > total) pos = total;
    p->sample_pntr = pos;
    return pos;
}

long long edftell(int handle, int edfsignal) {
    edfhdrblock* hdr;
    edfparamblock* p = read_signal(handle, edfsignal, &hdr);
    // Returns -1 for a bad handle, a write handle or an unknown signal.
    return p == nullptr ? -1 : p->sample_pntr;
}

void edfrewind(int handle, int edfsignal) {
    edfhdrblock* hdr;
    edfparamblock* p = read_signal(handle, edfsignal, &hdr);
    if (p != nullptr) p->sample_pntr = 0;
}

int edfclose_file(int handle) {
    edfhdrblock* hdr = edflib_block(handle);
    if (hdr == nullptr) return -1;
    // Write handles finish through the writing code, which returns its own result.
    if (hdr->writemode) return edflib_finish_written_file(hdr, handle);
    fclose(hdr->file_hdl);
    edflib_release_slot(handle);
    return 0;
}

int edflib_is_file_used(const char* path) { return path != nullptr && edflib_path_in_use(path) ? 1 : 0; }

int edflib_get_number_of_open_files(void) { return edf_files_open; }

// file_number counts occupied slots in slot order. With slots 0 and 3 open, 1 gives handle 3. Past
// the last open file the result is -1.
int edflib_get_handle(int file_number) {
    if (file_number < 0) return -1;
    for (int i = 0; i < EDFLIB_MAXFILES; i++) {
        if (hdrlist[i] != nullptr && file_number-- == 0) return i;
    }
    return -1;
}

int edflib_version(void) { return 124; }

} // extern "C"
