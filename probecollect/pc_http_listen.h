// The HTTP server's listening socket, and the open files its connections need.
#pragma once

#include <cstdint>
#include <string>

// A bound, listening, non-blocking TCP socket on host (an IPv4 address) and
// port; -1 with err ("cannot listen on HOST:PORT for HTTP: reason") when not.
int pc_http_listen(const std::string &host, std::uint16_t port, std::string *err);

// Raises the soft open-file limit to the hard one and returns how many
// connections fit in it, want at most, with room kept for the collector's
// other files. note says so when that is fewer than want.
unsigned pc_http_fd_room(unsigned want, std::string *note);
