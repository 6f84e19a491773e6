// POSIX side of the EDF library: 64-bit stream positions and local time.
#include <sys/types.h>
#include <unistd.h>

#include <ctime>

#include "edflib_internal.h"

int edflib_fseek64(FILE* file, long long offset, int whence) {
    return fseeko(file, static_cast<off_t>(offset), whence);
}

long long edflib_ftell64(FILE* file) { return static_cast<long long>(ftello(file)); }

bool edflib_localtime_now(int* year, int* month, int* day, int* hour, int* minute, int* second) {
    time_t now = time(nullptr);
    struct tm tm_now {};
    if (localtime_r(&now, &tm_now) == nullptr) return false;
    *year = tm_now.tm_year + 1900;
    *month = tm_now.tm_mon + 1;
    *day = tm_now.tm_mday;
    *hour = tm_now.tm_hour;
    *minute = tm_now.tm_min;
    *second = tm_now.tm_sec % 60; // a leap second reads as 60
    return true;
}

int edflib_truncate(FILE* file, long long size) {
    return ftruncate(fileno(file), static_cast<off_t>(size));
}
