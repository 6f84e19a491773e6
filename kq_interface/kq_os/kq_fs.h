// Path-based file system of the platform layer. Paths are text views; each call makes
// its own NUL-terminated copy where it needs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base_lib/c_str_view.h"

typedef struct kqfsinfo {
    bool is_dir;
    char d_name[256];
    int64_t ctime;  // seconds since 1970; filled by kq_fs_listdir
    struct {
        int64_t mtime;  // seconds since 1970
        int32_t size;   // bytes, capped at INT32_MAX
    } file;
} kqfsinfo;

typedef enum E_ListDirSort {
    e_sort_ctime = 1,
    e_sort_mtime = 2,
    e_sort_name = 3,
    e_sort_size = 4,
    e_sort_type = 5,
    e_sort_decrement = 0x1000,
    e_sort_increment = 0x2000,
} E_ListDirSort;

int kq_fs_dir_count(CStrView path);
bool kq_fs_dirjoin(char* out_path, size_t path_size, CStrView path1, CStrView path2);
int kq_fs_listdir(CStrView path, kqfsinfo* out_info, int in_info_count);
int kq_fs_listdir_sort(kqfsinfo* out_info, int in_info_count, int sort_type);
bool kq_fs_rm(CStrView path);
bool kq_fs_rmtree(CStrView path);
bool kq_fs_move(CStrView src_path, CStrView dst_path);
FILE* kq_fs_open(CStrView path, const char* mode);
// fopen for every file the library opens: a child process the application starts
// gets no copy of the file, which would keep it open (and on Windows locked).
FILE* kq_fs_fopen(const char* path, const char* mode);
bool kq_fs_is_dir(CStrView path);
bool kq_fs_is_file(CStrView path);
bool kq_fs_is_exist(CStrView path);
size_t kq_fs_get_size(CStrView path);
int kq_fs_creat_dir(CStrView path);
CStrView kq_fs_get_cwd();
CStrView kq_fs_dirname(CStrView path);
CStrView kq_fs_basename(CStrView path);
bool kq_fs_rename(CStrView oldname, CStrView newname);
int kq_fs_makedirs(CStrView path_in);
