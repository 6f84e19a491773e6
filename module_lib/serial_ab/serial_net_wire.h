// What travels to and from the discovery listener: the datagrams on port 54366 and the
// hubs' device-list messages. Pure functions over bytes, so every variant can be checked
// without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "serial_ab/serial_net.h"

enum E_NetDatagram {
    e_net_dgram_other = 0,     // neither form, or refused: ignored
    e_net_dgram_hub = 1,       // a hub announcing itself
    e_net_dgram_register = 2,  // a data consumer asking for the data tap
};

// The address a datagram names, and for a hub its name ("hub_id" up to 20 characters,
// else the ip text).
struct NetDatagram {
    std::string ip;
    uint16_t port = 0;
    std::string hub_name;
};

// Reads exactly len bytes (a datagram may hold NULs; nothing past it is read). A
// datagram without "ip" or with a port of 0 counts as other.
E_NetDatagram net_datagram_parse(const uint8_t* data, size_t len, NetDatagram* out);

// The devices of one list message of the hub on link, in array order, invalid elements
// skipped. False (out untouched) when the text does not parse or has no "devices" array.
bool net_device_list_parse(const char* text, size_t len, MySocket::T_Socket link, std::vector<NetPort>* out);

// Cuts one hub link's byte stream into messages ended by CR LF NUL, without waiting for
// the rest of a message. A message that cannot fit in 4096 bytes with its terminator is
// dropped up to its terminator.
class HubListAssembler {
public:
    static const size_t k_max_message = 4096;  // terminator included

    // Appends bytes; complete messages (terminator removed) go to messages in arrival
    // order. Returns how many oversized messages were given up during this call.
    int push(const uint8_t* data, size_t len, std::vector<std::string>* messages);
    size_t pending() const { return buffer.size(); }

private:
    std::string buffer;
    bool skipping = false;  // inside an oversized message: discard up to its terminator
};
