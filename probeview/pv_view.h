// The full-screen view as rows of text, built without a terminal so it can be checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pv_state.h"

enum pv_row_kind : int {
    PV_ROW_PROBE,  // a probe's header line
    PV_ROW_HEAD,   // column headings of a table
    PV_ROW_ENTRY,  // one protocol or host entry
    PV_ROW_NOTE,   // a remark: bad datagrams, no report yet
    PV_ROW_BLANK,
};

struct pv_row {
    pv_row_kind kind;
    char text[1024];  // ASCII, except the sparkline's block characters in UTF-8 mode
};

struct pv_view_opts {
    int width;     // terminal columns
    bool utf8;     // the terminal takes UTF-8
    bool resolve;  // host names instead of addresses
};

// Rows for one probe: header, protocol table, host table. Returns how many were written.
int pv_view_probe(const pv_probe &p, const pv_view_opts &o, pv_row *rows, int max);

// Replaces anything but printable ASCII with '?': names from a name server or
// a services file must not be able to move the cursor or change the terminal.
void pv_sanitize(char *s);
