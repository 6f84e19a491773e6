// Address records and their text forms, included by each socket backend after its
// platform headers, inside namespace MySocket::plat; sock_family_t is the platform's
// address family type.

sockaddr_in* sock_plat_addr_new() { return new sockaddr_in{}; }

sockaddr_in* sock_plat_addr_copy(const sockaddr_in* a) { return new sockaddr_in(*a); }

void sock_plat_addr_free(sockaddr_in* a) { delete a; }

void sock_plat_addr_fill(sockaddr_in* a, int family, uint32_t ip_net, uint16_t port_net) {
    std::memset(a, 0, sizeof *a);
    a->sin_family = static_cast<sock_family_t>(family);
    a->sin_port = port_net;
    a->sin_addr.s_addr = ip_net;
}

void sock_plat_addr_read(const sockaddr_in* a, uint32_t* ip_net, uint16_t* port_net) {
    *ip_net = a->sin_addr.s_addr;
    *port_net = a->sin_port;
}

int sock_plat_addr_family(const sockaddr_in* a) { return a->sin_family; }

// The text forms are converted here rather than by the system: on Windows its
// conversions may look up a module, which waits for the loader lock, and a library
// thread converting an address while the library is freed would then never finish.
// The rules are inet_pton's for AF_INET: four decimal parts of 0 to 255, without
// leading zeros, and nothing else.
bool sock_plat_pton(const char* text, uint32_t* ip_net) {
    uint8_t parts[4] = {0, 0, 0, 0};
    const char* c = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *c++ != '.') return false;
        if (*c < '0' || *c > '9') return false;
        unsigned value = 0;
        int digits = 0;
        for (; *c >= '0' && *c <= '9'; ++c, ++digits) {
            if (digits > 0 && value == 0) return false;
            value = value * 10 + static_cast<unsigned>(*c - '0');
            if (value > 255) return false;
        }
        parts[part] = static_cast<uint8_t>(value);
    }
    if (*c != '\0') return false;
    // parts[0] is the first byte in memory: the address stays in network byte order.
    std::memcpy(ip_net, parts, sizeof parts);
    return true;
}

std::string sock_plat_ntop(uint32_t ip_net) {
    uint8_t parts[4];
    std::memcpy(parts, &ip_net, sizeof parts);
    std::string text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) text += '.';
        text += std::to_string(parts[part]);
    }
    return text;
}
