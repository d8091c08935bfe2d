// Conversion of the viewer's name or dotted address to a socket address.
#pragma once

#include <netinet/in.h>

// Fills addr for name (nullptr: the any-address) and the low 16 bits of port.
// Returns 0, or -1 when name is neither a dotted address nor a known host.
int name2sockaddrin(const char *name, int port, struct sockaddr_in *addr);
