// Per-probe sequence state: first, next, gap, restart, late and duplicate reports, with capture deltas.
#pragma once

#include <cstdint>

#include "rp_datagram.h"

constexpr int RP_SEQ_WINDOW = 64;  // reports behind the newest still taken as late, not as a restart

// What a good report did to the sequence.
enum rp_seq_event : int {
    RP_SEQ_FIRST,      // first report from this sender
    RP_SEQ_NEXT,       // the number after the last one
    RP_SEQ_GAP,        // some numbers were skipped (counted lost)
    RP_SEQ_RESTART,    // the numbers started again
    RP_SEQ_LATE,       // an older number that had been counted lost
    RP_SEQ_DUPLICATE,  // a number already seen
    RP_SEQ_NEVENTS
};

// Small enough to keep one per sender for a hundred thousand senders.
struct rp_seq {
    bool have_last;           // a report has been taken
    bool have_delta;          // recv_delta and drop_delta hold a growth
    std::uint32_t last_seq;   // highest sequence number since the last restart
    std::uint32_t base_seq;   // first number since the start or the last restart
    std::uint64_t seen_mask;  // bit i: last_seq - i arrived
    std::uint32_t last_ts_sec;   // time stamp of the newest in-order report
    std::uint32_t last_ts_usec;
    std::uint32_t last_recv;  // its capture counters
    std::uint32_t last_drop;
    std::uint64_t taken;      // good reports taken, stragglers and copies included
    std::uint64_t lost;       // sequence numbers skipped and not arrived since
    std::uint64_t restarts;   // times the numbers fell back to the start
    std::uint64_t late;       // reports that arrived after a later one
    std::uint64_t duplicates; // sequence numbers that arrived twice
    std::uint32_t recv_delta; // growth of the capture's received count since the previous report
    std::uint32_t drop_delta; // the same for its dropped count
    std::uint32_t skipped;    // numbers skipped by the newest report (its gap), 0 otherwise
    double interval;          // seconds per report from the time stamps; 0 until known, and again after a restart
};

// Takes a checked report. The deltas are those of this report where it has
// them: for a late report or a copy they are left as they were.
rp_seq_event rp_seq_take(rp_seq *s, const rp_report &r);

// Takes a report that is known to open a new run of the probe (a signed
// report of a new epoch): one restart, whatever its number says.
rp_seq_event rp_seq_take_restart(rp_seq *s, const rp_report &r);

// Short stable name of an event ("first", "next", "gap", ...).
const char *rp_seq_event_name(rp_seq_event e);
