// Per-probe state: sequence tracking, capture counters, intervals and entry history.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp_datagram.h"
#include "rp_senders.h"
#include "rp_seq.h"
#include "rp_trust.h"

constexpr int PV_MAX_PROBES = 64;     // probes tracked at once; the least recently heard is recycled
constexpr int PV_HIST = 64;           // history slots per entry: a minute of one-second reports
constexpr int PV_MAX_ENTRIES = 128;   // entries with history per probe
constexpr double PV_HISTORY_SPAN = 60.0;  // seconds of history the sparkline covers

// One counted key of a probe with the bytes it had in its recent reports.
struct pv_entry {
    bool used;
    std::uint32_t type;
    std::uint32_t id[4];
    std::uint32_t last_report;           // report number in which it last appeared
    std::uint32_t hist[PV_HIST];         // bytes, slot = report number % PV_HIST
    std::uint32_t hist_report[PV_HIST];  // which report number each slot holds
};

struct pv_probe {
    bool used;
    rp_ip addr;               // sender address, IPv4 in its mapped form
    std::uint16_t port;       // sender UDP port
    double last_heard;        // monotonic seconds of the last datagram, good or bad

    rp_seq seq;               // sequence numbers, losses, capture deltas, interval
    std::uint32_t reports;    // in-order reports, also the number of the newest in the history
    rp_report last;           // the newest in-order report
    double gap;               // monotonic seconds between the last two receipts; 0 until known
    double last_rx;           // monotonic seconds of the last good report

    rp_bad_counts badc;       // refused datagrams, those from before its first good report included

    pv_entry entries[PV_MAX_ENTRIES];
};

extern pv_probe pv_probes[PV_MAX_PROBES];

void pv_state_reset();

// Senders of refused datagrams that have no probe record.
extern rp_badtab pv_bad_senders;

// The probe record of a sender, created (recycling the least recently heard
// one when all are taken) when absent. Only a sender of a good report should
// get one; what it sent before that is carried over from pv_bad_senders.
pv_probe *pv_probe_get(const rp_ip &addr, std::uint16_t port, double now);
// The probe record of a sender, or nullptr.
pv_probe *pv_probe_find(const rp_ip &addr, std::uint16_t port);

// Probes in use ordered by address and port; returns how many.
int pv_probe_list(pv_probe **out, int max);

// Takes a checked report received at monotonic time now; ev is what a signed
// report did to its epoch (a new one is a restart).
rp_seq_event pv_take_report(pv_probe *p, const rp_report &r, double now, rp_epoch_event ev = RP_EPOCH_FIRST);

// Counts a refused datagram of a sender: on its probe record when it has
// one, else in pv_bad_senders, which never displaces a probe. Returns true
// when a message is due now; msg then holds it (sender, what was wrong, how
// many so far), without a newline.
bool pv_take_bad(const rp_ip &addr, std::uint16_t port, const rp_check_result &c, double now, char *msg,
                 std::size_t msgsize);

// Bytes per report of the entry in the reports that span about the last
// minute, oldest first; reports in which it was absent give 0. Returns the
// number of samples written (at most max).
int pv_entry_history(const pv_probe &p, const rp_record &rec, std::uint32_t *vals, int max);

// How many of the newest reports cover about the last minute at the probe's interval.
int pv_history_len(const pv_probe &p);

// Bits per second of an entry at the probe's interval; negative while the interval is unknown.
double pv_rate(const pv_probe &p, std::uint32_t bytes);

// "a.b.c.d:port" of the sender.
void pv_probe_name(const pv_probe &p, char *buf, std::size_t bufsize);
