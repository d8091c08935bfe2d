// Per-probe state: sequence tracking, capture counters, intervals and entry history.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pv_datagram.h"

constexpr int PV_MAX_PROBES = 64;     // senders tracked at once; the least recently heard is recycled
constexpr int PV_HIST = 64;           // history slots per entry: a minute of one-second reports
constexpr int PV_MAX_ENTRIES = 128;   // entries with history per probe
constexpr double PV_HISTORY_SPAN = 60.0;  // seconds of history the sparkline covers
constexpr double PV_BAD_QUIET = 5.0;  // seconds between two messages about one sender's bad datagrams
constexpr int PV_SEQ_WINDOW = 64;     // reports behind the newest still taken as late, not as a restart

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
    std::uint32_t addr;       // sender IPv4 address, host order
    std::uint16_t port;       // sender UDP port
    double last_heard;        // monotonic seconds of the last datagram, good or bad

    // Good reports.
    std::uint64_t taken;      // good reports taken, stragglers and copies included
    std::uint32_t reports;    // in-order reports, also the number of the newest in the history
    bool have_last;
    pv_report last;           // the newest in-order report
    std::uint32_t last_seq;   // highest sequence number since the last restart
    std::uint32_t base_seq;   // first number since the start or the last restart
    std::uint64_t seen_mask;  // bit i: last_seq - i arrived
    std::uint64_t lost;       // sequence numbers skipped and not arrived since
    std::uint64_t restarts;   // times the numbers fell back to the start
    std::uint64_t late;       // reports that arrived after a later one
    std::uint64_t duplicates; // sequence numbers that arrived twice
    std::uint32_t recv_delta; // growth of the capture's received count since the previous report
    std::uint32_t drop_delta; // the same for its dropped count
    bool have_delta;
    double interval;          // seconds per report from the time stamps; 0 until known
    double gap;               // monotonic seconds between the last two receipts; 0 until known
    double last_rx;           // monotonic seconds of the last good report

    // Bad datagrams.
    std::uint64_t bad;                    // all refused datagrams
    std::uint64_t bad_by[PV_NVERDICTS];   // by reason
    std::uint64_t bad_unreported;         // refused since the last message
    double bad_msg_at;                    // monotonic seconds of the last message, < 0 before the first
    char bad_last[192];                   // what was wrong with the newest

    pv_entry entries[PV_MAX_ENTRIES];
};

// What a good report did to the sequence.
enum pv_seq_event : int {
    PV_SEQ_FIRST,      // first report from this sender
    PV_SEQ_NEXT,       // the number after the last one
    PV_SEQ_GAP,        // some numbers were skipped (counted lost)
    PV_SEQ_RESTART,    // the numbers started again
    PV_SEQ_LATE,       // an older number that had been counted lost
    PV_SEQ_DUPLICATE,  // a number already seen
};

extern pv_probe pv_probes[PV_MAX_PROBES];

void pv_state_reset();

// The probe record of a sender, created (recycling the least recently heard
// one when all are taken) when absent.
pv_probe *pv_probe_get(std::uint32_t addr, std::uint16_t port, double now);

// Probes in use ordered by address and port; returns how many.
int pv_probe_list(pv_probe **out, int max);

// Takes a checked report received at monotonic time now.
pv_seq_event pv_take_report(pv_probe *p, const pv_report &r, double now);

// Counts a refused datagram. Returns true when a message is due now; msg then
// holds it (sender, what was wrong, how many so far), without a newline.
bool pv_take_bad(pv_probe *p, const pv_check_result &c, double now, char *msg, std::size_t msgsize);

// Bytes per report of the entry in the reports that span about the last
// minute, oldest first; reports in which it was absent give 0. Returns the
// number of samples written (at most max).
int pv_entry_history(const pv_probe &p, const pv_record &rec, std::uint32_t *vals, int max);

// How many of the newest reports cover about the last minute at the probe's interval.
int pv_history_len(const pv_probe &p);

// Bits per second of an entry at the probe's interval; negative while the interval is unknown.
double pv_rate(const pv_probe &p, std::uint32_t bytes);

// "a.b.c.d:port" of the sender.
void pv_probe_name(const pv_probe &p, char *buf, std::size_t bufsize);
