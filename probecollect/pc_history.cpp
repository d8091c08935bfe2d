// What the web page reads from memory: each probe's newest report and health, and a bounded ring of its recent reports.
#include "pc_history.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "rp_names.h"
#include "rp_senders.h"

namespace {

// Keeps one entry per probe, found by address and port packed into one number, and answers queries
// by scanning those entries. take is the writer: it finds or creates the entry under the map's
// lock, then changes it under the entry's own mutex. Readers go through each, which holds the
// map's lock shared and takes one entry's mutex at a time. Ring slots refer to keys by index into
// their entry's key table, so table and slots have to change together. used_ counts the slots of
// all probes against one shared budget.
std::uint64_t probe_id(std::uint32_t addr, std::uint16_t port)
{
    return std::uint64_t{addr} << 16 | port;
}

std::string probe_text(std::uint32_t addr, std::uint16_t port)
{
    char who[32];
    rp_sender_name(addr, port, who, sizeof who);
    return who;
}

// Events outside this list, such as duplicates, must not replace a probe's newest report.
bool in_order(rp_seq_event ev)
{
    return ev == RP_SEQ_FIRST || ev == RP_SEQ_NEXT || ev == RP_SEQ_GAP || ev == RP_SEQ_RESTART;
}

} // namespace

// One byte of type, then the id. The string is built with an explicit length because an id may
// contain zero bytes. The size is left out, so records of one key with different byte counts get
// the same result.
std::string pc_key_id(const rp_record &rec)
{
    char b[17];
    b[0] = static_cast<char>(rec.type & 0xff);
    std::memcpy(b + 1, rec.id, sizeof rec.id);
    return std::string(b, sizeof b);
}

pc_history::pc_history(std::size_t ring_reports, std::size_t budget) : ring_max_(ring_reports), budget_(budget) {}

// Gives the key's index in this probe's table, adding it at the end if it is new. The size is
// cleared because the table holds identities; byte counts live in the slots. The caller holds the
// entry's mutex and sees to the room in the table.
std::uint16_t pc_history::intern(entry &e, const rp_record &rec)
{
    rp_record k = rec;
    k.size = 0;
    const std::string id = pc_key_id(k);
    const auto it = e.key_index.find(id);
    if (it != e.key_index.end())
        return it->second;
    const auto n = static_cast<std::uint16_t>(e.keys.size());
    e.keys.push_back(k);
    e.key_index.emplace(id, n);
    return n;
}

// Rebuilds the key table from the keys the ring still refers to.
void pc_history::compact(entry &e)
{
    // The old table is set aside because the slots still index into it while the new one is built.
    // Keys that no slot uses are lost on the way: if A, B, C were 0, 1, 2 and the slots name C and
    // then A, C becomes 0 and A becomes 1.
    std::vector<rp_record> old;
    old.swap(e.keys);
    e.key_index.clear();
    for (slot &s : e.ring)
        for (int i = 0; i < s.n; i++)
            s.key[i] = intern(e, old[s.key[i]]);
    // Reached when the rebuild freed too little. The slots are handed back to the budget before
    // the ring is emptied, or used_ would count them for good.
    if (e.keys.size() >= PC_PROBE_KEYS) {
        // Every slot names keys of its own (a scan of addresses): start afresh.
        used_ -= e.ring.size();
        e.ring.clear();
        e.head = 0;
        e.keys.clear();
        e.key_index.clear();
    }
}

