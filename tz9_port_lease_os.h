// The platform's named cross-process claim behind Tz9PortLease.
#pragma once

#include <string>

namespace tz9_lease_os {

// Opaque claim handle; null when no claim object could be made.
using ClaimHandle = void*;

// Makes the claim object for `key` (the lease's hex key) and tries it once
// without waiting. `owned` tells whether this caller now holds it;
// `unavailable` names the cause when no lease can be had at all for this user
// (on POSIX, the private directory is refused), and stays empty otherwise.
ClaimHandle claim_try(const std::string& key, bool& owned, std::string& unavailable);
// The name part that stands for `key` where the whole key does not fit: a
// 128-bit digest, marked so that it cannot equal a plain key.
std::string key_digest(const std::string& key);
// Releases the claim when owned (on the thread that took it) and frees the handle.
void claim_close(ClaimHandle handle, bool owned);

}  // namespace tz9_lease_os
