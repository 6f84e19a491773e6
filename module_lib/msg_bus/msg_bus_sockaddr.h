// The platform's IPv4 socket address record (`sockaddr_in`) and `socklen_t`, which the
// bus borrows as its address form. Only the record types are used: the bus calls no
// socket function, so nothing links the socket library.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif
