// Probe driver: start-up, the report loop and the report datagram.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>

#include "netname.h"
#include "node.h"

extern int sockfd;                 // sender UDP socket
extern struct sockaddr_storage view_addr; // the viewer, IPv4 or IPv6
extern socklen_t view_addrlen;            // the length of its family's address
extern std::uint8_t buffer[4096];  // the report is built here from its first byte
int send_report(int sock, std::uint32_t seq, struct timeval now);
int write_record(const t_node *np, std::uint8_t *out);
[[noreturn]] void probe_loop(int fd, int sock);
// Replays the open capture file through sock, one report per interval of
// capture time; returns the exit status (0 at the end, 1 after a read error).
int dump_loop(int sock);
[[noreturn]] void usage();
void probe_cleanup();
int probe_main(int argc, char **argv);
