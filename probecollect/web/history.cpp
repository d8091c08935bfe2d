// What the web page reads from memory: each probe's newest report and health, and a bounded ring of its recent reports.
#include "web/history.h"

#include <algorithm>
#include <cstring>

#include "store/spread.h"
#include "rp_names.h"
#include "rp_senders.h"

namespace {

// Keeps incoming probe reports in memory and answers the page's questions from them. A report's
// keys are interned into one shared table, then the report is filed under its probe as newest
// state and as a ring slot of key indices and byte counts. Questions walk the probes and add up
// bytes by index. When the table fills, it is emptied together with the rings and key_gen_ goes
// up; a sum that sees the number change starts over, since an index may by then mean another key.
rp_peer probe_id(const rp_ip &addr, std::uint16_t port)
{
    return rp_peer{addr, port};
}

bool in_order(rp_seq_event ev)
{
    return ev == RP_SEQ_FIRST || ev == RP_SEQ_NEXT || ev == RP_SEQ_GAP || ev == RP_SEQ_RESTART;
}

} // namespace

// The low byte of the type goes in front of the raw id words. The length is passed on because the
// bytes may include zeros, which would otherwise end the string early.
std::string pc_key_id(const rp_record &rec)
{
    char b[17];
    b[0] = static_cast<char>(rec.type & 0xff);
    std::memcpy(b + 1, rec.id, sizeof rec.id);
    return std::string(b, sizeof b);
}

bool pc_history::key_words::operator==(const key_words &o) const
{
    return std::memcmp(w, o.w, sizeof w) == 0;
}

std::size_t pc_history::key_hash::operator()(const key_words &k) const
{
    // FNV-1a over the five words.
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint32_t v : k.w) {
        h ^= v;
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
}

pc_history::pc_history(std::size_t ring_reports, std::size_t budget) : ring_max_(ring_reports), budget_(budget) {}

// A known key needs only the shared lock. The host bit goes into the reference, not the table: a
// host key at index 5 gives 0x80000005. Indices stay below PC_HISTORY_KEYS, one million, so they
// cannot reach that bit.
bool pc_history::intern(const rp_record &rec, std::uint32_t *ref)
{
    const key_words k{{rec.type, rec.id[0], rec.id[1], rec.id[2], rec.id[3]}};
    const std::uint32_t host = rp_is_host(rec.type) ? HOST_BIT : 0;
    {
        std::shared_lock<std::shared_mutex> l(km_);
        const auto it = key_index_.find(k);
        if (it != key_index_.end()) {
            *ref = host | it->second;
            return true;
        }
    }
    std::unique_lock<std::shared_mutex> l(km_);
    // Another thread may have added the key between the two locks; pushing it again would give one
    // key two indices.
    const auto it = key_index_.find(k);
    if (it != key_index_.end()) {
        *ref = host | it->second;
        return true;
    }
    if (keys_.size() >= PC_HISTORY_KEYS)
        return false;
    const auto n = static_cast<std::uint32_t>(keys_.size());
    rp_record r{};
    r.type = rec.type;
    std::memcpy(r.id, rec.id, sizeof r.id);
    keys_.push_back(r);
    key_index_.emplace(k, n);
    nkeys_ = n + 1;
    *ref = host | n;
    return true;
}

// The rings named more distinct keys than the table holds (a scan of
// addresses, say): every ring starts afresh, which keeps memory bounded.
void pc_history::reset_all()
{
    // Held exclusively to the end, so intern cannot hand out indices of the new table while a ring
    // still holds old ones. The entries themselves stay, with their newest report and health.
    std::unique_lock<std::shared_mutex> k(km_);
    std::shared_lock<std::shared_mutex> l(m_);
    for (auto &[id, e] : probes_) {
        std::lock_guard<std::mutex> g(e->m);
        used_ -= e->ring.size();
        e->ring.clear();
        e->ring.shrink_to_fit();
        e->head = 0;
        e->live.ring = 0;
    }
    keys_.clear();
    key_index_.clear();
    nkeys_ = 0;
    // Raised before km_ is released, so whoever gets the lock next sees the emptied table and the
    // new number together.
    key_gen_++;
    resets_++;
}

// Taking km_ waits out a reset in progress; the number then tells whether the caller's indices
// still belong to this table. On false, out may be partly filled.
bool pc_history::keys_of(std::uint64_t gen, const std::vector<std::uint32_t> &idx, std::vector<rp_record> *out) const
{
    std::shared_lock<std::shared_mutex> l(km_);
    if (key_gen_.load() != gen)
        return false;
    out->clear();
    for (const std::uint32_t i : idx) {
        if (i >= keys_.size())
            return false;
        out->push_back(keys_[i]);
    }
    return true;
}

