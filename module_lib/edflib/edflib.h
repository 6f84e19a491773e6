// EDF and BDF file library: reads continuous EDF, EDF+, BDF and BDF+ files and writes
// EDF+ and BDF+ files with annotations. Plain functions over small integer handles
// (0..63); results are 0 (or a count, a handle, a position) or a negative code.
// The library takes no lock: callers serialise every call.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define EDFLIB_MAXFILES 64
#define EDFLIB_MAXSIGNALS 640
#define EDFLIB_MAX_ANNOTATION_LEN 512
#define EDFLIB_WRITE_MAX_ANNOTATION_LEN 40
#define EDFLIB_TIME_DIMENSION 10000000LL

#define EDFLIB_FILETYPE_EDF 0
#define EDFLIB_FILETYPE_EDFPLUS 1
#define EDFLIB_FILETYPE_BDF 2
#define EDFLIB_FILETYPE_BDFPLUS 3

#define EDFLIB_DO_NOT_READ_ANNOTATIONS 0
#define EDFLIB_READ_ANNOTATIONS 1
#define EDFLIB_READ_ALL_ANNOTATIONS 2

/* Error codes of the open functions (edfopen_file_readonly puts them in filetype). */
#define EDFLIB_ERR_MEMORY (-1)
#define EDFLIB_ERR_CANNOT_OPEN (-2)
#define EDFLIB_ERR_FORMAT (-3)
#define EDFLIB_ERR_TOO_MANY_FILES (-4)
#define EDFLIB_ERR_READ (-5)
#define EDFLIB_ERR_ALREADY_OPEN (-6)
#define EDFLIB_ERR_FILETYPE (-7)
#define EDFLIB_ERR_SIGNAL_COUNT (-9)
#define EDFLIB_ERR_DISCONTINUOUS (-10)
#define EDFLIB_ERR_ANNOTATION_MODE (-11)
#define EDFLIB_ERR_BYTE_ORDER (-12)

/* Header settings refused when the header is written. */
#define EDFLIB_HDR_NEGATIVE_SIGNALS (-20)
#define EDFLIB_HDR_TOO_MANY_SIGNALS (-21)
#define EDFLIB_HDR_NO_SAMPLES (-22)
#define EDFLIB_HDR_DIGMAX_EQ_DIGMIN (-23)
#define EDFLIB_HDR_DIGMAX_LT_DIGMIN (-24)
#define EDFLIB_HDR_PHYSMAX_EQ_PHYSMIN (-25)
#define EDFLIB_HDR_RECORD_TOO_LARGE (-26)

typedef struct edf_param_struct {
    char label[17];
    long long smp_in_file;
    double phys_max;
    double phys_min;
    int dig_max;
    int dig_min;
    int smp_in_datarecord;
    char physdimension[9];
    char prefilter[81];
    char transducer[81];
} edf_param_struct;

typedef struct edf_annotation_struct {
    long long onset;      /* 100 ns units from the file start, sub-second part included */
    long long duration_l; /* 100 ns units; -10000000 when the annotation has no duration */
    char duration[16];
    char annotation[EDFLIB_MAX_ANNOTATION_LEN + 1];
} edf_annotation_struct;

typedef struct edf_hdr_struct {
    int handle;
    int filetype;
    int edfsignals;
    long long file_duration;
    int startdate_day;
    int startdate_month;
    int startdate_year;
    long long starttime_subsecond;
    int starttime_second;
    int starttime_minute;
    int starttime_hour;
    char patient[81];
    char recording[81];
    char patientcode[81];
    char gender[16];
    char birthdate[16];
    int birthdate_day;
    int birthdate_month;
    int birthdate_year;
    char patient_name[81];
    char patient_additional[81];
    char admincode[81];
    char technician[81];
    char equipment[81];
    char recording_additional[81];
    long long datarecord_duration;
    long long datarecords_in_file;
    long long annotations_in_file;
    edf_param_struct signalparam[EDFLIB_MAXSIGNALS];
} edf_hdr_struct;

