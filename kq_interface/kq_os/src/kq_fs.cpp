/*
 * Provides path and directory helpers over the kq directory stream and the platform layer.
 * Listings come from kq_opendir and kq_readdir, and each listed entry is completed with times and
 * size by a stat of the joined path. kq_fs_listdir_sort can then order the entries in place. PathZ
 * gives each call a NUL-terminated form of its path views, and joined paths are limited to 256
 * bytes. Tree removal, directory creation and the query helpers build on one another.
 */
#include "kq_fs.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "kq_log.h"
#include "private/POSIX/kq_dirent.h"
#include "src/plat/kq_fs_plat.h"

namespace {

// A NUL-terminated form of a path view for the length of one call.
class PathZ {
public:
    explicit PathZ(CStrView path) : end0_(c_str_view_end0(path)) {}
    ~PathZ() { c_str_view_end0_del(&end0_); }
    PathZ(const PathZ&) = delete;
    PathZ& operator=(const PathZ&) = delete;
    const char* c_str() const { return end0_.str_view.c_str; }

private:
    CStrViewEnd0 end0_;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

int last_separator(CStrView path) {
    for (int32_t i = path.len - 1; i >= 0; --i) {
        if (is_separator(path.c_str[i])) return i;
    }
    return -1;
}

// Serves as the sort's "greater" test. For mtime and size a directory is never greater and a file
// is greater than any directory, so directories lead an ascending order.
bool entry_greater(const kqfsinfo& a, const kqfsinfo& b, int key) {
    switch (key) {
        case e_sort_ctime:
            return a.ctime > b.ctime;
        case e_sort_mtime:
            if (a.is_dir) return false;
            if (b.is_dir) return true;
            return a.file.mtime > b.file.mtime;
        case e_sort_name:
            return strncmp(a.d_name, b.d_name, 255) > 0;
        case e_sort_size:
            if (a.is_dir) return false;
            if (b.is_dir) return true;
            return a.file.size > b.file.size;
        default:
            return false;
    }
}

void fill_times(CStrView dir, kqfsinfo* info) {
    char full[257];
    KqFsStat st;
    if (!kq_fs_dirjoin(full, sizeof full, dir, c_str_view(info->d_name))) return;
    if (!kq_fs_plat_stat(full, &st)) return;
    info->ctime = st.ctime;
    info->file.mtime = st.mtime;
    // Sizes beyond INT32_MAX are clamped; a failed join or stat leaves the zeroed fields.
    info->file.size = st.size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.size);
}

}  // namespace

int kq_fs_dir_count(CStrView path) {
    PathZ p(path);
    KqDir* dir = kq_opendir(p.c_str());
    if (dir == nullptr) return 0;
    int count = 0;
    while (kq_readdir(dir) != nullptr) ++count;
    kq_closedir(dir);
    return count;
}

bool kq_fs_dirjoin(char* out_path, size_t path_size, CStrView path1, CStrView path2) {
    if (out_path == nullptr || path1.len <= 0 || path2.len <= 0) return false;
    int32_t len1 = path1.len;
    // One trailing separator of path1 is dropped and '/' always joins: "a/" and "b" give len1 1,
    // need 4 and the result "a/b".
    if (is_separator(path1.c_str[len1 - 1])) --len1;
    size_t need = static_cast<size_t>(len1) + static_cast<size_t>(path2.len) + 2;
    // need counts the separator and the NUL; the 256-byte cap holds even when the buffer is
    // larger.
    if (need > path_size || need > 256) return false;
    memcpy(out_path, path1.c_str, static_cast<size_t>(len1));
    out_path[len1] = '/';
    memcpy(out_path + len1 + 1, path2.c_str, static_cast<size_t>(path2.len));
    out_path[need - 1] = '\0';
    return true;
}

int kq_fs_listdir(CStrView path, kqfsinfo* out_info, int in_info_count) {
    if (out_info == nullptr || in_info_count <= 0) return 0;
    PathZ p(path);
    KqDir* dir = kq_opendir(p.c_str());
    if (dir == nullptr) return 0;
    int filled = 0;
    // Stops at the caller's capacity, leaving later entries unread, and returns how many records
    // were filled.
    while (filled < in_info_count) {
        kq_dirent* entry = kq_readdir(dir);
        if (entry == nullptr) break;
        kqfsinfo* info = &out_info[filled++];
        memset(info, 0, sizeof *info);
        info->is_dir = entry->d_type == KQ_DT_DIR;
        memcpy(info->d_name, entry->d_name, sizeof info->d_name);
        info->d_name[sizeof info->d_name - 1] = '\0';
        // The sort compares times and sizes, so the listing provides them.
        fill_times(path, info);
    }
    kq_closedir(dir);
    return filled;
}

int kq_fs_listdir_sort(kqfsinfo* out_info, int in_info_count, int sort_type) {
    if (out_info == nullptr) return 0;
    // The low 12 bits pick the key; the direction nibble must equal e_sort_increment for ascending
    // order, and any other value sorts descending.
    const int key = sort_type & 0xFFF;
    const bool ascending = (sort_type & 0xF000) == e_sort_increment;
    // Selection sort, not stable. Example, ascending by size [5, 2, 9]: for i 0 it picks index 1
    // and swaps to give [2, 5, 9], and for i 1 it keeps 5.
    for (int i = 0; i + 1 < in_info_count; ++i) {
        int candidate = i;
        for (int j = i + 1; j < in_info_count; ++j) {
            bool greater = entry_greater(out_info[candidate], out_info[j], key);
            if (ascending ? greater : !greater) candidate = j;
        }
        if (candidate != i) {
            kqfsinfo tmp = out_info[i];
            out_info[i] = out_info[candidate];
            out_info[candidate] = tmp;
        }
    }
    return 0;
}