void pc_history::take(const rp_ip &addr, std::uint16_t port, const rp_report &r, rp_seq_event ev, const rp_seq &s,
                      std::uint64_t bad, double wall)
{
    const rp_peer id = probe_id(addr, port);
    entry *e = nullptr;
    {
        std::shared_lock<std::shared_mutex> l(m_);
        // The pointer stays good after the lock is dropped: entries are allocated one by one, so a
        // rehash does not move them, and nothing removes them from probes_.
        const auto it = probes_.find(id);
        if (it != probes_.end())
            e = it->second.get();
    }
    if (e == nullptr) {
        std::unique_lock<std::shared_mutex> l(m_);
        auto &p = probes_[id];
        if (!p) {
            p = std::make_unique<entry>();
            p->live.addr = addr;
            p->live.port = port;
            p->live.first_heard = wall;
        }
        e = p.get();
    }
    // The keys first, with no entry held (the lock order).
    const int n = r.nproto + r.nhost;
    std::uint32_t refs[RP_MAX_RECORDS];
    bool keep = ring_max_ > 0 && ev != RP_SEQ_DUPLICATE;
    for (int i = 0; keep && i < n; i++) {
        // A failure means the table is full. The references gathered so far point into the table
        // being emptied, so the loop must begin again at record 0, not go on from i.
        if (intern(r.rec[i], &refs[i]))
            continue;
        reset_all();
        i = -1;  // every key again, into the emptied table
    }
    std::lock_guard<std::mutex> g(e->m);
    if (in_order(ev))
        e->live.last = r;
    e->live.seq = s;
    e->live.heard = wall;
    e->live.bad = bad;
    if (!keep)
        return;
    slot *sl = nullptr;
    // The ring grows while both its own limit and the shared budget allow. After that, the slot at
    // head is overwritten and head moves on: in a ring of 3 it goes 0, 1, 2, 0. A probe without
    // slots when the budget is spent keeps only its live state.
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
    sl->ts = r.ts_sec;
    sl->span = static_cast<std::uint16_t>(pc_report_span(s));
    sl->n = static_cast<std::uint8_t>(n);
    for (int i = 0; i < n; i++) {
        sl->ref[i] = refs[i];
        sl->bytes[i] = r.rec[i].size;
    }
    e->live.ring = e->ring.size();
}

std::size_t pc_history::probes() const
{
    std::shared_lock<std::shared_mutex> l(m_);
    return probes_.size();
}

