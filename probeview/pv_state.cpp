// Per-probe state: sequence tracking, capture counters, intervals and entry history.
#include "pv_state.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "pv_names.h"

pv_probe pv_probes[PV_MAX_PROBES];

namespace {

bool ts_newer(const pv_report &a, const pv_report &b)
{
    return a.ts_sec != b.ts_sec ? a.ts_sec > b.ts_sec : a.ts_usec > b.ts_usec;
}

double ts_diff(const pv_report &a, const pv_report &b)
{
    return (static_cast<double>(a.ts_sec) - static_cast<double>(b.ts_sec)) +
           (static_cast<double>(a.ts_usec) - static_cast<double>(b.ts_usec)) / 1e6;
}

void probe_clear(pv_probe *p)
{
    std::memset(p, 0, sizeof *p);
    p->bad_msg_at = -1;
}

pv_entry *entry_find(pv_probe *p, const pv_record &rec)
{
    for (pv_entry &e : p->entries)
        if (e.used && e.type == rec.type && std::memcmp(e.id, rec.id, sizeof e.id) == 0)
            return &e;
    return nullptr;
}

const pv_entry *entry_find(const pv_probe &p, const pv_record &rec)
{
    for (const pv_entry &e : p.entries)
        if (e.used && e.type == rec.type && std::memcmp(e.id, rec.id, sizeof e.id) == 0)
            return &e;
    return nullptr;
}

// A free slot, else the entry that has been absent longest.
pv_entry *entry_alloc(pv_probe *p, const pv_record &rec)
{
    pv_entry *victim = &p->entries[0];
    for (pv_entry &e : p->entries) {
        if (!e.used) {
            victim = &e;
            break;
        }
        if (e.last_report < victim->last_report)
            victim = &e;
    }
    std::memset(victim, 0, sizeof *victim);
    victim->used = true;
    victim->type = rec.type;
    std::memcpy(victim->id, rec.id, sizeof victim->id);
    return victim;
}

void history_step(pv_probe *p, const pv_report &r)
{
    const std::uint32_t rn = ++p->reports;
    const int slot = static_cast<int>(rn % PV_HIST);
    for (int i = 0; i < r.nproto + r.nhost; i++) {
        pv_entry *e = entry_find(p, r.rec[i]);
        if (e == nullptr)
            e = entry_alloc(p, r.rec[i]);
        // One key could appear twice in a hand-made report; the sum is what it carried.
        if (e->hist_report[slot] == rn)
            e->hist[slot] += r.rec[i].size;
        else
            e->hist[slot] = r.rec[i].size;
        e->hist_report[slot] = rn;
        e->last_report = rn;
    }
}

void restart(pv_probe *p, const pv_report &r)
{
    p->restarts++;
    p->last_seq = r.seq_no;
    p->base_seq = r.seq_no;
    p->seen_mask = 1;
    // A restarted probe counts its capture from zero again.
    p->recv_delta = r.recv_pkts;
    p->drop_delta = r.drop_pkts;
    p->have_delta = true;
    p->last = r;
}

} // namespace

void pv_state_reset()
{
    for (pv_probe &p : pv_probes)
        probe_clear(&p);
}

pv_probe *pv_probe_get(std::uint32_t addr, std::uint16_t port, double now)
{
    pv_probe *free_slot = nullptr;
    pv_probe *oldest = &pv_probes[0];
    for (pv_probe &p : pv_probes) {
        if (p.used && p.addr == addr && p.port == port)
            return &p;
        if (!p.used) {
            if (free_slot == nullptr)
                free_slot = &p;
        } else if (p.last_heard < oldest->last_heard) {
            oldest = &p;
        }
    }
    pv_probe *p = free_slot != nullptr ? free_slot : oldest;
    probe_clear(p);
    p->used = true;
    p->addr = addr;
    p->port = port;
    p->last_heard = now;
    return p;
}

int pv_probe_list(pv_probe **out, int max)
{
    int n = 0;
    for (pv_probe &p : pv_probes) {
        if (!p.used || n >= max)
            continue;
        int k = n++;
        while (k > 0 && (out[k - 1]->addr > p.addr || (out[k - 1]->addr == p.addr && out[k - 1]->port > p.port))) {
            out[k] = out[k - 1];
            k--;
        }
        out[k] = &p;
    }
    return n;
}

