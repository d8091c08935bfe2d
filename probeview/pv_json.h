// JSON lines output: one object per report, strings escaped for any input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp_datagram.h"
#include "pv_state.h"

// Appends into a caller's fixed buffer; once full, overflow is set and nothing
// more is written, so a cut-off object is never mistaken for a whole one.
struct pv_jbuf {
    char *p;
    std::size_t cap;
    std::size_t len;
    bool overflow;
};

void pv_j_init(pv_jbuf &j, char *buf, std::size_t cap);
void pv_j_raw(pv_jbuf &j, const char *s);
// A quoted string. Quote, backslash and control characters are escaped, and
// bytes that are not valid UTF-8 become U+FFFD, so the output stays valid JSON
// whatever a services database or a name server handed over.
void pv_j_str(pv_jbuf &j, const char *s);
void pv_j_uint(pv_jbuf &j, std::uint64_t v);
// A fixed-point number, or null when v is not finite.
void pv_j_num(pv_jbuf &j, double v, int decimals);

// Supplies the resolved name of a host record; false when none is known (yet).
using pv_host_namer = bool (*)(const rp_record &rec, char *buf, std::size_t bufsize);

// One report as a JSON object, without the newline. Returns false when the
// buffer was too small.
bool pv_json_report(pv_jbuf &j, const pv_probe &p, const rp_report &r, rp_seq_event ev, pv_host_namer namer);
