// A literal reference of alert evaluation for tests: every rule looked at for every report, no index, no shortcut.
#include "alert_ref.h"

#include <algorithm>

namespace {

// Keeps the top bits of one 32-bit word, clamping first because a shift by 32 or more, or by a
// negative count, is undefined. A caller can therefore pass what is left of a longer prefix: for a
// prefix of 40 the four words get 40, 8, -24 and -56, giving all ones, 0xff000000, 0 and 0.
std::uint32_t mask(int bits)
{
    return bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : 0xffffffffu << (32 - bits);
}

// Whether the record is one the rule watches.
bool watches(const pc_rule &r, const rp_record &rec)
{
    if (rec.type != r.key.type)
        return false;
    switch (r.watch) {
    case PC_WATCH_KEY:
        return std::equal(rec.id, rec.id + 4, r.key.id);
    case PC_WATCH_TYPE:
        return true;
    case PC_WATCH_PREFIX:
        // Only the record's id is masked, so the rule's key must already have zeros beyond its
        // prefix; otherwise no record could match it.
        for (int w = 0; w < 4; w++)
            if ((rec.id[w] & mask(r.prefix_len - 32 * w)) != r.key.id[w])
                return false;
        return true;
    default:
        return false;
    }
}

// Seconds a probe may stay quiet before it counts as silent. The floor keeps very short intervals,
// or one of 0, from making every small delay a silence.
double allowance(double interval)
{
    return std::max(PC_ALERT_SILENT_INTERVALS * interval, PC_ALERT_SILENT_MIN);
}

} // namespace

// Erases the probe's states; only firing ones are reported as ended, since an unfinished run was
// never announced. With keys_only, states of type 0 stay: those belong to the rules that watch the
// whole probe, silence included. The result of rule() is used unchecked, which holds as long as
// every state names a rule in rules_; reload keeps it so.
void alert_ref::drop(std::uint64_t probe, bool keys_only, double ts, const char *why, std::vector<pc_alert> *out)
{
    for (auto it = states_.begin(); it != states_.end();) {
        if (std::get<1>(it->first) != probe || (keys_only && std::get<2>(it->first) == 0)) {
            ++it;
            continue;
        }
        if (it->second.firing) {
            pc_alert a = alert_of(*rule(std::get<0>(it->first)), it->first, it->second);
            a.firing = false;
            a.value = it->second.last;
            a.ended = ts;
            a.why = why;
            out->push_back(a);
        }
        it = states_.erase(it);
    }
}

// The states and the report count must go together: each state's seen is a value of that count,
// and a count started anew would make judged - seen wrap around.
void alert_ref::forget(std::uint64_t probe, double ts, std::vector<pc_alert> *out)
{
    drop(probe, false, ts, "gone", out);
    heard_.erase(probe);
    last_ts_.erase(probe);
    interval_.erase(probe);
    rate_iv_.erase(probe);
    reports_.erase(probe);
}

// Returns a pointer into rules_, valid only until reload replaces the rules.
const pc_rule *alert_ref::rule(const std::string &name) const
{
    for (const pc_rule &r : rules_)
        if (r.name == name)
            return &r;
    return nullptr;
}

// Unpacks the key (rule name, probe, type, id) into an alert. The value is the one that made the
// alert fire; callers that end an alert overwrite value, ended and firing themselves.
pc_alert alert_ref::alert_of(const pc_rule &r, const key &k, const state &st) const
{
    pc_alert a;
    a.rule = r.name;
    a.watch = r.watch;
    a.addr = rp_ip_v4(static_cast<std::uint32_t>(std::get<1>(k) >> 16));
    a.port = static_cast<std::uint16_t>(std::get<1>(k) & 0xffff);
    a.has_key = std::get<2>(k) != 0;
    a.key.type = std::get<2>(k);
    for (int i = 0; i < 4; i++)
        a.key.id[i] = std::get<3>(k)[static_cast<std::size_t>(i)];
    a.threshold = r.threshold;
    a.clear = r.clear;
    a.for_n = r.for_n;
    a.clear_n = r.clear_n;
    a.value = st.value;
    a.peak = st.peak;
    a.last = st.last;
    a.started = st.started;
    a.severity = r.severity;
    a.labels = r.labels;
    a.firing = st.firing;
    return a;
}

