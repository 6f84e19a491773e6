// Directory streams of the platform layer. Named kq_* so they never stand in for the
// C library's own opendir/readdir/closedir. Each stream keeps its own search and its
// own entry record, so several streams may be open at once; one stream is for one
// thread at a time.
#pragma once

#include <cstdint>

typedef struct kq_dirent {
    long d_ino;         // always 0
    long long d_off;    // always 0
    uint16_t d_reclen;  // low 16 bits of the entry's file size
    uint8_t d_type;     // KQ_DT_DIR or KQ_DT_OTHER
    char d_name[256];
} kq_dirent;

enum { KQ_DT_OTHER = 1, KQ_DT_DIR = 2 };

typedef struct KqDir KqDir;

// Null when the directory cannot be opened. The entry "." is never returned.
KqDir* kq_opendir(const char* name);
// The next entry (valid until the next call on this stream), or null at the end.
kq_dirent* kq_readdir(KqDir* dir);
// -1 for a null stream, else 0.
int kq_closedir(KqDir* dir);