template <typename Fn> void pc_history::each(const pc_probe_sel &sel, Fn fn) const
{
    // Held shared for the whole walk, with one entry locked at a time while fn runs. So fn must
    // not take km_ or call back into each. If the selected probe is unknown, fn is not called.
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

bool pc_history::probe(const rp_ip &addr, std::uint16_t port, pc_live *out) const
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

std::uint32_t pc_history::oldest(const pc_probe_sel &sel) const
{
    std::uint32_t t = 0;
    each(sel, [&](const entry &e) {
        // Slots stand in order of arrival, which late reports make differ from order of time, so
        // all are searched instead of reading the one at head.
        for (const slot &s : e.ring)
            if (s.n > 0 && (t == 0 || s.ts < t))
                t = s.ts;
    });
    return t;
}

// Counts a report whole by its time stamp, without the spreading that series does. nprobes counts
// probes, not reports, while names stop at PC_TOP_PROBES: a key seen on 25 probes gives nprobes 25
// and ten names.
std::vector<pc_top_entry> pc_history::top(const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, bool hosts,
                                          std::size_t limit) const
{
    // Emptied meanwhile: ask again, the second time over rings just begun.
    for (int attempt = 0; attempt < 3; attempt++) {
        const std::uint64_t gen = key_gen_.load();
        const std::uint32_t want = hosts ? HOST_BIT : 0;
        // Bytes by key index; per probe, the keys it touched, for the probe counts.
        std::vector<std::uint64_t> sum(nkeys_.load(), 0);
        std::vector<std::uint32_t> nprobes(sum.size(), 0);
        std::vector<std::uint32_t> last_probe(sum.size(), 0);
        std::vector<std::vector<std::uint32_t>> seen_on(sum.size());
        std::vector<std::string> names;
        // Raised before use, so probes count from 1 and the 0 in a fresh last_probe matches none.
        std::uint32_t pno = 0;
        each(sel, [&](const entry &e) {
            pno++;
            bool named = false;
            for (const slot &s : e.ring) {
                if (s.ts < from || s.ts >= to)
                    continue;
                for (int i = 0; i < s.n; i++) {
                    if ((s.ref[i] & HOST_BIT) != want)
                        continue;
                    const std::uint32_t k = s.ref[i] & ~HOST_BIT;
                    // Keys may be added after nkeys_ was read, so an index can lie past the
                    // arrays.
                    if (k >= sum.size()) {
                        sum.resize(k + 1, 0);
                        nprobes.resize(k + 1, 0);
                        last_probe.resize(k + 1, 0);
                        seen_on.resize(k + 1);
                    }
                    sum[k] += s.bytes[i];
                    if (last_probe[k] == pno)
                        continue;
                    last_probe[k] = pno;
                    nprobes[k]++;
                    if (seen_on[k].size() < PC_TOP_PROBES) {
                        if (!named) {
                            names.push_back(rp_sender_text(e.live.addr, e.live.port));
                            named = true;
                        }
                        seen_on[k].push_back(static_cast<std::uint32_t>(names.size() - 1));
                    }
                }
            }
        });
        std::vector<std::uint32_t> order;
        for (std::uint32_t k = 0; k < sum.size(); k++)
            if (sum[k] > 0)
                order.push_back(k);
        std::vector<rp_record> recs;
        if (!keys_of(gen, order, &recs))
            continue;
        // order and recs run side by side, so positions into both are sorted. Equal sums fall back
        // to the key id, which keeps their order the same between requests.
        std::vector<std::size_t> pos(order.size());
        for (std::size_t i = 0; i < pos.size(); i++)
            pos[i] = i;
        const auto by_bytes = [&](std::size_t a, std::size_t b) {
            if (sum[order[a]] != sum[order[b]])
                return sum[order[a]] > sum[order[b]];
            return pc_key_id(recs[a]) < pc_key_id(recs[b]);
        };
        const std::size_t n = std::min(limit, pos.size());
        std::partial_sort(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(n), pos.end(), by_bytes);
        std::vector<pc_top_entry> out;
        for (std::size_t i = 0; i < n; i++) {
            const std::uint32_t k = order[pos[i]];
            pc_top_entry t{};
            t.rec = recs[pos[i]];
            t.bytes = sum[k];
            t.nprobes = nprobes[k];
            for (const std::uint32_t p : seen_on[k])
                t.probes.push_back(names[p]);
            std::sort(t.probes.begin(), t.probes.end());
            out.push_back(std::move(t));
        }
        return out;
    }
    return {};
}

pc_series pc_history::series(const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, std::uint32_t step,
                             const std::vector<rp_record> &keys) const
{
    pc_series out;
    out.step = step;
    // step must not be 0. The start is rounded down and the count up: from 125, to 250, step 60
    // gives out.from 120 and (130 + 59) / 60 = 3 points, at 120, 180 and 240.
    out.from = from / step * step;
    out.points = (static_cast<std::size_t>(to) - out.from + step - 1) / step;
    out.keys = keys;
    // Whole steps only, as the engine's answer has them.
    const std::uint64_t end = static_cast<std::uint64_t>(out.points) * step;
    for (int attempt = 0; attempt < 3; attempt++) {
        out.bytes.assign(keys.size(), std::vector<std::uint64_t>(out.points, 0));
        // Which asked-for key each index of the table is, if any.
        std::uint64_t gen = 0;
        std::unordered_map<std::uint32_t, std::size_t> want;
        {
            std::shared_lock<std::shared_mutex> l(km_);
            gen = key_gen_.load();
            for (std::size_t k = 0; k < keys.size(); k++) {
                const key_words w{{keys[k].type, keys[k].id[0], keys[k].id[1], keys[k].id[2], keys[k].id[3]}};
                const auto it = key_index_.find(w);
                if (it != key_index_.end())
                    want.emplace(it->second, k);
            }
        }
        if (want.empty())
            return out;
        // Maps a table index to its row in the answer, -1 for keys not asked for. nkeys_ is read
        // after the lock is gone and a reset may have lowered it, hence the bound check.
        std::vector<int> map(nkeys_.load(), -1);
        for (const auto &[i, k] : want)
            if (i < map.size())
                map[i] = static_cast<int>(k);
        each(sel, [&](const entry &e) {
            // With the end at 300, a report stamped 302 that covers 5 s begins at 298 and is kept;
            // one covering 2 s begins at 301 and is skipped. Signed 64-bit arithmetic keeps a span
            // longer than the time stamp from wrapping.
            for (const slot &s : e.ring) {
                // Past the end only while its first second is inside.
                if (s.ts < out.from || std::int64_t{s.ts} + 1 - s.span >= static_cast<std::int64_t>(out.from + end))
                    continue;
                for (int i = 0; i < s.n; i++) {
                    const std::uint32_t k = s.ref[i] & ~HOST_BIT;
                    if (k < map.size() && map[k] >= 0)
                        pc_spread(s.ts, s.span, s.bytes[i], out.from, step, out.points,
                                  out.bytes[static_cast<std::size_t>(map[k])].data());
                }
            }
        });
        // After a change of number the indices in map may name other keys, so the rows are cleared
        // and summed again.
        if (key_gen_.load() == gen)
            return out;
    }
    out.bytes.assign(keys.size(), std::vector<std::uint64_t>(out.points, 0));
    return out;
}
