/*
 * Implements the same seam with the Microsoft C runtime and Win32; _stat64 keeps times and sizes
 * 64-bit.
 */
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "src/plat/kq_fs_plat.h"

// N opens the file non-inheritable.
const char kq_fs_plat_own_mode[] = "N";

bool kq_fs_plat_stat(const char* path, KqFsStat* out) {
    struct _stat64 st;
    if (_stat64(path, &st) != 0) return false;
    out->is_dir = (st.st_mode & _S_IFDIR) != 0;
    out->ctime = static_cast<int64_t>(st.st_ctime);
    out->mtime = static_cast<int64_t>(st.st_mtime);
    out->size = static_cast<int64_t>(st.st_size);
    return true;
}

// Mode 0 tests existence only.
bool kq_fs_plat_exists(const char* path) { return _access(path, 0) == 0; }

bool kq_fs_plat_mkdir(const char* path) { return _mkdir(path) == 0; }

// RemoveDirectoryA signals success as nonzero, unlike the runtime calls beside it.
bool kq_fs_plat_rmdir(const char* path) { return RemoveDirectoryA(path) != 0; }

bool kq_fs_plat_getcwd(char* buf, int size) { return _getcwd(buf, size) != nullptr; }
