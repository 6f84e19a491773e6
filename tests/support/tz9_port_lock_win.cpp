#include <winsock2.h>

#include "tz9_port_lock.h"

namespace tz9test {

bool try_hold_port_lock(uint16_t port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    // Exclusive, and not inherited by the children this process starts.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET) {
        // Where the system does not have it (Wine), a plain bind is exclusive already.
        BOOL exclusive = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;  // kept open
    }
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return false;
}

}  // namespace tz9test
