// Per-probe state: sequence tracking, capture counters, intervals and entry history.
#include "pv_state.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "rp_names.h"

// Keeps what the viewer knows about each sender in fixed tables, without locking. A good report
// goes through pv_probe_get for its record and then pv_take_report, which tracks the sequence and
// files byte counts under the report's number. A refused datagram goes through pv_take_bad, which
// counts it on the probe's record or in pv_bad_senders. Pointers handed out point into pv_probes
// and may stand for another sender once a record is recycled.
pv_probe pv_probes[PV_MAX_PROBES];
rp_badtab pv_bad_senders;

namespace {

void probe_clear(pv_probe *p)
{
    std::memset(p, 0, sizeof *p);
    rp_bad_clear(&p->badc);
}

pv_entry *entry_find(pv_probe *p, const rp_record &rec)
{
    for (pv_entry &e : p->entries)
        if (e.used && e.type == rec.type && std::memcmp(e.id, rec.id, sizeof e.id) == 0)
            return &e;
    return nullptr;
}

const pv_entry *entry_find(const pv_probe &p, const rp_record &rec)
{
    for (const pv_entry &e : p.entries)
        if (e.used && e.type == rec.type && std::memcmp(e.id, rec.id, sizeof e.id) == 0)
            return &e;
    return nullptr;
}

// A free slot, else the entry that has been absent longest.
pv_entry *entry_alloc(pv_probe *p, const rp_record &rec)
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
    // Clearing sets each hist_report to 0, and reports are numbered from 1, so bytes of the former
    // key are not read as the new one's.
    std::memset(victim, 0, sizeof *victim);
    victim->used = true;
    victim->type = rec.type;
    std::memcpy(victim->id, rec.id, sizeof victim->id);
    return victim;
}

void history_step(pv_probe *p, const rp_report &r)
{
    // The number picks the slot, so reports 1 and 65 share slot 1. hist_report tells them apart:
    // report 65 replaces the old count instead of adding to it, and a key absent from a report
    // needs no write.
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

} // namespace

void pv_state_reset()
{
    for (pv_probe &p : pv_probes)
        probe_clear(&p);
    pv_bad_senders = rp_badtab{};
}

pv_probe *pv_probe_find(const rp_ip &addr, std::uint16_t port)
{
    for (pv_probe &p : pv_probes)
        if (p.used && p.addr == addr && p.port == port)
            return &p;
    return nullptr;
}

pv_probe *pv_probe_get(const rp_ip &addr, std::uint16_t port, double now)
{
    pv_probe *free_slot = nullptr;
    pv_probe *oldest = &pv_probes[0];
    for (pv_probe &p : pv_probes) {
        if (p.used && p.addr == addr && p.port == port)
            return &p;
        // The scan goes on past a free slot, since the sender's own record may lie further down.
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
    // Copied before rp_bad_forget drops the entry, so the sender's refusals are counted in one
    // place only.
    if (const rp_bad_sender *b = rp_bad_find(&pv_bad_senders, addr, port)) {
        p->badc = b->c;
        rp_bad_forget(&pv_bad_senders, addr, port);
    }
    return p;
}

int pv_probe_list(pv_probe **out, int max)
{
    int n = 0;
    for (pv_probe &p : pv_probes) {
        if (!p.used || n >= max)
            continue;
        // Insertion sort: with ports 1000 and 3000 of one address listed, port 2000 moves 3000 up
        // to index 2 and lands at index 1.
        int k = n++;
        while (k > 0 && (out[k - 1]->addr > p.addr || (out[k - 1]->addr == p.addr && out[k - 1]->port > p.port))) {
            out[k] = out[k - 1];
            k--;
        }
        out[k] = &p;
    }
    return n;
}

rp_seq_event pv_take_report(pv_probe *p, const rp_report &r, double now, rp_epoch_event epoch)
{
    p->last_heard = now;
    // Worked out before last_rx is overwritten: receipts at 10.0 and 11.5 give a gap of 1.5.
    if (p->seq.have_last)
        p->gap = now - p->last_rx;
    p->last_rx = now;
    const rp_seq_event ev = rp_seq_take_trusted(&p->seq, r, epoch);
    // Copies and stragglers leave the newest report and the history as they were.
    if (ev != RP_SEQ_LATE && ev != RP_SEQ_DUPLICATE) {
        p->last = r;
        history_step(p, r);
    }
    return ev;
}

bool pv_take_bad(const rp_ip &addr, std::uint16_t port, const rp_check_result &c, double now, char *msg,
                 std::size_t msgsize)
{
    rp_bad_counts *counts = nullptr;
    if (pv_probe *p = pv_probe_find(addr, port)) {
        p->last_heard = now;
        counts = &p->badc;
    } else {
        counts = &rp_bad_get(&pv_bad_senders, addr, port)->c;
    }
    char who[RP_SENDER_NAME_LEN];
    rp_sender_name(addr, port, who, sizeof who);
    return rp_bad_take(&pv_bad_senders, counts, c, who, now, msg, msgsize);
}

int pv_history_len(const pv_probe &p)
{
    if (!(p.seq.interval > 0))
        return static_cast<int>(PV_HISTORY_SPAN);
    // An interval of 7 gives 8.57, so 9 reports; 0.5 gives 120, cut to 64. The 1e-9 keeps a
    // rounding error just above a whole number from adding a report. The limit is tested before
    // the cast, as a tiny interval gives a value no int can hold.
    const double n = std::ceil(PV_HISTORY_SPAN / p.seq.interval - 1e-9);
    if (n < 1)
        return 1;
    return n > PV_HIST ? PV_HIST : static_cast<int>(n);
}

int pv_entry_history(const pv_probe &p, const rp_record &rec, std::uint32_t *vals, int max)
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
        // With 70 reports and n of 3 this runs over 68, 69 and 70, in slots 4, 5 and 6. A slot
        // holding another number is left from an older report and gives 0.
        const std::uint32_t rn = p.reports - static_cast<std::uint32_t>(n - 1 - i);
        const int slot = static_cast<int>(rn % PV_HIST);
        vals[i] = e != nullptr && e->hist_report[slot] == rn ? e->hist[slot] : 0;
    }
    return n;
}

double pv_rate(const pv_probe &p, std::uint32_t bytes)
{
    return p.seq.interval > 0 ? static_cast<double>(bytes) * 8.0 / p.seq.interval : -1.0;
}

void pv_probe_name(const pv_probe &p, char *buf, std::size_t bufsize)
{
    rp_sender_name(p.addr, p.port, buf, bufsize);
}
