// A lock over the whole machine (one network, in fact) for the test processes that
// hear the fixed hub discovery port: a test run without a network of its own shares
// that port with every other such run, whose hubs its library would hear, or which
// would find the port taken. The lock is a TCP port bound on loopback without
// listening: the system frees it when its holder ends, however it ends, nothing is
// left behind, and it is the same lock for Linux programs and for Windows ones under
// Wine. In a network namespace of its own a run always finds it free.
#pragma once

#include <cstdint>

namespace tz9test {

// Binds TCP 127.0.0.1:port for the rest of the process's life (not handed to its
// children). False when another process holds it.
bool try_hold_port_lock(uint16_t port);

}  // namespace tz9test
