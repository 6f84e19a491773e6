// Shared state and helpers of the EDF library's source files (not part of its interface).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "edflib/edflib.h"
#include "kq_fs.h"

// Bytes one annotation signal carries per written record (57 EDF+ or 38 BDF+ samples).
constexpr int EDFLIB_ANNOTATION_BYTES = 114;
// Largest data record accepted or written, in bytes.
constexpr long long EDFLIB_MAX_RECORD_EDF = 10485760LL;
constexpr long long EDFLIB_MAX_RECORD_BDF = 15728640LL;

struct edfparamblock {
    char label[17];
    char transducer[81];
    char physdimension[9];
    double phys_min;
    double phys_max;
    int dig_min;
    int dig_max;
    char prefilter[81];
    int smp_per_record;
    double offset;
    int buf_offset;
    double bitvalue;
    int annotation;
    long long sample_pntr;
};

struct edf_write_annotationblock {
    long long onset;    // 100 us units
    long long duration; // 100 us units, negative = none
    char annotation[EDFLIB_WRITE_MAX_ANNOTATION_LEN + 1];
};

struct edfhdrblock {
    FILE* file_hdl = nullptr;
    char path[1024] = {};
    int writemode = 0;
    char patient[81] = {};
    char recording[81] = {};
    char plus_patientcode[81] = {};
    char plus_gender[16] = {};
    char plus_birthdate[16] = {};
    int plus_birthdate_day = 0;
    int plus_birthdate_month = 0;
    int plus_birthdate_year = 0;
    char plus_patient_name[81] = {};
    char plus_patient_additional[81] = {};
    char plus_admincode[81] = {};
    char plus_technician[81] = {};
    char plus_equipment[81] = {};
    char plus_recording_additional[81] = {};
    int startdate_day = 0;
    int startdate_month = 0;
    int startdate_year = 0;
    int starttime_second = 0;
    int starttime_minute = 0;
    int starttime_hour = 0;
    int hdrsize = 0;
    int edfsignals = 0;
    long long datarecords = 0;
    int recordsize = 0;
    int annot_ch[EDFLIB_MAXSIGNALS] = {};
    int nr_annot_chns = 0;
    int mapped_signals[EDFLIB_MAXSIGNALS] = {};
    int edf = 0;
    int edfplus = 0;
    int bdf = 0;
    int bdfplus = 0;
    int discontinuous = 0;
    int signal_write_sequence_pos = 0;
    long long starttime_offset = 0;
    double data_record_duration = 0.0;
    long long long_data_record_duration = 0;
    int annots_in_file = 0;
    int annotlist_sz = 0;
    int total_annot_bytes = 0;
    // Writing: set once the header is in the file; from then on the layout is fixed.
    int header_written = 0;
    std::vector<unsigned char> wrbuf;
    std::vector<edfparamblock> edfparam;

    int bytes_per_sample() const { return bdf ? 3 : 2; }
};

// File table shared by reading and writing.
extern edfhdrblock* hdrlist[EDFLIB_MAXFILES];
extern std::vector<edf_annotation_struct> annotationslist[EDFLIB_MAXFILES];
extern std::vector<edf_write_annotationblock> write_annotationslist[EDFLIB_MAXFILES];
extern int edf_files_open;

// The block of an open handle, or null for a bad or empty handle.
edfhdrblock* edflib_block(int handle);
bool edflib_host_is_little_endian();
int edflib_path_in_use(const char* path);
int edflib_free_slot();
// Releases everything a slot owns and empties it (the stream must be closed by the caller).
void edflib_release_slot(int handle);

// Number texts (explicit lengths; never NUL-terminated header bytes).
int edflib_is_integer_number(const char* str, int len);
int edflib_is_number(const char* str, int len);
long long edflib_atoi_nonlocalized(const char* str, int len);
double edflib_atof_nonlocalized(const char* str, int len);
int edflib_get_long_duration(const char* str, int len, long long* out);
int edflib_is_onset_number(const char* str, int len);
int edflib_is_duration_number(const char* str, int len);
// Value in 100 ns of an onset or duration text; false when it does not fit 64 bits.
bool edflib_get_long_time(const char* str, int len, long long* out);
size_t edflib_strlcpy(char* dst, const char* src, size_t sz);
size_t edflib_strlcat(char* dst, const char* src, size_t sz);

// Printers, locale-free.
int edflib_snprint_ll_number_nonlocalized(char* dest, long long val, int minimum, int sign, int sz);
// Physical value text for an 8-byte header field; false when the value cannot be written there.
bool edflib_physical_text(double val, std::string* out);
// Duration text for the 8-byte header field, exact from its 100 ns value.
std::string edflib_duration_text(long long long_duration);
// Time text "+s[.fraction]" of a 100 ns value with at least min_frac fraction digits
// (trailing zeros dropped beyond that; no fraction at all when it is zero and min_frac is 0).
std::string edflib_time_text(long long t100ns, int min_frac, bool force_frac);

void edflib_latin1_to_ascii(char* str, int len);
void edflib_remove_padding_trailing_spaces(char* str);
// Latin-1 text to at most max_bytes of UTF-8, cut at a character boundary.
std::string edflib_latin1_to_utf8(const char* latin1, size_t max_bytes);
// UTF-8 text with invalid bytes and control bytes replaced by '.', cut at a character
// boundary to at most max_bytes.
std::string edflib_sanitize_utf8(const char* text, size_t max_bytes);

// Header validation of a file open for reading; 0 or -1, -3, -5.
int edflib_check_edf_file(FILE* file, edfhdrblock* hdr);
// Annotation signals of an opened EDF+/BDF+ file; 0 or non-zero.
int edflib_get_annotations(edfhdrblock* hdr, int hdl, int read_annotations_mode);
// Time-keeping TAL and padding of all annotation signals of the record being completed.
int edflib_write_tal(edfhdrblock* hdr, FILE* file);
std::string edflib_time_keeping_tal(const edfhdrblock* hdr, long long record);
// Writes the queued annotations into the records at close; returns the number not written,
// or -1 on an I/O failure.
int edflib_place_annotations(edfhdrblock* hdr, int handle);
// Closing steps of a file opened for writing; 0 or -1 or a header code.
int edflib_finish_written_file(edfhdrblock* hdr, int handle);

// Platform: 64-bit positions, local time, length cut.
int edflib_fseek64(FILE* file, long long offset, int whence);
long long edflib_ftell64(FILE* file);
bool edflib_localtime_now(int* year, int* month, int* day, int* hour, int* minute, int* second);
// Cuts the file (stdio buffer flushed first) to size bytes; 0 or -1.
int edflib_truncate(FILE* file, long long size);
