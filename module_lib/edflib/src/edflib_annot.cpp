// EDF library: annotation signals. Reading their time-stamped annotation lists (TALs)
// at open, the time-keeping TAL of every written record, the queue of annotations to
// write and their placement into the file at close.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "edflib_internal.h"

namespace {

// Marks an annotation without a duration: minus one second in 100 ns units.
constexpr long long NO_DURATION = -EDFLIB_TIME_DIMENSION;
// Queued onsets and durations (100 us) stay below this, so their 100 ns values and the
// sub-second start added at close cannot overflow.
constexpr long long MAX_WRITE_TIME = 900000000000000LL;

// Fills one file's annotation list. The caller sets first_signal before each annotation signal, so
// that the first text of the first signal in every record is skipped as that record's time-keeping
// entry.
struct TalParser {
    edfhdrblock* hdr;
    std::vector<edf_annotation_struct>* list;
    int mode;
    bool first_signal;

    // The list grows by 1000 entries at a time, and reserve may throw bad_alloc, which
    // edflib_get_annotations catches. Onsets become relative to the first record's sub-second
    // start, and text past EDFLIB_MAX_ANNOTATION_LEN bytes is cut off.
    bool store(const std::string& text, long long onset, long long duration_l, const std::string& duration) {
        if (list->size() == list->capacity()) list->reserve(list->capacity() + 1000);
        edf_annotation_struct a {};
        a.onset = onset - hdr->starttime_offset;
        a.duration_l = duration_l;
        edflib_strlcpy(a.duration, duration.c_str(), sizeof a.duration);
        size_t n = std::min(text.size(), static_cast<size_t>(EDFLIB_MAX_ANNOTATION_LEN));
        memcpy(a.annotation, text.data(), n);
        a.annotation[n] = '\0';
        list->push_back(a);
        return true;
    }

    // Parses one annotation signal's bytes; false on any breach of the TAL grammar.
    bool parse(const unsigned char* s, int len) {
        std::string collected;
        std::string duration_text;
        bool onset_seen = false, duration_pending = false, duration_seen = false;
        int texts_in_tal = 0, texts_in_signal = 0, zero_run = 0;
        long long onset = 0, duration_l = NO_DURATION;
        for (int i = 0; i < len; i++) {
            const unsigned char c = s[i];
            // A 0x00 ends a TAL. The first zero after content must follow a 0x14, further zeros
            // are padding, and all per-TAL state resets.
            if (c == 0x00) {
                if (zero_run == 0 && i > 0 && s[i - 1] != 0x14) return false;
                onset_seen = duration_pending = duration_seen = false;
                texts_in_tal = 0;
                collected.clear();
                zero_run++;
                continue;
            }
            // Content after two or more zeros is refused, because padding must run to the end of
            // the signal.
            if (zero_run >= 2) return false;
            zero_run = 0;
            // 0x15 separates onset from duration. It is allowed once per TAL, and only before any
            // duration or text.
            if (c == 0x15) {
                if (onset_seen || duration_seen || texts_in_tal) return false;
                if (!take_onset(collected, &onset)) return false;
                onset_seen = duration_pending = true;
                duration_l = NO_DURATION;
                duration_text.clear();
            } else if (c == 0x14 && !onset_seen) {
                if (!take_onset(collected, &onset)) return false;
                onset_seen = true;
                duration_l = NO_DURATION;
                duration_text.clear();
            } else if (c == 0x14 && duration_pending) {
                const int n = static_cast<int>(collected.size());
                if (edflib_is_duration_number(collected.data(), n) != 0 ||
                    !edflib_get_long_time(collected.data(), n, &duration_l))
                    return false;
                duration_text = collected.substr(0, 15);
                for (char& d : duration_text) {
                    if (static_cast<unsigned char>(d) < 32 || d == 127) d = '.';
                }
                duration_pending = false;
                duration_seen = true;
            } else if (c == 0x14) {
                const bool time_keeping = first_signal && texts_in_signal == 0;
                texts_in_tal++;
                texts_in_signal++;
                if (!time_keeping) {
                    store(collected, onset, duration_l, duration_text);
                    // In READ_ANNOTATIONS mode with a single annotation signal, a text starting
                    // "Recording ends" stops parsing this signal only; the loop over records goes
                    // on.
                    if (mode == EDFLIB_READ_ANNOTATIONS && hdr->nr_annot_chns == 1 &&
                        collected.compare(0, 14, "Recording ends") == 0)
                        return true;
                }
            } else {
                // Ordinary bytes build the current field, and continue skips the clear below so
                // the field survives.
                collected += static_cast<char>(c);
                continue;
            }
            // Each separator has consumed the collected field, so it is emptied for the next one.
            collected.clear();
        }
        return true;
    }

