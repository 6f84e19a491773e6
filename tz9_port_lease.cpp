#include "tz9_port_lease.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "kq_os/kq_plat_thread.h"
#include "tz9_port_lease_os.h"

namespace {

std::mutex seam_lock;
std::string name_suffix;  // test seam

uint64_t fnv1a(const std::string& text, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Two lower-case hex digits per byte, letters folded to lower case first,
// so COM3 and com3 name one lease.
std::string lease_key(const std::string& port) {
    static const char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(port.size() * 2);
    for (char c : port) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 0x20);
        key.push_back(digits[b >> 4]);
        key.push_back(digits[b & 0x0F]);
    }
    // A dot never occurs in the hex part, so a suffixed key equals no plain one.
    std::lock_guard<std::mutex> lock(seam_lock);
    if (!name_suffix.empty()) key += "." + name_suffix;
    return key;
}

}  // namespace

void tz9_port_lease_set_name_suffix(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(seam_lock);
    name_suffix = suffix;
}

std::string tz9_lease_os::key_digest(const std::string& key) {
    char digest[40];
    std::snprintf(digest, sizeof(digest), "#%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(key, 0xcbf29ce484222325ull)),
                  static_cast<unsigned long long>(fnv1a(key, 0x84222325cbf29ce4ull)));
    return digest;
}

struct Tz9PortLease::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    bool owned = false;
    bool done = false;
    // The library's own thread kind: a lease that an unload releases joins it even
    // while a Windows DLL is being freed, and nothing of it outlives the library.
    KqPlatThread worker;
    tz9_lease_os::ClaimHandle scoped_handle = nullptr;
    std::string unavailable;  // why no lease can be had at all; written before `ready`

    void hold(const std::string& key) {
        bool taken = false;
        std::string why;
        tz9_lease_os::ClaimHandle handle = tz9_lease_os::claim_try(key, taken, why);
        std::unique_lock<std::mutex> lock(mutex);
        owned = taken;
        unavailable = why;
        ready = true;
        cv.notify_all();
        if (taken) cv.wait(lock, [this] { return done; });
        tz9_lease_os::claim_close(handle, taken);
    }
};

Tz9PortLease::Tz9PortLease(const std::string& port) : Tz9PortLease(port, false) {}

Tz9PortLease::Tz9PortLease(const std::string& port, bool same_thread)
    : impl(std::make_unique<Impl>()) {
    if (port.empty() || port.size() > max_name_bytes) return;
    std::string key = lease_key(port);
    if (same_thread) {
        impl->scoped_handle = tz9_lease_os::claim_try(key, impl->owned, impl->unavailable);
        return;
    }
    Impl* state = impl.get();
    impl->worker.start([state, key] { state->hold(key); });
    std::unique_lock<std::mutex> lock(impl->mutex);
    impl->cv.wait(lock, [state] { return state->ready; });
}

Tz9PortLease::~Tz9PortLease() {
    if (impl->scoped_handle != nullptr) tz9_lease_os::claim_close(impl->scoped_handle, impl->owned);
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->done = true;
    }
    impl->cv.notify_all();
    impl->worker.join_at_unload();
}

bool Tz9PortLease::acquired() const { return impl->owned; }

std::string Tz9PortLease::refusal(const std::string& busy) const {
    if (impl->unavailable.empty()) return busy;
    return "scan service and port leases unavailable: " + impl->unavailable;
}
