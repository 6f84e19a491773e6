/*
 * Implements the kq directory stream with FindFirstFileA and FindNextFileA. Opening already
 * fetches the first match, and has_pending marks it so kq_readdir returns it before asking for
 * more. Each entry is copied into the stream's one reused record, with its type and size taken
 * from the find data.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "private/POSIX/kq_dirent.h"

struct KqDir {
    HANDLE find;
    WIN32_FIND_DATAA data;
    bool has_pending;  // `data` holds an entry not yet returned
    kq_dirent entry;
};

KqDir* kq_opendir(const char* name) {
    if (name == nullptr) return nullptr;
    char pattern[512];
    // Builds "name\*.*"; a name that would not fit the 512-byte buffer with its NUL is refused
    // before any search starts.
    int n = snprintf(pattern, sizeof pattern, "%s\\*.*", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return nullptr;
    auto* dir = static_cast<KqDir*>(calloc(1, sizeof(KqDir)));
    if (dir == nullptr) return nullptr;
    dir->find = FindFirstFileA(pattern, &dir->data);
    if (dir->find == INVALID_HANDLE_VALUE) {
        free(dir);
        return nullptr;
    }
    dir->has_pending = true;
    return dir;
}

kq_dirent* kq_readdir(KqDir* dir) {
    if (dir == nullptr) return nullptr;
    for (;;) {
        if (!dir->has_pending && !FindNextFileA(dir->find, &dir->data)) return nullptr;
        dir->has_pending = false;
        // Only "." is left out: a drive root has none, and its first entry is a real one.
        if (strcmp(dir->data.cFileName, ".") == 0) continue;
        kq_dirent* out = &dir->entry;
        memset(out, 0, sizeof *out);
        const size_t name_len = strnlen(dir->data.cFileName, sizeof out->d_name - 1);
        memcpy(out->d_name, dir->data.cFileName, name_len);  // the record was zeroed: NUL-terminated
        // The size starts from the find data's low 32-bit part and is then cut to its low 16 bits.
        out->d_reclen = static_cast<uint16_t>(dir->data.nFileSizeLow & 0xFFFF);
        out->d_type = (dir->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? KQ_DT_DIR : KQ_DT_OTHER;
        return out;
    }
}

int kq_closedir(KqDir* dir) {
    if (dir == nullptr) return -1;
    FindClose(dir->find);
    free(dir);
    return 0;
}
