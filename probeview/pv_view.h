// The full-screen view as rows of text, built without a terminal so it can be checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pv_state.h"

enum pv_row_kind : int {
    PV_ROW_PROBE,     // a probe's header line
    PV_ROW_HEAD,      // column headings of a table
    PV_ROW_ENTRY,     // one protocol or host entry, or one probe of the fleet list
    PV_ROW_NOTE,      // a remark: bad datagrams, no report yet
    PV_ROW_BLANK,
    PV_ROW_SELECTED,  // the fleet list's line under the cursor
    PV_ROW_SILENT,    // a fleet line of a probe that has stopped reporting
};

struct pv_row {
    pv_row_kind kind;
    char text[1024];  // ASCII, except the sparkline's block characters and ellipses in UTF-8 mode
};

struct pv_view_opts {
    int width;     // terminal columns
    bool utf8;     // the terminal takes UTF-8
    bool resolve;  // host names instead of addresses
};

// Rows for one probe: header (folded onto more lines when the width calls
// for it), protocol table, host table. Returns how many were written.
int pv_view_probe(const pv_probe &p, const pv_view_opts &o, pv_row *rows, int max);

// The name column of an entry: "443 https", "0x0806 arp", "192.0.2.1" or a
// host name, made safe for the terminal.
void pv_entry_label(const rp_record &rec, bool resolve, char *buf, std::size_t bufsize);

// Replaces anything but printable ASCII with '?': names from a name server or
// a services file must not be able to move the cursor or change the terminal.
void pv_sanitize(char *s);

// "bad 5", or "bad 5 (replay 3, bad_signature 2)" when keys refused some.
void pv_bad_text(const rp_bad_counts &c, char *buf, std::size_t bufsize);
