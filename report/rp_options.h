// Command-line options every reader of reports takes: -port, -multicast, -from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp_senders.h"

struct rp_listen_opts {
    std::uint16_t port;       // UDP port to receive on
    bool multicast;           // join a group instead of plain unicast
    char group[16];           // the group, dotted
    char ifaddr[16];          // local interface address for the join; empty for the system's choice
    rp_net from[RP_MAX_FROM]; // -from networks; none takes every sender
    int nfrom;
};

// The usage lines of these options, to be pasted into a program's usage text.
#define RP_LISTEN_USAGE                                                                 \
    "    [-port port]                      UDP port to receive reports on (default 7288)\n" \
    "    [-multicast [group [interface]]]  join a multicast group (default 224.8.8.0),\n"   \
    "                                      through the interface with that local address\n" \
    "    [-from cidr]...                   take datagrams only from these networks\n"      \
    "                                      (a.b.c.d/len or an address; repeatable)\n"

// The defaults: port 7288, the report group, no -from.
void rp_listen_defaults(rp_listen_opts *o);

// Takes argv[*i] when it is one of these options, moving *i past its values.
// Returns 1 when taken, 0 when it is some other option, -1 with err filled
// when its values are wrong.
int rp_listen_option(int argc, char *const *argv, int *i, rp_listen_opts *o, char *err, std::size_t errsize);

// Whole decimal numbers only, up to max: a typo must not silently become 0.
bool rp_parse_number(const char *s, std::uint64_t max, std::uint64_t *out);