void pc_history::take(std::uint32_t addr, std::uint16_t port, const rp_report &r, rp_seq_event ev, const rp_seq &s,
                      std::uint64_t bad, double wall)
{
    const std::uint64_t id = probe_id(addr, port);
    entry *e = nullptr;
    {
        // A known probe needs just the shared lock, so reports from different probes do not wait
        // for each other here. The pointer is used after the lock is gone: entries sit behind
        // unique_ptr, so growth of the map does not move them, and nothing in these functions
        // erases one.
        std::shared_lock<std::shared_mutex> l(m_);
        const auto it = probes_.find(id);
        if (it != probes_.end())
            e = it->second.get();
    }
    if (e == nullptr) {
        std::unique_lock<std::shared_mutex> l(m_);
        // Another thread may have added the same probe between the two locks, so the entry is made
        // only if the place is still empty.
        auto &p = probes_[id];
        if (!p) {
            p = std::make_unique<entry>();
            p->live.addr = addr;
            p->live.port = port;
            p->live.first_heard = wall;
        }
        e = p.get();
    }
    std::lock_guard<std::mutex> g(e->m);
    // Sequence state, time heard and bad count follow every report, but an out-of-order one must
    // not bring back older figures as the newest.
    if (in_order(ev))
        e->live.last = r;
    e->live.seq = s;
    e->live.heard = wall;
    e->live.bad = bad;
    // A duplicate stored in the ring would have its bytes summed twice. Late reports are stored,
    // so slots are not sorted by time and readers look at the whole ring.
    if (ring_max_ == 0 || ev == RP_SEQ_DUPLICATE)
        return;
    slot *sl = nullptr;
    // The ring grows while both its own limit and the shared budget allow. After that head names
    // the slot to overwrite, going 0, 1, 2, 0 in a ring of three. A probe that has no slot when
    // the budget is spent keeps its live figures alone.
    if (e->ring.size() < ring_max_ && used_.load() < budget_) {
        used_++;
        e->ring.push_back(slot{});
        sl = &e->ring.back();
    } else if (!e->ring.empty()) {
        sl = &e->ring[e->head];
        e->head = (e->head + 1) % e->ring.size();
    } else {
        return;
    }
    // A reused slot still holds its old keys; a count of 0 makes compact skip them, so they do not
    // keep table places alive. The real count is set once the new keys are in.
    sl->n = 0;
    sl->ts = r.ts_sec;
    const int n = r.nproto + r.nhost;
    // Counts as if all n keys were new, which may rebuild the table earlier than strictly needed
    // but saves looking them up twice.
    if (e->keys.size() + static_cast<std::size_t>(n) > PC_PROBE_KEYS) {
        compact(*e);
        // compact may have emptied the ring, and sl then points at a slot that is gone. This
        // report is left out of the ring, and a later one starts it again.
        if (e->ring.empty())
            return;
    }
    for (int i = 0; i < n; i++) {
        sl->key[i] = intern(*e, r.rec[i]);
        sl->bytes[i] = r.rec[i].size;
    }
    sl->n = static_cast<std::uint8_t>(n);
    e->live.ring = e->ring.size();
}

std::size_t pc_history::probes() const
{
    std::shared_lock<std::shared_mutex> l(m_);
    return probes_.size();
}

// fn runs with both locks held, so it must be short and must not call a member that locks m_
// again. fleet calls probes() before each for that reason.
template <typename Fn> void pc_history::each(const pc_probe_sel &sel, Fn fn) const
{
    std::shared_lock<std::shared_mutex> l(m_);
    if (!sel.all) {
        const auto it = probes_.find(probe_id(sel.addr, sel.port));
        if (it != probes_.end()) {
            std::lock_guard<std::mutex> g(it->second->m);
            fn(*it->second);
        }
        return;
    }
    for (const auto &[id, e] : probes_) {
        std::lock_guard<std::mutex> g(e->m);
        fn(*e);
    }
}

std::vector<pc_live> pc_history::fleet() const
{
    std::vector<pc_live> out;
    out.reserve(probes());
    each(pc_probe_sel{}, [&](const entry &e) { out.push_back(e.live); });
    return out;
}

bool pc_history::probe(std::uint32_t addr, std::uint16_t port, pc_live *out) const
{
    bool found = false;
    each(pc_probe_sel{false, addr, port}, [&](const entry &e) {
        *out = e.live;
        found = true;
    });
    return found;
}

std::uint32_t pc_history::latest(const pc_probe_sel &sel) const
{
    std::uint32_t t = 0;
    each(sel, [&](const entry &e) { t = std::max(t, e.live.last.ts_sec); });
    return t;
}

// Looks at the whole ring, since late reports and overwriting leave the times unsorted. 0 means
// that no slot holds a record.
std::uint32_t pc_history::oldest(const pc_probe_sel &sel) const
{
    std::uint32_t t = 0;
    each(sel, [&](const entry &e) {
        for (const slot &s : e.ring)
            if (s.n > 0 && (t == 0 || s.ts < t))
                t = s.ts;
    });
    return t;
}

