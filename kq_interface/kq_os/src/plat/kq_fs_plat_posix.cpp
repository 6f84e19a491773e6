/*
 * Implements the file-system seam with POSIX calls, each reporting failure as false.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "src/plat/kq_fs_plat.h"

// The letter e makes the C library open the descriptor close-on-exec.
const char kq_fs_plat_own_mode[] = "e";

bool kq_fs_plat_stat(const char* path, KqFsStat* out) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    out->is_dir = S_ISDIR(st.st_mode);
    out->ctime = static_cast<int64_t>(st.st_ctime);
    out->mtime = static_cast<int64_t>(st.st_mtime);
    out->size = static_cast<int64_t>(st.st_size);
    return true;
}

bool kq_fs_plat_exists(const char* path) { return access(path, F_OK) == 0; }

// The process umask narrows mode 0777.
bool kq_fs_plat_mkdir(const char* path) { return mkdir(path, 0777) == 0; }

bool kq_fs_plat_rmdir(const char* path) { return rmdir(path) == 0; }

// getcwd returns null when the path does not fit in size bytes.
bool kq_fs_plat_getcwd(char* buf, int size) { return getcwd(buf, static_cast<size_t>(size)) != nullptr; }