    static bool take_onset(const std::string& text, long long* onset) {
        const int n = static_cast<int>(text.size());
        return edflib_is_onset_number(text.data(), n) == 0 && edflib_get_long_time(text.data(), n, onset);
    }
};

// Time-keeping TAL of the first annotation signal of one record; false on a breach.
bool check_time_keeping(const unsigned char* s, int len, long long* t) {
    // Finds the first 0x14, which must be followed directly by a second 0x14 inside the signal;
    // the text before it is the record's onset. For example, "+3.5\x14\x14" gives k = 4.
    int k = 0;
    while (k <= len - 2 && s[k] != 0x14) k++;
    if (k > len - 2 || s[k + 1] != 0x14) return false;
    const char* text = reinterpret_cast<const char*>(s);
    return edflib_is_onset_number(text, k) == 0 && edflib_get_long_time(text, k, t);
}

// Returns 1 on a read failure or any format breach, and 0 when done. In DO_NOT_READ mode only
// record 0 is read, to get the start offset.
int read_annotations(edfhdrblock* hdr, int hdl, int mode) {
    const int bps = hdr->bytes_per_sample();
    // Only the span holding the annotation signals is read from each record.
    int lo = INT_MAX, hi = 0;
    // Computes the span of annotation signals read from each record. Example: signals at offsets
    // 200 and 320, each 60 two-byte samples, give lo 200 and hi 440, so 240 bytes are read per
    // record.
    for (int k = 0; k < hdr->nr_annot_chns; k++) {
        const edfparamblock& p = hdr->edfparam[static_cast<size_t>(hdr->annot_ch[k])];
        lo = std::min(lo, p.buf_offset);
        hi = std::max(hi, p.buf_offset + p.smp_per_record * bps);
    }
    std::vector<unsigned char> buf(static_cast<size_t>(hi - lo));
    TalParser parser {hdr, &annotationslist[hdl], mode, false};
    long long previous = 0;
    for (long long record = 0; record < hdr->datarecords; record++) {
        if (edflib_fseek64(hdr->file_hdl, hdr->hdrsize + record * hdr->recordsize + lo, SEEK_SET) != 0 ||
            fread(buf.data(), 1, buf.size(), hdr->file_hdl) != buf.size())
            return 1;
        for (int k = 0; k < hdr->nr_annot_chns; k++) {
            const edfparamblock& p = hdr->edfparam[static_cast<size_t>(hdr->annot_ch[k])];
            const unsigned char* s = buf.data() + (p.buf_offset - lo);
            const int len = p.smp_per_record * bps;
            // Each annotation signal must end in 0x00, so its last TAL is terminated.
            if (s[len - 1] != 0x00) return 1;
            if (k == 0) {
                long long t;
                if (!check_time_keeping(s, len, &t)) return 1;
                if (record == 0) {
                    // The first record's time is the sub-second start, and it must lie in [0, 1
                    // s).
                    if (t < 0 || t >= EDFLIB_TIME_DIMENSION) return 1;
                    hdr->starttime_offset = t;
                    if (mode == EDFLIB_DO_NOT_READ_ANNOTATIONS) return 0;
                } else if (previous > LLONG_MAX - hdr->long_data_record_duration ||
                           t != previous + hdr->long_data_record_duration) {
                    return 1;
                }
                previous = t;
            }
            parser.first_signal = k == 0;
            if (!parser.parse(s, len)) return 1;
        }
    }
    return 0;
}

// Queued times are in 100 us units, and multiplying by 1000 gives 100 ns units. The sub-second
// start is added to the onset only. EDF+ durations are unsigned, so the first character of the
// formatted duration is dropped.
std::string annotation_tal(const edf_write_annotationblock& a, long long subsecond) {
    std::string tal = edflib_time_text(a.onset * 1000 + subsecond, 4, false);
    if (a.duration >= 0) {
        tal += '\x15';
        tal += edflib_time_text(a.duration * 1000, 4, false).substr(1);
    }
    tal += '\x14';
    tal += a.annotation;
    tal += '\x14';
    tal += '\0';
    return tal;
}

// Refuses read handles, negative onsets and times above MAX_WRITE_TIME. Any negative duration is
// stored as -1, meaning none, and annots_in_file follows the queue length.
int queue_annotation(int handle, long long onset, long long duration, const std::string& text) {
    edfhdrblock* hdr = edflib_block(handle);
    if (hdr == nullptr || !hdr->writemode || onset < 0 || onset > MAX_WRITE_TIME || duration > MAX_WRITE_TIME)
        return -1;
    edf_write_annotationblock entry {};
    entry.onset = onset;
    entry.duration = duration < 0 ? -1 : duration;
    memcpy(entry.annotation, text.data(), text.size());
    entry.annotation[text.size()] = '\0';
    std::vector<edf_write_annotationblock>& queue = write_annotationslist[handle];
    try {
        // The queue grows 1000 entries at a time, so after this guarded reserve the push_back
        // below has room and does not allocate.
        if (queue.size() == queue.capacity()) queue.reserve(queue.capacity() + 1000);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    queue.push_back(entry);
    hdr->annots_in_file = static_cast<int>(queue.size());
    return 0;
}

} // namespace

// On any failure the partial list is released; swapping with an empty vector frees its capacity,
// which clear would keep. bad_alloc is reported as 1.
int edflib_get_annotations(edfhdrblock* hdr, int hdl, int read_annotations_mode) {
    try {
        int rc = read_annotations(hdr, hdl, read_annotations_mode);
        if (rc != 0) {
            std::vector<edf_annotation_struct>().swap(annotationslist[hdl]);
            return rc;
        }
    } catch (const std::bad_alloc&) {
        std::vector<edf_annotation_struct>().swap(annotationslist[hdl]);
        return 1;
    }
    hdr->annots_in_file = static_cast<int>(annotationslist[hdl].size());
    hdr->annotlist_sz = static_cast<int>(annotationslist[hdl].capacity());
    return 0;
}

// Builds a record's time-keeping TAL in 100 ns units. Example: with 1 s records (10000000) and
// start offset 0, record 3 gives 30000000 with no fraction digits. A 0.5 s record or a non-zero
// start offset forces fraction digits.
std::string edflib_time_keeping_tal(const edfhdrblock* hdr, long long record) {
    const long long t = record * hdr->long_data_record_duration + hdr->starttime_offset;
    const bool fraction = hdr->long_data_record_duration % EDFLIB_TIME_DIMENSION != 0 || hdr->starttime_offset != 0;
    return edflib_time_text(t, 7, fraction) + "\x14\x14";
}

// Writes the TAL of the record about to be written (index datarecords), padded with zeros to the
// record's full annotation bytes; returns -1 on a short write.
int edflib_write_tal(edfhdrblock* hdr, FILE* file) {
    std::string bytes = edflib_time_keeping_tal(hdr, hdr->datarecords);
    bytes.resize(static_cast<size_t>(hdr->total_annot_bytes), '\0');
    return fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() ? 0 : -1;
}

// Overwrites the annotation area of each written record from record 0 on, packing queued entries
// in order after that record's time-keeping TAL. Returns the number of entries left over plus
// those too long for any slot, or -1 on an I/O or memory failure.
int edflib_place_annotations(edfhdrblock* hdr, int handle) {
    const std::vector<edf_write_annotationblock>& queue = write_annotationslist[handle];
    // Annotation signals sit at the end of each record, so this is the file offset of record 0's
    // annotation area.
    const long long first = static_cast<long long>(hdr->hdrsize) + hdr->recordsize - hdr->total_annot_bytes;
    size_t next = 0;
    int unwritable = 0;
    try {
        for (long long record = 0; record < hdr->datarecords && next < queue.size(); record++) {
            std::string bytes(static_cast<size_t>(hdr->total_annot_bytes), '\0');
            for (int slot = 0; slot < hdr->nr_annot_chns; slot++) {
                // Several TALs share a slot where they fit; the slot's last byte stays 0x00.
                std::string s = slot == 0 ? edflib_time_keeping_tal(hdr, record) + '\0' : std::string();
                while (next < queue.size()) {
                    std::string tal = annotation_tal(queue[next], hdr->starttime_offset);
                    if (s.size() + tal.size() <= static_cast<size_t>(EDFLIB_ANNOTATION_BYTES)) {
                        s += tal;
                        next++;
                    } else if (s.empty()) {
                        unwritable++; // longer than a whole slot: it can never be placed
                        next++;
                    } else {
                        // An entry that does not fit waits for the next slot or record.
                        break;
                    }
                }
                // Replacing s.size() bytes with s overwrites zeros in place, and the rest of the
                // slot stays 0x00.
                bytes.replace(static_cast<size_t>(slot) * EDFLIB_ANNOTATION_BYTES, s.size(), s);
            }
            if (edflib_fseek64(hdr->file_hdl, first + record * hdr->recordsize, SEEK_SET) != 0 ||
                fwrite(bytes.data(), 1, bytes.size(), hdr->file_hdl) != bytes.size())
                return -1;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<int>(queue.size() - next) + unwritable;
}

extern "C" {

// *annot is zeroed before any check, so a refused call leaves no stale data. Only read handles
// have a list to copy from.
int edf_get_annotation(int handle, int n, edf_annotation_struct* annot) {
    if (annot == nullptr) return -1;
    memset(annot, 0, sizeof *annot);
    edfhdrblock* hdr = edflib_block(handle);
    if (hdr == nullptr || hdr->writemode || n < 0 || n >= hdr->annots_in_file) return -1;
    *annot = annotationslist[handle][static_cast<size_t>(n)];
    return 0;
}

// The description is cut to 40 bytes of UTF-8 before it is queued.
int edfwrite_annotation_utf8(int handle, long long onset, long long duration, const char* description) {
    if (description == nullptr) return -1;
    return queue_annotation(handle, onset, duration,
                            edflib_sanitize_utf8(description, EDFLIB_WRITE_MAX_ANNOTATION_LEN));
}

// The Latin-1 text is converted to UTF-8 and then cut to 40 bytes.
int edfwrite_annotation_latin1(int handle, long long onset, long long duration, const char* description) {
    if (description == nullptr) return -1;
    return queue_annotation(handle, onset, duration,
                            edflib_latin1_to_utf8(description, EDFLIB_WRITE_MAX_ANNOTATION_LEN));
}

} // extern "C"
