// Windows side of the EDF library: 64-bit stream positions and local time (msvcrt).
#include <io.h>

#include <ctime>

#include "edflib_internal.h"

int edflib_fseek64(FILE* file, long long offset, int whence) { return _fseeki64(file, offset, whence); }

long long edflib_ftell64(FILE* file) { return _ftelli64(file); }

bool edflib_localtime_now(int* year, int* month, int* day, int* hour, int* minute, int* second) {
    time_t now = time(nullptr);
    struct tm tm_now {};
    if (localtime_s(&tm_now, &now) != 0) return false;
    *year = tm_now.tm_year + 1900;
    *month = tm_now.tm_mon + 1;
    *day = tm_now.tm_mday;
    *hour = tm_now.tm_hour;
    *minute = tm_now.tm_min;
    *second = tm_now.tm_sec % 60; // a leap second reads as 60
    return true;
}

int edflib_truncate(FILE* file, long long size) { return _chsize_s(_fileno(file), size) == 0 ? 0 : -1; }
