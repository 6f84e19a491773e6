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

bool sock_plat_pton(const char* text, uint32_t* ip_net) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *ip_net = a.s_addr;
    return true;
}

std::string sock_plat_ntop(uint32_t ip_net) {
    in_addr a{};
    a.s_addr = ip_net;
    char text[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) return std::string();
    return text;
}