/* Reading */
int edfopen_file_readonly(const char* path, edf_hdr_struct* edfhdr, int read_annotations_mode);
int edfread_physical_samples(int handle, int edfsignal, int n, double* buf);
int edfread_digital_samples(int handle, int edfsignal, int n, int* buf);
long long edfseek(int handle, int edfsignal, long long offset, int whence);
long long edftell(int handle, int edfsignal);
void edfrewind(int handle, int edfsignal);
int edf_get_annotation(int handle, int n, edf_annotation_struct* annot);
/* Closes any handle. A written file is finished first: a record left incomplete is cut
   off, the record count is filled in and the queued annotations are placed. The result
   is -1 when a write, seek, flush or close failed or when queued annotations did not fit
   into the records (the handle is released either way), or a header code -20..-26 when
   the header could not be written. */
int edfclose_file(int handle);

int edflib_is_file_used(const char* path);
int edflib_get_number_of_open_files(void);
int edflib_get_handle(int file_number);
int edflib_version(void);

/* Writing (EDF+ filetype 1, BDF+ filetype 3) */
int edfopen_file_writeonly(const char* path, int filetype, int number_of_signals);
int edfopen_file_writeonly_with_params(const char* path, int filetype, int number_of_signals, int samplefrequency,
                                       double phys_max_min, const char* phys_dim);

/* Settings: 0, or -1 when refused. Every setting is refused once the header is in the
   file (that is, from the first sample write on). Physical limits must be finite and fit
   the 8-byte header field (at most 8 characters before the decimal point, sign included);
   a label that reads as an annotation signal's label is refused. */
int edf_set_samplefrequency(int handle, int edfsignal, int samplefrequency);
int edf_set_number_of_annotation_signals(int handle, int annot_signals);
int edf_set_datarecord_duration(int handle, int duration);
int edf_set_micro_datarecord_duration(int handle, int duration);
int edf_set_subsecond_starttime(int handle, int subsecond);
int edf_set_startdatetime(int handle, int startdate_year, int startdate_month, int startdate_day, int starttime_hour,
                          int starttime_minute, int starttime_second);
int edf_set_label(int handle, int edfsignal, const char* label);
int edf_set_physical_dimension(int handle, int edfsignal, const char* phys_dim);
int edf_set_transducer(int handle, int edfsignal, const char* transducer);
int edf_set_prefilter(int handle, int edfsignal, const char* prefilter);
int edf_set_physical_maximum(int handle, int edfsignal, double phys_max);
int edf_set_physical_minimum(int handle, int edfsignal, double phys_min);
int edf_set_digital_maximum(int handle, int edfsignal, int dig_max);
int edf_set_digital_minimum(int handle, int edfsignal, int dig_min);
int edf_set_patientname(int handle, const char* patientname);
int edf_set_patientcode(int handle, const char* patientcode);
int edf_set_gender(int handle, int gender);
int edf_set_birthdate(int handle, int birthdate_year, int birthdate_month, int birthdate_day);
int edf_set_patient_additional(int handle, const char* patient_additional);
int edf_set_admincode(int handle, const char* admincode);
int edf_set_technician(int handle, const char* technician);
int edf_set_equipment(int handle, const char* equipment);
int edf_set_recording_additional(int handle, const char* recording_additional);

/* Sample writers: 0, -1 when refused or when a write fails, or a header code on the first
   write. A refused call (no such file, no ordinary signals, a null buffer, a 16-bit
   writer on a BDF+ file, the 3-byte writer on an EDF+ file, a block write inside a
   record) writes nothing, not even the header. The 16-bit writers leave the samples
   clamped to the digital limits in the caller's buffer. */
int edfwrite_physical_samples(int handle, double* buf);
int edfwrite_digital_samples(int handle, int* buf);
int edfwrite_digital_short_samples(int handle, short* buf);
int edf_blockwrite_physical_samples(int handle, double* buf);
int edf_blockwrite_digital_samples(int handle, int* buf);
int edf_blockwrite_digital_short_samples(int handle, short* buf);
int edf_blockwrite_digital_3byte_samples(int handle, void* buf);

/* Annotations queued for writing: onset and duration in units of 100 us, a negative
   duration meaning none; the description keeps at most 40 bytes of UTF-8. */
int edfwrite_annotation_utf8(int handle, long long onset, long long duration, const char* description);
int edfwrite_annotation_latin1(int handle, long long onset, long long duration, const char* description);

#ifdef __cplusplus
}
#endif