// Moves one key through pending, firing and resolved. With threshold 100, clear 80, for_n 2 and
// clear_n 2, the values 120, 130 fire at 130, then 90 restarts the clearing count, and 70, 60
// resolve at 60. A value equal to threshold does not count as over, while one equal to clear
// counts as clearing. The state may be erased here, so callers must look it up again afterwards.
void alert_ref::apply(const pc_rule &r, const key &k, double v, double ts, std::vector<pc_alert> *out)
{
    auto it = states_.find(k);
    if (it == states_.end()) {
        if (v <= r.threshold)
            return;
        it = states_.emplace(k, state{}).first;
    }
    state &st = it->second;
    st.last = v;
    st.peak = std::max(st.peak, v);
    if (!st.firing) {
        if (v <= r.threshold) {
            // One value back under the threshold discards the run, so only an unbroken series
            // reaches for_n.
            states_.erase(it);
            return;
        }
        if (++st.run >= r.for_n) {
            st.firing = true;
            // The same counter now counts towards clear_n, so it has to start from zero.
            st.run = 0;
            st.value = v;
            st.started = ts;
            out->push_back(alert_of(r, k, st));
        }
        return;
    }
    if (v > r.clear) {
        st.run = 0;
        return;
    }
    if (++st.run >= r.clear_n) {
        pc_alert a = alert_of(r, k, st);
        a.firing = false;
        a.value = v;
        a.ended = ts;
        out->push_back(a);
        states_.erase(it);
    }
}

