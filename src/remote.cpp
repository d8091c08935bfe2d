// Conversion of the viewer's name or address to an IPv4 or IPv6 socket address.
#include "remote.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <cstring>

int name2sockaddrin(const char *name, int port, struct sockaddr_in *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;

    if (name == nullptr) {
        addr->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        // inet_addr answers all ones for text that is not a dotted address,
        // which makes 255.255.255.255 itself go through the name lookup.
        in_addr_t a = inet_addr(name);
        if (a == INADDR_NONE) {
            struct hostent *hp = gethostbyname(name);
            if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_length != 4 ||
                hp->h_addr_list[0] == nullptr)
                return -1;
            std::memcpy(&a, hp->h_addr_list[0], 4);
        }
        addr->sin_addr.s_addr = a;
    }
    addr->sin_port = htons(static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xffffu));
    return 0;
}

int name2sockaddr(const char *name, int port, int family, struct sockaddr_storage *addr, socklen_t *len)
{
    std::memset(addr, 0, sizeof *addr);
    // IPv6 text never goes to the IPv4 lookup, and the IPv4 path stays the
    // one it always was, so a name with both families keeps sending to IPv4.
    if (family != AF_INET6 && std::strchr(name, ':') == nullptr) {
        struct sockaddr_in in;
        if (name2sockaddrin(name, port, &in) == 0) {
            std::memcpy(addr, &in, sizeof in);
            *len = sizeof in;
            return 0;
        }
    }
    if (family == AF_INET)
        return -1;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return -1;
    struct sockaddr_in6 in6;
    std::memcpy(&in6, res->ai_addr, sizeof in6);
    freeaddrinfo(res);
    in6.sin6_port = htons(static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xffffu));
    std::memcpy(addr, &in6, sizeof in6);
    *len = sizeof in6;
    return 0;
}
