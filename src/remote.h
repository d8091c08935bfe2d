// Conversion of the viewer's name or address to an IPv4 or IPv6 socket address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// Fills addr for name (nullptr: the any-address) and the low 16 bits of port.
// Returns 0, or -1 when name is neither a dotted address nor a known host.
int name2sockaddrin(const char *name, int port, struct sockaddr_in *addr);

// Fills addr and *len for name and the low 16 bits of port, in family
// AF_INET or AF_INET6, or AF_UNSPEC for either with IPv4 preferred when a
// name has both. Returns 0, or -1 when name has no address of the family.
int name2sockaddr(const char *name, int port, int family, struct sockaddr_storage *addr, socklen_t *len);
