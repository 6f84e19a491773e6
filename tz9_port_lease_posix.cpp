// POSIX lease: a name in the abstract Unix-socket namespace. Binding takes it;
// closing the socket, or the end of the process, gives it back. A second bind
// of the same name fails in this process as in any other.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>

#include "tz9_port_lease_os.h"

namespace tz9_lease_os {
namespace {

const char kPrefix[] = "Tz9.Port.v1.";

uint64_t fnv1a(const std::string& text, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// The abstract address text; keys too long for sun_path are replaced by a
// 128-bit digest of the key, marked so it cannot equal a plain key.
std::string abstract_name(const std::string& key) {
    const size_t room = sizeof(sockaddr_un::sun_path) - 1 - (sizeof(kPrefix) - 1);
    if (key.size() <= room) return kPrefix + key;
    char digest[40];
    snprintf(digest, sizeof(digest), "#%016llx%016llx",
             static_cast<unsigned long long>(fnv1a(key, 0xcbf29ce484222325ull)),
             static_cast<unsigned long long>(fnv1a(key, 0x84222325cbf29ce4ull)));
    return kPrefix + std::string(digest);
}

}  // namespace

ClaimHandle claim_try(const std::string& key, bool& owned) {
    owned = false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::string name = abstract_name(key);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return nullptr;
    }
    owned = true;
    return reinterpret_cast<ClaimHandle>(static_cast<intptr_t>(fd) + 1);  // never null
}

void claim_close(ClaimHandle handle, bool) {
    if (handle != nullptr) ::close(static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1));
}

}  // namespace tz9_lease_os
