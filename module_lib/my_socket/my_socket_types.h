// The socket handle of the socket wrappers, shared with their platform backends.
#pragma once

#include <cstdint>

namespace MySocket {

// The platform socket handle; all bits set means no socket.
typedef uint64_t T_Socket;
constexpr T_Socket k_invalid_socket = ~static_cast<T_Socket>(0);
// The IPv4 address family number, the same on every supported platform.
constexpr int k_af_inet = 2;

}  // namespace MySocket