// Judges one report: silences end first, then the clocks and intervals are updated, then each rule
// is applied to the values carried and to the held keys that are missing. Silence is timed by
// wall, everything else by the report's own stamp.
std::vector<pc_alert> alert_ref::take(std::uint32_t addr, std::uint16_t port, const rp_report &r, rp_seq_event ev,
                                      const rp_seq &s, double wall)
{
    std::vector<pc_alert> out;
    if (rules_.empty())
        return out;
    // Widened before the shift so that the address keeps its top bits; shifting right by 16 gives
    // it back.
    const std::uint64_t probe = std::uint64_t{addr} << 16 | port;
    // The first report of a life replaces the other senders of its address
    // that have been silent past their allowance.
    if (ev == RP_SEQ_FIRST && r.seq_no == 1) {
        // Collected first, as forget erases from heard_, which is being walked.
        std::vector<std::uint64_t> replaced;
        for (const auto &[q, heard] : heard_)
            if (q >> 16 == addr && q != probe && wall - heard > allowance(interval_[q]))
                replaced.push_back(q);
        for (const std::uint64_t q : replaced)
            forget(q, wall, &out);
    }
    // Any report ends every silence of the probe.
    for (auto it = states_.begin(); it != states_.end();) {
        const pc_rule *ru = rule(std::get<0>(it->first));
        if (std::get<1>(it->first) == probe && ru->watch == PC_WATCH_SILENT) {
            // No check for firing is needed: states of silent rules are created only by tick,
            // already firing.
            pc_alert a = alert_of(*ru, it->first, it->second);
            a.firing = false;
            // Needs the previous time of hearing, so this loop must run before heard_ is
            // overwritten below.
            a.value = wall - heard_[probe];
            a.last = a.value;
            a.peak = std::max(a.peak, a.value);
            a.ended = wall;
            out.push_back(a);
            it = states_.erase(it);
        } else {
            ++it;
        }
    }
    heard_[probe] = wall;
    interval_[probe] = s.interval;
    const double ts = r.ts_sec + r.ts_usec / 1e6;
    const bool rates = (ev == RP_SEQ_NEXT || ev == RP_SEQ_GAP) && s.interval > 0;
    // Packets over the time between the stamps of the in-order reports.
    const double prev = last_ts_[probe];
    // Without two usable stamps the span is estimated: an interval of 0.5 s with 2 reports skipped
    // gives 1.5 s.
    const double span = rates && prev > 0 && ts > prev ? ts - prev : s.interval * (s.skipped + 1);
    if (ev == RP_SEQ_FIRST || ev == RP_SEQ_NEXT || ev == RP_SEQ_GAP || ev == RP_SEQ_RESTART)
        last_ts_[probe] = ts;
    // A next report further than 1.5 intervals on is after failed sends: one interval's traffic.
    double iv = s.interval;
    // With known at 1 s, a next report 4 s on is still divided by 1 s, so 1000 bytes read as 8000
    // bit/s and not 2000; known then stays at 1 s.
    double &known = rate_iv_[probe];
    if (ev == RP_SEQ_RESTART || ev == RP_SEQ_FIRST)
        known = 0;
    else if (rates && ev == RP_SEQ_NEXT && known > 0 && iv > PC_ALERT_INTERVAL_SLACK * known)
        iv = known;
    else if (rates)
        known = iv;
    if (!rates && ev != RP_SEQ_RESTART)
        return out;
    // Counts only reports that get this far, so the quiet periods below are measured in judged
    // reports, not in time.
    const std::uint64_t judged = ++reports_[probe];
    const int n = r.nproto + r.nhost;
    for (const pc_rule &ru : rules_) {
        if (!pc_rule_applies(ru, rp_ip_v4(addr), port) || ru.watch == PC_WATCH_SILENT)
            continue;
        // The first report of a new life has no interval: its restart alone is judged.
        if (!rates && ru.watch != PC_WATCH_RESTART)
            continue;
        if (!pc_watch_has_key(ru.watch)) {
            double v = 0;
            if (ru.watch == PC_WATCH_PACKETS) {
                v = s.recv_delta / span;
            } else if (ru.watch == PC_WATCH_DROPS) {
                // Converted before adding, so the sum cannot wrap as an integer. 300 received and
                // 100 dropped give 25 percent; no packets at all give 0.
                const double all = double(s.recv_delta) + double(s.drop_delta);
                v = all > 0 ? 100.0 * s.drop_delta / all : 0;
            } else {
                // The 0 from each ordinary report is what lets a restart alert clear again.
                v = ev == RP_SEQ_RESTART ? 1 : 0;
            }
            apply(ru, key{ru.name, probe, 0, {0, 0, 0, 0}}, v, ts, &out);
            continue;
        }
        std::vector<key> present;
        for (int i = 0; i < n; i++) {
            const rp_record &rec = r.rec[i];
            if (!watches(ru, rec))
                continue;
            const key k{ru.name, probe, rec.type, {rec.id[0], rec.id[1], rec.id[2], rec.id[3]}};
            present.push_back(k);
            apply(ru, k, rec.size * 8.0 / iv, ts, &out);
            // Looked up again because apply may have erased the state or never made one.
            if (const auto it = states_.find(k); it != states_.end())
                it->second.seen = judged;
        }
        // What the report says of the keys it does not carry.
        std::vector<key> held;
        // Keys are copied out first, since the loop below erases from states_.
        for (const auto &[k, st] : states_)
            if (std::get<0>(k) == ru.name && std::get<1>(k) == probe &&
                std::find(present.begin(), present.end(), k) == present.end())
                held.push_back(k);
        for (const key &k : held) {
            const bool hosts = std::get<2>(k) >= 128;
            const int b = hosts ? r.nproto : 0;
            const int cnt = hosts ? r.nhost : r.nproto;
            // The most an absent key can have carried. A table with fewer than 10 records left
            // nothing out, so the bound is 0; a full one hides only keys no bigger than its
            // smallest record. If that is 5000 bytes in 1 s, the bound is 40000 bit/s.
            double bound = 0;
            if (cnt == 10) {
                bound = 1e300;
                for (int i = b; i < b + cnt; i++)
                    bound = std::min(bound, r.rec[i].size * 8.0 / iv);
            }
            const auto st = states_.find(k);
            // Under the limit that matters in its present state, the key's true rate would lead to
            // the same verdict, so the bound can stand in for it. A bound of 40000 settles a
            // pending key with threshold 50000, but not one with 30000.
            if (bound <= (st->second.firing ? ru.clear : ru.threshold)) {
                absent_++;
                apply(ru, k, bound, ts, &out);
                if (const auto it = states_.find(k); it != states_.end())
                    it->second.seen = judged;
                continue;
            }
            // Nothing known: a run still for its length expires, a firing
            // alert without data for long enough resolves.
            const std::uint64_t quiet = judged - st->second.seen;
            if (!st->second.firing && quiet >= ru.for_n) {
                states_.erase(st);
            } else if (st->second.firing && quiet >= std::max<std::uint64_t>(ru.clear_n, PC_ALERT_NO_DATA_REPORTS)) {
                pc_alert a = alert_of(ru, k, st->second);
                a.firing = false;
                a.value = st->second.last;
                a.ended = ts;
                a.why = "no data";
                out.push_back(a);
                states_.erase(st);
            }
        }
    }
    return out;
}

