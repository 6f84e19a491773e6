#include "support/tz9_huge_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tz9test {

namespace {

constexpr size_t k_block = size_t{16} << 20;  // 256 mappings for 4 GiB, far below the map limit

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

void* map_or_throw(void* at, size_t size, int prot, int flags, int fd) {
    void* p = mmap(at, size, prot, flags, fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    return p;
}

// A descriptor closed with its holder (the mappings keep their file).
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A memory-only file of one block of 'a' bytes: nothing is left in any directory.
struct BlockFile {
    Fd file{memfd_create("tz9-huge-text", MFD_CLOEXEC)};
    BlockFile() {
        if (file.fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
        if (ftruncate(file.fd, static_cast<off_t>(k_block)) != 0) throw std::runtime_error("ftruncate failed");
        void* fill = map_or_throw(nullptr, k_block, PROT_WRITE, MAP_SHARED, file.fd);
        std::memset(fill, 'a', k_block);
        munmap(fill, k_block);
    }
};

// The blocks side by side from `at`, then the rest of the text and its NUL.
void lay_out(char* at, size_t blocks, size_t rest, size_t tail) {
    const BlockFile block;
    for (size_t i = 0; i < blocks; ++i) {
        map_or_throw(at + i * k_block, k_block, PROT_READ, MAP_SHARED | MAP_FIXED, block.file.fd);
    }
    char* end = at + blocks * k_block;
    map_or_throw(end, tail, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1);
    std::memset(end, 'a', rest);
    end[rest] = '\0';
    mprotect(end, tail, PROT_READ);
}

}  // namespace

HugeText::HugeText(uint64_t length) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t blocks = static_cast<size_t>(length / k_block);
    const size_t rest = static_cast<size_t>(length % k_block);
    const size_t tail = round_up(rest + 1, page);
    size_ = blocks * k_block + tail;
    // Reserved first, so that the blocks land side by side.
    base_ = map_or_throw(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
    try {
        lay_out(static_cast<char*>(base_), blocks, rest, tail);
    } catch (...) {
        munmap(base_, size_);
        throw;
    }
}

HugeText::~HugeText() { munmap(base_, size_); }

}  // namespace tz9test
