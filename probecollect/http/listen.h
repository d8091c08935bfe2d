// The HTTP server's listening socket, and the open files its connections need.
#pragma once

#include <cstdint>
#include <string>

// "a.b.c.d:port" or "[v6]:port", for messages and URLs.
std::string pc_http_where(const std::string &host, std::uint16_t port);

// A bound, listening, non-blocking TCP socket on host (an IPv4 or IPv6
// address, no brackets) and port; -1 with err ("cannot listen on HOST:PORT
// for HTTP: reason") when not. On :: it takes IPv4 clients as well.
int pc_http_listen(const std::string &host, std::uint16_t port, std::string *err);

// Raises the soft open-file limit to the hard one and returns how many
// connections fit in it, want at most, with room kept for the collector's
// other files. note says so when that is fewer than want.
unsigned pc_http_fd_room(unsigned want, std::string *note);
