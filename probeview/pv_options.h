// The viewer's command line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp_options.h"

// The receiving options (port, group, -from) come first, as every reader of reports takes them.
struct pv_options : rp_listen_opts {
    bool json;               // JSON lines even on a terminal
    bool resolve;            // show host names
    std::uint64_t count;     // leave after this many reports; 0 runs until stopped
    const char *names;       // the names file, or nullptr
    const char *keys;        // the keys file, or nullptr: every report taken, signed or not
    const char *from_names[RP_MAX_FROM];  // -from given a probe's name rather than a network
    int nfrom_names;
    bool help;
};

extern const char PV_USAGE[];

// Fills o from argv. Returns 0, or -1 with err saying what was wrong.
int pv_parse_options(int argc, char *const *argv, pv_options *o, char *err, std::size_t errsize);