bool kq_fs_rm(CStrView path) {
    PathZ p(path);
    return remove(p.c_str()) == 0;
}

bool kq_fs_rmtree(CStrView path) {
    if (path.len <= 0) return false;
    if (is_separator(path.c_str[path.len - 1])) path = c_str_view_arr(path.c_str, path.len - 1);
    // Refuses ".", ".." and the like (and an emptied root) before anything is touched.
    if (path.len <= 0 || path.c_str[path.len - 1] == '.') return false;
    if (!kq_fs_is_exist(path)) return false;
    if (!kq_fs_is_dir(path) || kq_fs_dir_count(path) == 0) return kq_fs_rm(path);

    PathZ p(path);
    KqDir* dir = kq_opendir(p.c_str());
    if (dir == nullptr) return false;
    char full[257];
    while (kq_dirent* entry = kq_readdir(dir)) {
        if (strcmp(entry->d_name, "..") == 0) continue;
        // An entry whose joined path would pass 256 bytes is skipped.
        if (!kq_fs_dirjoin(full, sizeof full, path, c_str_view(entry->d_name))) continue;
        // One level only: a subdirectory goes only when it is empty.
        if (entry->d_type == KQ_DT_DIR) {
            kq_fs_plat_rmdir(full);
        } else {
            remove(full);
        }
    }
    kq_closedir(dir);
    // The result is only the final rmdir of the directory itself, which fails while any entry is
    // left.
    return kq_fs_plat_rmdir(p.c_str());
}

bool kq_fs_move(CStrView, CStrView) { return false; }

FILE* kq_fs_open(CStrView path, const char* mode) {
    if (mode == nullptr) return nullptr;
    PathZ p(path);
    return kq_fs_fopen(p.c_str(), mode);
}

FILE* kq_fs_fopen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    // The letter goes before a ",ccs=" encoding suffix, which must end the mode.
    std::string own(mode);
    // Example: "rb" becomes "rb" followed by the platform letters, and "r,ccs=UTF-8" gets them
    // between "r" and the comma.
    own.insert(std::min(own.find(','), own.size()), kq_fs_plat_own_mode);
    return fopen(path, own.c_str());
}

bool kq_fs_is_dir(CStrView path) {
    PathZ p(path);
    // A path counts as a directory when it can be opened as a directory stream.
    KqDir* dir = kq_opendir(p.c_str());
    if (dir == nullptr) return false;
    kq_closedir(dir);
    return true;
}

bool kq_fs_is_exist(CStrView path) {
    PathZ p(path);
    return p.c_str()[0] != '\0' && kq_fs_plat_exists(p.c_str());
}

bool kq_fs_is_file(CStrView path) { return !kq_fs_is_dir(path) && kq_fs_is_exist(path); }

size_t kq_fs_get_size(CStrView path) {
    PathZ p(path);
    KqFsStat st;
    if (!kq_fs_plat_stat(p.c_str(), &st) || st.is_dir) return 0;
    return static_cast<size_t>(st.size);
}

int kq_fs_creat_dir(CStrView path) {
    // Returns -1 for an existing file or directory or a failed mkdir, and 0 on success, printing
    // the outcome.
    if (kq_fs_is_file(path)) return -1;
    PathZ p(path);
    if (kq_fs_is_dir(path)) {
        printf("creat_dir is exist%s\n", p.c_str());
        return -1;
    }
    if (!kq_fs_plat_mkdir(p.c_str())) return -1;
    printf("creat_dir success %s\n", p.c_str());
    return 0;
}

CStrView kq_fs_get_cwd() {
    // The buffer is per thread, so the returned view holds until that thread's next call; a
    // failure gives an empty string.
    static thread_local char cwd[100];
    if (!kq_fs_plat_getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    return c_str_view(cwd);
}

CStrView kq_fs_dirname(CStrView path) {
    int sep = last_separator(path);
    // Without a separator, both dirname and basename return an empty view; "a/b/c" gives "a/b"
    // here and "c" from kq_fs_basename.
    if (sep < 0) return c_str_view_arr(path.c_str, 0);
    return c_str_view_arr(path.c_str, sep);
}

CStrView kq_fs_basename(CStrView path) {
    int sep = last_separator(path);
    if (sep < 0) return c_str_view_arr(path.c_str, 0);
    return CStrView{path.is_end0, path.len - sep - 1, path.c_str + sep + 1};
}

bool kq_fs_rename(CStrView oldname, CStrView newname) {
    PathZ from(oldname);
    PathZ to(newname);
    int ret = rename(from.c_str(), to.c_str());
    if (ret != 0) {
        KQ_LOG("rename fail %d, %s to %s", ret, from.c_str(), to.c_str());
        return false;
    }
    return true;
}

int kq_fs_makedirs(CStrView path_in) {
    if (path_in.len <= 0) return -1;
    std::string path(path_in.c_str, static_cast<size_t>(path_in.len));
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    // A leading "/" is an absolute path: its empty first prefix is skipped below.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    // pos runs one past the end so that the full path is the last prefix: "a/b/c" checks "a", then
    // "a/b", then "a/b/c".
    for (size_t pos = 0; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        // Empty, root and drive prefixes such as "C:" are never created.
        if (prefix.empty() || prefix.back() == ':' || prefix == "/") continue;
        CStrView view = c_str_view(prefix.c_str());
        if (!kq_fs_is_dir(view) && kq_fs_creat_dir(view) != 0) return -1;
    }
    return 0;
}
