// Conversion of the viewer's name or dotted address to an IPv4 socket address.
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
