// The platform's socket handle as the platform layer passes it around.
#pragma once

#include <cstdint>

#if defined(_WIN32)
typedef uintptr_t kq_socket_t;  // SOCKET
#else
typedef int kq_socket_t;
#endif