// Finds what no report can tell: probes gone quiet. It opens silence alerts and refreshes their
// age, but leaves ending them to the next report, to forget or to reload.
std::vector<pc_alert> alert_ref::tick(double wall)
{
    std::vector<pc_alert> out;
    std::vector<std::uint64_t> gone;
    for (const auto &[probe, heard] : heard_) {
        // Only noted here, as forget would erase from the map being walked.
        if (wall - heard > PC_ALERT_GONE) {
            gone.push_back(probe);
            continue;
        }
        if (wall - heard > allowance(interval_[probe]))
            drop(probe, true, wall, "no data", &out);
        for (const pc_rule &ru : rules_) {
            if (ru.watch != PC_WATCH_SILENT ||
                !pc_rule_applies(ru, rp_ip_v4(static_cast<std::uint32_t>(probe >> 16)),
                                 static_cast<std::uint16_t>(probe & 0xffff)))
                continue;
            const key k{ru.name, probe, 0, {0, 0, 0, 0}};
            const double age = wall - heard;
            auto it = states_.find(k);
            if (it != states_.end()) {
                it->second.last = age;
                it->second.peak = std::max(it->second.peak, age);
            } else if (age > ru.threshold) {
                // Fires at once, without a for_n run. The start is when the limit was crossed, not
                // when tick noticed: last heard at 100 with threshold 30, a tick at 135 records
                // age 35 and start 130.
                state &st = states_[k];
                st.firing = true;
                st.value = st.peak = st.last = age;
                st.started = heard + ru.threshold;
                out.push_back(alert_of(ru, k, st));
            }
        }
    }
    for (const std::uint64_t probe : gone)
        forget(probe, wall, &out);
    return out;
}

// A rule with the same name and signature keeps its runs and firing alerts; states of changed or
// removed rules end here, so no state is left without its rule.
std::vector<pc_alert> alert_ref::reload(pc_rule_set rules, double wall)
{
    std::vector<pc_alert> out;
    for (auto it = states_.begin(); it != states_.end();) {
        const pc_rule *old = rule(std::get<0>(it->first));
        const pc_rule *now = nullptr;
        for (const pc_rule &r : rules.rules)
            if (r.name == old->name)
                now = &r;
        if (now != nullptr && now->signature == old->signature) {
            ++it;
            continue;
        }
        if (it->second.firing) {
            pc_alert a = alert_of(*old, it->first, it->second);
            a.firing = false;
            a.value = it->second.last;
            a.ended = wall;
            a.why = now != nullptr ? "rule changed" : "rule removed";
            out.push_back(a);
        }
        it = states_.erase(it);
    }
    // Must follow the loop, which still reads the old rules to describe the alerts it ends.
    rules_ = std::move(rules.rules);
    return out;
}

// A snapshot that changes nothing; pending runs are left out.
std::vector<pc_alert> alert_ref::firing() const
{
    std::vector<pc_alert> out;
    for (const auto &[k, st] : states_)
        if (st.firing)
            out.push_back(alert_of(*rule(std::get<0>(k)), k, st));
    return out;
}
