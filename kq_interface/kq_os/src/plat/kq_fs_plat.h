// The file system's platform seam: the few calls that differ between Windows and POSIX.
#pragma once

#include <cstdint>

typedef struct KqFsStat {
    bool is_dir;
    int64_t ctime;  // seconds since 1970
    int64_t mtime;
    int64_t size;   // bytes
} KqFsStat;

bool kq_fs_plat_stat(const char* path, KqFsStat* out);
bool kq_fs_plat_exists(const char* path);
bool kq_fs_plat_mkdir(const char* path);
bool kq_fs_plat_rmdir(const char* path);
// Current directory into buf; false when it does not fit.
bool kq_fs_plat_getcwd(char* buf, int size);
// The fopen mode letter that keeps a file from child processes (not inherited on
// Windows, closed on exec elsewhere), as every file the library opens must be.
extern const char kq_fs_plat_own_mode[];
