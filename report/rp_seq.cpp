// Per-probe sequence state: first, next, gap, restart, late and duplicate reports, with capture deltas.
#include "rp_seq.h"

namespace {

constexpr const char *EVENT_NAMES[RP_SEQ_NEVENTS] = {"first", "next", "gap", "restart", "late", "duplicate"};

bool ts_newer(const rp_report &r, const rp_seq &s)
{
    return r.ts_sec != s.last_ts_sec ? r.ts_sec > s.last_ts_sec : r.ts_usec > s.last_ts_usec;
}

double ts_diff(const rp_report &r, const rp_seq &s)
{
    return (static_cast<double>(r.ts_sec) - static_cast<double>(s.last_ts_sec)) +
           (static_cast<double>(r.ts_usec) - static_cast<double>(s.last_ts_usec)) / 1e6;
}

void keep_newest(rp_seq *s, const rp_report &r)
{
    s->last_seq = r.seq_no;
    s->last_ts_sec = r.ts_sec;
    s->last_ts_usec = r.ts_usec;
    s->last_recv = r.recv_pkts;
    s->last_drop = r.drop_pkts;
}

void restart(rp_seq *s, const rp_report &r)
{
    s->restarts++;
    s->base_seq = r.seq_no;
    s->seen_mask = 1;
    // A restarted probe may run at another interval: it is learnt afresh.
    s->interval = 0;
    // A restarted probe counts its capture from zero again.
    s->recv_delta = r.recv_pkts;
    s->drop_delta = r.drop_pkts;
    s->have_delta = true;
    keep_newest(s, r);
}

} // namespace

rp_seq_event rp_seq_take(rp_seq *s, const rp_report &r)
{
    s->taken++;
    s->skipped = 0;
    const std::uint32_t seq = r.seq_no;
    if (!s->have_last) {
        s->have_last = true;
        s->base_seq = seq;
        s->seen_mask = 1;
        keep_newest(s, r);
        return RP_SEQ_FIRST;
    }

    if (seq > s->last_seq) {
        const std::uint32_t k = seq - s->last_seq;
        const double dt = ts_diff(r, *s);
        // Older than the newest report: a straggler of an earlier life of the
        // probe, whose numbers ran higher, not the next one.
        if (dt < 0) {
            s->late++;
            return RP_SEQ_LATE;
        }
        if (dt > 0)
            s->interval = dt / k;
        s->lost += k - 1;
        s->skipped = k - 1;
        s->seen_mask = k >= RP_SEQ_WINDOW ? 1 : (s->seen_mask << k) | 1;
        // Unsigned differences stay right across a wrap of the capture's counters.
        s->recv_delta = r.recv_pkts - s->last_recv;
        s->drop_delta = r.drop_pkts - s->last_drop;
        s->have_delta = true;
        keep_newest(s, r);
        return k > 1 ? RP_SEQ_GAP : RP_SEQ_NEXT;
    }

    // A number at or below the newest: a copy, a straggler, or a probe that started over.
    const std::uint32_t d = s->last_seq - seq;
    if (d == 0 && r.ts_sec == s->last_ts_sec && r.ts_usec == s->last_ts_usec) {
        s->duplicates++;
        return RP_SEQ_DUPLICATE;
    }
    // Numbers below base_seq were never counted lost, so a straggler among
    // them changes no count.
    const bool in_window = d < RP_SEQ_WINDOW && seq >= s->base_seq;
    const bool seen = in_window && ((s->seen_mask >> d) & 1) != 0;
    // Stragglers carry an older time stamp than the newest report; a restarted
    // probe a newer one (or, replaying a file, starts again at 1).
    if ((seq == 1 && (seen || !in_window || ts_newer(r, *s))) || ts_newer(r, *s)) {
        restart(s, r);
        return RP_SEQ_RESTART;
    }
    if (seen) {
        s->duplicates++;
        return RP_SEQ_DUPLICATE;
    }
    s->late++;
    if (in_window) {
        s->seen_mask |= std::uint64_t{1} << d;
        if (s->lost > 0)
            s->lost--;
    }
    return RP_SEQ_LATE;
}

rp_seq_event rp_seq_take_restart(rp_seq *s, const rp_report &r)
{
    if (!s->have_last)
        return rp_seq_take(s, r);
    s->taken++;
    s->skipped = 0;
    restart(s, r);
    return RP_SEQ_RESTART;
}

const char *rp_seq_event_name(rp_seq_event e)
{
    return e >= RP_SEQ_FIRST && e < RP_SEQ_NEVENTS ? EVENT_NAMES[e] : "unknown";
}
