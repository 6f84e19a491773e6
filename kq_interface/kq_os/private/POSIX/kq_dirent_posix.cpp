/*
 * Implements the kq directory stream over the C library's opendir and readdir. Each KqDir owns one
 * DIR and one reused record, and kq_readdir refills that record for each entry. The name comes
 * from the directory entry, while the type and size come from fstatat relative to the open stream.
 * Closing releases both the DIR and the block.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "private/POSIX/kq_dirent.h"

struct KqDir {
    DIR* stream;
    kq_dirent entry;
};

KqDir* kq_opendir(const char* name) {
    if (name == nullptr) return nullptr;
    DIR* stream = opendir(name);
    if (stream == nullptr) return nullptr;
    auto* dir = static_cast<KqDir*>(calloc(1, sizeof(KqDir)));
    if (dir == nullptr) {
        closedir(stream);
        return nullptr;
    }
    dir->stream = stream;
    return dir;
}

kq_dirent* kq_readdir(KqDir* dir) {
    if (dir == nullptr) return nullptr;
    for (;;) {
        struct dirent* e = readdir(dir->stream);
        if (e == nullptr) return nullptr;
        if (strcmp(e->d_name, ".") == 0) continue;
        kq_dirent* out = &dir->entry;
        memset(out, 0, sizeof *out);
        const size_t name_len = strnlen(e->d_name, sizeof out->d_name - 1);
        memcpy(out->d_name, e->d_name, name_len);  // the record was zeroed: NUL-terminated
        struct stat st;
        // The name is resolved against the stream's own descriptor, so the current directory does
        // not matter; a failed stat gives KQ_DT_OTHER and a size of 0.
        bool known = fstatat(dirfd(dir->stream), e->d_name, &st, 0) == 0;
        out->d_type = known && S_ISDIR(st.st_mode) ? KQ_DT_DIR : KQ_DT_OTHER;
        out->d_reclen = known ? static_cast<uint16_t>(st.st_size & 0xFFFF) : 0;
        return out;
    }
}

int kq_closedir(KqDir* dir) {
    if (dir == nullptr) return -1;
    closedir(dir->stream);
    free(dir);
    return 0;
}