std::vector<pc_top_entry> pc_history::top(const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, bool hosts,
                                          std::size_t limit) const
{
    std::map<std::string, pc_top_entry> sum;
    each(sel, [&](const entry &e) {
        // Sums by table index first, so the identity string is built once per key and not once per
        // record. Indexes differ from probe to probe, so the merge across probes goes by identity:
        // 100 bytes from one probe and 50 from another give 150 bytes and nprobes 2.
        std::vector<std::uint64_t> by_key(e.keys.size(), 0);
        for (const slot &s : e.ring) {
            if (s.ts < from || s.ts >= to)
                continue;
            for (int i = 0; i < s.n; i++)
                if (rp_is_host(e.keys[s.key[i]].type) == hosts)
                    by_key[s.key[i]] += s.bytes[i];
        }
        const std::string who = probe_text(e.live.addr, e.live.port);
        for (std::size_t k = 0; k < by_key.size(); k++) {
            // Keys of the other kind, or without bytes in the window, must not raise nprobes.
            if (by_key[k] == 0)
                continue;
            pc_top_entry &t = sum[pc_key_id(e.keys[k])];
            t.rec = e.keys[k];
            t.bytes += by_key[k];
            t.nprobes++;
            if (t.probes.size() < PC_TOP_PROBES)
                t.probes.push_back(who);
        }
    });
    std::vector<pc_top_entry> out;
    out.reserve(sum.size());
    for (auto &[id, t] : sum)
        out.push_back(std::move(t));
    std::sort(out.begin(), out.end(), [](const pc_top_entry &a, const pc_top_entry &b) {
        // Equal byte counts are ordered by identity, so the cut at limit picks the same entries
        // from the same data.
        if (a.bytes != b.bytes)
            return a.bytes > b.bytes;
        return pc_key_id(a.rec) < pc_key_id(b.rec);
    });
    if (out.size() > limit)
        out.resize(limit);
    for (pc_top_entry &t : out)
        std::sort(t.probes.begin(), t.probes.end());
    return out;
}

pc_series pc_history::series(const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, std::uint32_t step,
                             const std::vector<rp_record> &keys) const
{
    pc_series out;
    out.step = step;
    // step must not be 0, and to must not lie before the rounded start. From 125 to 310 with step
    // 60, the start becomes 120 and points is (190 + 59) / 60 = 4, so the series covers 120 up to
    // 359, a little past to.
    out.from = from / step * step;
    out.points = (static_cast<std::size_t>(to) - out.from + step - 1) / step;
    out.keys = keys;
    out.bytes.assign(keys.size(), std::vector<std::uint64_t>(out.points, 0));
    // Whole steps only, as the engine's answer has them.
    const std::uint64_t end = static_cast<std::uint64_t>(out.points) * step;
    std::unordered_map<std::string, std::size_t> want;
    for (std::size_t k = 0; k < keys.size(); k++) {
        rp_record r = keys[k];
        r.size = 0;
        // emplace keeps the first position of a key that is asked for twice; the later row stays
        // at zeros.
        want.emplace(pc_key_id(r), k);
    }
    each(sel, [&](const entry &e) {
        // Which asked-for key each entry of this probe's key table is, if any.
        std::vector<int> map(e.keys.size(), -1);
        for (std::size_t i = 0; i < e.keys.size(); i++) {
            const auto it = want.find(pc_key_id(e.keys[i]));
            if (it != want.end())
                map[i] = static_cast<int>(it->second);
        }
        for (const slot &s : e.ring) {
            // The first test guards the subtraction, which is unsigned and would wrap for a time
            // before the start. With a start of 120 and step 60, a report at 185 falls in point 1.
            if (s.ts < out.from || s.ts - out.from >= end)
                continue;
            const std::size_t p = (s.ts - out.from) / step;
            for (int i = 0; i < s.n; i++)
                if (map[s.key[i]] >= 0)
                    out.bytes[static_cast<std::size_t>(map[s.key[i]])][p] += s.bytes[i];
        }
    });
    return out;
}
