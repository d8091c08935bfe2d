// The viewer's command line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp_senders.h"

struct pv_options {
    std::uint16_t port;      // UDP port to receive on
    bool multicast;          // join a group instead of plain unicast
    char group[16];          // the group, dotted
    char ifaddr[16];         // local interface address for the join; empty for the system's choice
    bool json;               // JSON lines even on a terminal
    bool resolve;            // show host names
    std::uint64_t count;     // leave after this many reports; 0 runs until stopped
    bool help;
    rp_net from[RP_MAX_FROM]; // -from networks; none takes every sender
    int nfrom;
};

extern const char PV_USAGE[];

// Fills o from argv. Returns 0, or -1 with err saying what was wrong.
int pv_parse_options(int argc, char *const *argv, pv_options *o, char *err, std::size_t errsize);