pv_seq_event pv_take_report(pv_probe *p, const pv_report &r, double now)
{
    p->last_heard = now;
    p->taken++;
    if (p->have_last)
        p->gap = now - p->last_rx;
    p->last_rx = now;

    const std::uint32_t seq = r.seq_no;
    if (!p->have_last) {
        p->have_last = true;
        p->last = r;
        p->last_seq = seq;
        p->base_seq = seq;
        p->seen_mask = 1;
        history_step(p, r);
        return PV_SEQ_FIRST;
    }

    if (seq > p->last_seq) {
        const std::uint32_t k = seq - p->last_seq;
        const double dt = ts_diff(r, p->last);
        if (dt > 0)
            p->interval = dt / k;
        p->lost += k - 1;
        p->seen_mask = k >= PV_SEQ_WINDOW ? 1 : (p->seen_mask << k) | 1;
        // Unsigned differences stay right across a wrap of the capture's counters.
        p->recv_delta = r.recv_pkts - p->last.recv_pkts;
        p->drop_delta = r.drop_pkts - p->last.drop_pkts;
        p->have_delta = true;
        p->last_seq = seq;
        p->last = r;
        history_step(p, r);
        return k > 1 ? PV_SEQ_GAP : PV_SEQ_NEXT;
    }

    // A number at or below the newest: a copy, a straggler, or a probe that started over.
    const std::uint32_t d = p->last_seq - seq;
    if (d == 0 && r.ts_sec == p->last.ts_sec && r.ts_usec == p->last.ts_usec) {
        p->duplicates++;
        return PV_SEQ_DUPLICATE;
    }
    // Numbers below base_seq were never counted lost, so a straggler among
    // them changes no count.
    const bool in_window = d < PV_SEQ_WINDOW && seq >= p->base_seq;
    const bool seen = in_window && ((p->seen_mask >> d) & 1) != 0;
    // Stragglers carry an older time stamp than the newest report; a restarted
    // probe a newer one (or, replaying a file, starts again at 1).
    if ((seq == 1 && (seen || !in_window || ts_newer(r, p->last))) || ts_newer(r, p->last)) {
        restart(p, r);
        history_step(p, r);
        return PV_SEQ_RESTART;
    }
    if (seen) {
        p->duplicates++;
        return PV_SEQ_DUPLICATE;
    }
    p->late++;
    if (in_window) {
        p->seen_mask |= std::uint64_t{1} << d;
        if (p->lost > 0)
            p->lost--;
    }
    return PV_SEQ_LATE;
}

bool pv_take_bad(pv_probe *p, const pv_check_result &c, double now, char *msg, std::size_t msgsize)
{
    p->last_heard = now;
    p->bad++;
    if (c.verdict >= PV_OK && c.verdict < PV_NVERDICTS)
        p->bad_by[c.verdict]++;
    p->bad_unreported++;
    pv_describe(c, p->bad_last, sizeof p->bad_last);
    if (p->bad_msg_at >= 0 && now - p->bad_msg_at < PV_BAD_QUIET)
        return false;
    char who[32];
    pv_probe_name(*p, who, sizeof who);
    const std::uint64_t held = p->bad_unreported - 1;
    if (held > 0)
        std::snprintf(msg, msgsize, "bad datagram from %s: %s (%llu bad so far, %llu not shown)", who, p->bad_last,
                      static_cast<unsigned long long>(p->bad), static_cast<unsigned long long>(held));
    else
        std::snprintf(msg, msgsize, "bad datagram from %s: %s (%llu bad so far)", who, p->bad_last,
                      static_cast<unsigned long long>(p->bad));
    p->bad_msg_at = now;
    p->bad_unreported = 0;
    return true;
}

int pv_history_len(const pv_probe &p)
{
    if (!(p.interval > 0))
        return static_cast<int>(PV_HISTORY_SPAN);
    const double n = std::ceil(PV_HISTORY_SPAN / p.interval - 1e-9);
    if (n < 1)
        return 1;
    return n > PV_HIST ? PV_HIST : static_cast<int>(n);
}

int pv_entry_history(const pv_probe &p, const pv_record &rec, std::uint32_t *vals, int max)
{
    int n = pv_history_len(p);
    if (n > max)
        n = max;
    if (static_cast<std::uint32_t>(n) > p.reports)
        n = static_cast<int>(p.reports);
    if (n <= 0)
        return 0;
    const pv_entry *e = entry_find(p, rec);
    for (int i = 0; i < n; i++) {
        const std::uint32_t rn = p.reports - static_cast<std::uint32_t>(n - 1 - i);
        const int slot = static_cast<int>(rn % PV_HIST);
        vals[i] = e != nullptr && e->hist_report[slot] == rn ? e->hist[slot] : 0;
    }
    return n;
}

double pv_rate(const pv_probe &p, std::uint32_t bytes)
{
    return p.interval > 0 ? static_cast<double>(bytes) * 8.0 / p.interval : -1.0;
}

void pv_probe_name(const pv_probe &p, char *buf, std::size_t bufsize)
{
    std::snprintf(buf, bufsize, "%u.%u.%u.%u:%u", p.addr >> 24, (p.addr >> 16) & 0xff, (p.addr >> 8) & 0xff,
                  p.addr & 0xff, p.port);
}
