// Alert evaluation on the stream of reports: rules indexed by what they watch, the state of each (rule, probe, key), bounded.
#include "alerts/evaluate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "rp_names.h"
#include "rp_senders.h"

namespace {

rp_peer probe_id(const rp_ip &addr, std::uint16_t port)
{
    return rp_peer{addr, port};
}

// The mask for the top bits of a word: 8 gives 0xff000000. Shifting a 32-bit word by 32 is
// undefined, so 0 or fewer and 32 or more are answered without a shift, and masked() may pass any
// count.
std::uint32_t mask_bits(int bits)
{
    return bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : 0xffffffffu << (32 - bits);
}

// The words of w under a prefix of len bits.
void masked(const std::uint32_t *w, int len, int nwords, std::uint32_t *out)
{
    // Each word gets what is left of the length: for 40 bits the first word is kept whole, the
    // second is masked with 0xff000000 and the others become 0. Words past nwords are 0 too, so a
    // one-word address compares equal to a prefix whose other words are 0.
    for (int i = 0; i < 4; i++)
        out[i] = i < nwords ? w[i] & mask_bits(len - 32 * i) : 0;
}

// Compares from the first word on. The prefix tables are sorted and searched with this same order,
// and the binary search depends on that.
bool words_less(const std::uint32_t *a, const std::uint32_t *b)
{
    return std::lexicographical_compare(a, a + 4, b, b + 4);
}

double clock_now(clockid_t c)
{
    timespec ts{};
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What an absent key is known to be at most: the smallest entry of its
// table when the table is full, for a report carries only its ten biggest;
// else nothing is missing from it.
double absent_bound(const rp_report &r, bool hosts, double interval)
{
    // Host records follow the protocol records in r.rec, so the host table starts at index nproto.
    const int b = hosts ? r.nproto : 0;
    const int n = hosts ? r.nhost : r.nproto;
    const int full = hosts ? REPORT_MAX_HOST_RECS : REPORT_MAX_PROTO_RECS;
    if (n < full)
        return 0;
    std::uint32_t least = r.rec[b].size;
    for (int i = b; i < b + n; i++)
        least = std::min(least, r.rec[i].size);
    // Bytes in one interval as bits per second: a smallest entry of 1250 bytes over 10 seconds
    // gives 1000. The caller has made sure the interval is above 0.
    return static_cast<double>(least) * 8.0 / interval;
}

// How long a probe may go unheard before it is taken to have no data.
double silence_allowance(double interval)
{
    // The floor also covers a probe whose interval is still 0 because only one report of it has
    // come.
    return std::max(PC_ALERT_SILENT_INTERVALS * interval, PC_ALERT_SILENT_MIN);
}

std::string reports_text(std::uint32_t n)
{
    return std::to_string(n) + (n == 1 ? " report" : " reports");
}

} // namespace

std::string pc_alert_key_text(const pc_alert &a)
{
    if (!a.has_key)
        return "";
    const char *t = rp_type_name(a.key.type);
    char k[64];
    rp_render_key(a.key, k, sizeof k);
    // A type without a name is written as its number, so the text still tells keys of different
    // types apart.
    return (t != nullptr ? std::string(t) : std::to_string(a.key.type)) + ":" + k;
}

std::string pc_alert_label(const pc_alert &a)
{
    if (!a.has_key)
        return pc_watch_name(a.watch);
    char type[32], key[64], name[128];
    rp_render_type(a.key.type, type, sizeof type);
    rp_render_key(a.key, key, sizeof key);
    // Emptied first, because host keys skip the call that fills it and the test below reads it
    // either way.
    name[0] = '\0';
    if (!rp_is_host(a.key.type))
        rp_render_name(a.key, name, sizeof name);
    std::string l = std::string(type) + " " + key;
    if (name[0] != '\0')
        l += std::string(" ") + name;
    return l;
}

std::string pc_alert_summary(const pc_alert &a)
{
    char who[RP_SENDER_NAME_LEN];
    rp_sender_name(a.addr, a.port, who, sizeof who);
    const std::string probe = a.name.empty() ? std::string(who) : a.name + " (" + who + ")";
    const std::string v = pc_watch_value_text(a.watch, a.value);
    std::string s;
    // Silence and restarts get wording of their own: one value is a time without reports and the
    // other just 1 or 0, so the general "at this value, over that threshold" would not read well
    // for them.
    if (a.watch == PC_WATCH_SILENT) {
        s = a.firing ? probe + " silent for " + v + ", over " + pc_watch_value_text(a.watch, a.threshold)
                     : probe + " reports again after " + v + " of silence";
    } else if (a.watch == PC_WATCH_RESTART) {
        s = a.firing ? probe + " started over" + (a.for_n > 1 ? " on " + reports_text(a.for_n) + " in a row" : "")
                     : probe + " runs on without starting over, for " + reports_text(a.clear_n);
    } else {
        const std::string what = pc_alert_label(a);
        s = a.firing ? what + " at " + v + " on " + probe + ", over " + pc_watch_value_text(a.watch, a.threshold) +
                           " for " + reports_text(a.for_n)
                     : what + " back to " + v + " on " + probe + ", at or below " +
                           pc_watch_value_text(a.watch, a.clear) + " for " + reports_text(a.clear_n);
    }
    if (!a.why.empty())
        s += " (" + a.why + ")";
    return s;
}

bool pc_alerts::skey::operator==(const skey &o) const
{
    return rule == o.rule && type == o.type && probe == o.probe && id[0] == o.id[0] && id[1] == o.id[1] &&
           id[2] == o.id[2] && id[3] == o.id[3];
}

// Must cover no field that operator== leaves out, or equal keys could land in different buckets.
std::size_t pc_alerts::skey_hash::operator()(const skey &k) const
{
    // FNV-1a over the words: keys of one probe differ in few bits.
    std::uint64_t h = 1469598103934665603ull;
    const std::uint64_t words[] = {k.rule, k.type, std::hash<rp_peer>{}(k.probe), k.id[0], k.id[1], k.id[2], k.id[3]};
    for (const std::uint64_t w : words) {
        h ^= w;
        h *= 1099511628211ull;
        // Multiplying carries differences only towards the high bits; folding these back down lets
        // them reach the low bits as well.
        h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
}

pc_alerts::pc_alerts(pc_rule_set rules, std::size_t max_alerts) : max_(max_alerts), rules_(std::move(rules.rules))
{
    firing_per_rule_.assign(rules_.size(), 0);
    index_rules();
}

// The thread uses the members, so it is joined before they go.
pc_alerts::~pc_alerts()
{
    stop();
}

// Rebuilds the look-up tables from rules_. They hold positions in rules_, so this has to run each
// time rules_ is replaced, before any report is judged with the new rules. KEY rules are found by
// hash, TYPE rules by type number and prefix rules by binary search.
void pc_alerts::index_rules()
{
    key_index_.clear();
    type_index_.assign(256, {});
    // The floors are the lowest threshold watched for each type or address family. Where no rule
    // watches, the floor stays infinite, no value is above it, and take() passes over such records
    // at once.
    key_floor_.assign(256, HUGE_VAL);
    prefix4_floor_ = prefix6_floor_ = HUGE_VAL;
    prefix4_.clear();
    prefix6_.clear();
    any_key_rules_ = false;
    for (std::uint32_t i = 0; i < rules_.size(); i++) {
        const pc_rule &r = rules_[i];
        if (!pc_watch_has_key(r.watch))
            continue;
        any_key_rules_ = true;
        if (r.watch == PC_WATCH_KEY) {
            // Rule 0 and an empty probe stand in for the fields that do not matter here. take()
            // builds its search key the same way, and the two must stay alike to match.
            const skey k{0, r.key.type, rp_peer{}, {r.key.id[0], r.key.id[1], r.key.id[2], r.key.id[3]}};
            key_index_[k].push_back(i);
            if (r.key.type < 256)
                key_floor_[r.key.type] = std::min(key_floor_[r.key.type], r.threshold);
        } else if (r.watch == PC_WATCH_TYPE) {
            // The tables have 256 places. A rule for a higher type is not entered, and take()
            // skips records with such types before it indexes anything.
            if (r.key.type < 256)
                type_index_[r.key.type].push_back(i);
        } else {
            // take() searches for the address with the bits past the length cleared, so an entry
            // can match only if its own bits there are 0.
            prefix_ent e{{r.key.id[0], r.key.id[1], r.key.id[2], r.key.id[3]}, r.prefix_len, i};
            const bool v4 = r.key.type == static_cast<std::uint32_t>(TYPE_HOST);
            (v4 ? prefix4_ : prefix6_).push_back(e);
            double &floor = v4 ? prefix4_floor_ : prefix6_floor_;
            floor = std::min(floor, r.threshold);
        }
    }
    // Lowest threshold first, so a walk can stop at the first one not crossed.
    for (auto &t : type_index_)
        std::sort(t.begin(), t.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return rules_[a].threshold < rules_[b].threshold; });
    // Sorted by length and then by prefix: one binary search per length
    // present finds every rule whose prefix holds an address.
    for (auto *t : {&prefix4_, &prefix6_}) {
        std::sort(t->begin(), t->end(), [](const prefix_ent &a, const prefix_ent &b) {
            return a.len != b.len ? a.len < b.len : words_less(a.w, b.w);
        });
    }
    // Notes where each length begins and ends in the sorted table, the end being one past the last
    // entry: lengths 8, 8, 24 give 8 at 0 to 2 and 24 at 2 to 3.
    auto groups = [](const std::vector<prefix_ent> &t, std::vector<prefix_len_group> &g) {
        g.clear();
        for (std::size_t i = 0; i < t.size(); i++) {
            if (g.empty() || g.back().len != t[i].len)
                g.push_back({t[i].len, i, i});
            g.back().end = i + 1;
        }
    };
    groups(prefix4_, lens4_);
    groups(prefix6_, lens6_);
}

// Works out once which rules apply to this probe, so that a report need not test them all. Silence
// rules are kept for tick(), other rules without a key for take(), and those with a key are just
// marked in applies, which key_value() asks.
void pc_alerts::refresh(probe_rt &p, const rp_peer &probe)
{
    const rp_ip &addr = probe.addr;
    const std::uint16_t port = probe.port;
    p.applies.assign(rules_.size(), false);
    p.own.clear();
    p.silent.clear();
    for (std::uint32_t i = 0; i < rules_.size(); i++) {
        const pc_rule &r = rules_[i];
        if (!pc_rule_applies(r, addr, port))
            continue;
        p.applies[i] = true;
        if (r.watch == PC_WATCH_SILENT)
            p.silent.push_back(i);
        else if (!pc_watch_has_key(r.watch))
            p.own.push_back(i);
    }
    // The lists hold positions in rules_. reload() raises gen_, and this mark differing from it
    // tells the next user of the probe to build them again.
    p.gen = gen_;
}

pc_alert pc_alerts::describe(const skey &k, const state &st) const
{
    const pc_rule &r = rules_[k.rule];
    pc_alert a;
    a.rule = r.name;
    a.watch = r.watch;
    a.addr = k.probe.addr;
    a.port = k.probe.port;
    // Type 0 with an id of zeros is how this table marks an alert on the probe itself.
    a.has_key = k.type != 0;
    a.key.type = k.type;
    for (int i = 0; i < 4; i++)
        a.key.id[i] = k.id[i];
    a.firing = st.firing;
    a.threshold = r.threshold;
    a.clear = r.clear;
    a.for_n = r.for_n;
    a.clear_n = r.clear_n;
    a.value = st.value;
    a.peak = st.peak;
    a.last = st.last;
    a.started = st.started;
    a.since = st.since;
    // A standing alert is dated by the moment it began to fire; emit() puts the time of the change
    // here instead.
    a.at = st.since;
    a.severity = r.severity;
    a.labels = r.labels;
    return a;
}

// Queues a change in pending_; it reaches the sink only when hand_over() runs, after m_ is
// released. Call it while the state still exists and rules_ is still the list k.rule points into,
// since describe() reads both.
void pc_alerts::emit(const skey &k, const state &st, bool firing, double value, double ts, const char *why)
{
    pc_alert a = describe(k, st);
    a.firing = firing;
    a.value = value;
    a.peak = std::max(st.peak, value);
    // ts is the moment the change is dated to, often the report's own stamp, whereas now_ is the
    // collector's clock. A resolve keeps the start stored when the alert fired.
    a.started = firing ? ts : st.started;
    a.ended = firing ? 0 : ts;
    a.since = firing ? now_ : st.since;
    a.at = now_;
    a.why = why;
    pending_.push_back(std::move(a));
    if (firing)
        fired_++;
    else
        resolved_++;
}

// Moves one alert by one value. With a threshold of 100, clear at 80, for_n 3 and clear_n 2, the
// values 120, 130, 140 fire at the third; 90 then keeps it firing, and 70, 70 resolve it at the
// second. A value equal to the threshold does not count as over it. Erasing is left to the caller
// through *erase, because the probe's own lists must be changed along with the table.
void pc_alerts::judge(const skey &k, state &st, double value, double ts, bool *erase)
{
    const pc_rule &r = rules_[k.rule];
    // Kept because a resolve that comes without a new value, such as "gone" or "rule removed",
    // reports this one.
    st.last = value;
    st.peak = std::max(st.peak, value);
    if (!st.firing) {
        if (value <= r.threshold) {
            // The run towards firing is broken.
            *erase = true;
            return;
        }
        if (++st.run >= r.for_n) {
            st.firing = true;
            // run now counts the other way, towards resolving, so it has to start from 0.
            st.run = 0;
            st.value = value;
            st.started = ts;
            st.since = now_;
            firing_per_rule_[k.rule]++;
            emit(k, st, true, value, ts, "");
        }
        return;
    }
    // The reports at or below clear must follow one another: a single higher value starts their
    // count again.
    if (value > r.clear) {
        // Between clear and the threshold it stays firing: the hysteresis.
        st.run = 0;
        return;
    }
    if (++st.run >= r.clear_n) {
        firing_per_rule_[k.rule]--;
        emit(k, st, false, value, ts, "");
        *erase = true;
    }
}

// Returns the state of k, making one only for a value over the threshold and only if room() finds
// a place. Null means there is nothing to judge. When *made is true the caller must enter the key
// in p.active or count it in own_held.
pc_alerts::state *pc_alerts::find_or_make(probe_rt &p, const skey &k, double value, const pc_rule &r, bool *made)
{
    *made = false;
    const auto it = states_.find(k);
    if (it != states_.end())
        return &it->second;
    // Only a value over the threshold starts anything.
    if (value <= r.threshold || !room(p))
        return nullptr;
    *made = true;
    // Each state that is not firing has an entry in runs_, and room() relies on this when it looks
    // for something to drop. Entries are not taken out when a run ends or fires, so a reader has
    // to check them against states_.
    runs_.push_back(k);
    // Bounds the leftovers: with max_ at 100 the list is cleaned once it passes 1224 entries.
    if (runs_.size() > 2 * max_ + 1024) {
        // Most entries are of states long gone: keep those of runs still held.
        std::deque<skey> keep;
        for (const skey &x : runs_) {
            const auto f = states_.find(x);
            if (f != states_.end() && !f->second.firing)
                keep.push_back(x);
        }
        // The state of k is made only on the last line, so the loop above did not find it and
        // dropped its entry.
        keep.push_back(k);
        runs_.swap(keep);
    }
    return &states_.emplace(k, state{}).first->second;
}

// Tells whether one more alert may be held, first against the probe's own share and then against
// the whole table. It may erase runs of any probe, the one passed in included.
bool pc_alerts::room(const probe_rt &p)
{
    // Three counts of the same thing: the first grows for the metrics, and tick() takes the other
    // two back to 0 when it has sent the event and printed the line.
    auto refuse = [this] {
        refused_++;
        refused_unreported_++;
        refused_unsaid_++;
        return false;
    };
    if (p.active.size() + p.own_held >= PC_ALERTS_PER_PROBE)
        return refuse();
    // A full table drops the oldest run towards firing before it refuses:
    // a run a busy probe left behind must not keep a firing alert out.
    while (states_.size() >= max_) {
        // With no runs left, all that fills the table is firing, and a firing alert is not given
        // up for a new one.
        if (runs_.empty())
            return refuse();
        const skey k = runs_.front();
        runs_.pop_front();
        const auto it = states_.find(k);
        if (it == states_.end() || it->second.firing)
            continue;
        // Erased without a change being sent: the run never fired, so nobody has heard of it.
        states_.erase(it);
        const auto q = probes_.find(k.probe);
        if (q == probes_.end())
            continue;
        // The probe that held the run must lose it too. take() looks up each key of active with
        // states_.at(), which throws for a key that is no longer in the table.
        if (k.type != 0) {
            const auto a = std::find(q->second.active.begin(), q->second.active.end(), k);
            if (a != q->second.active.end()) {
                *a = q->second.active.back();
                // Order in active has no meaning, so the last key fills the hole and nothing has
                // to be shifted.
                q->second.active.pop_back();
            }
        } else if (q->second.own_held > 0) {
            q->second.own_held--;
        }
    }
    return true;
}

// Ends all keyed alerts of a probe at once. Firing ones resolve with their last known value and
// the reason given, while runs just vanish.
void pc_alerts::drop_keys(probe_rt &p, double ts, const char *why)
{
    for (const skey &k : p.active) {
        const auto it = states_.find(k);
        if (it == states_.end())
            continue;
        if (it->second.firing) {
            firing_per_rule_[k.rule]--;
            emit(k, it->second, false, it->second.last, ts, why);
        }
        states_.erase(it);
    }
    p.active.clear();
}

// Removes a probe with all it holds. The probe must be passed as a copy of its own, not as a
// reference into probes_, since the entry is erased at the end.
void pc_alerts::forget(const rp_peer &probe, double ts)
{
    const auto pit = probes_.find(probe);
    if (pit == probes_.end())
        return;
    probe_rt &p = pit->second;
    // After a reload the two lists used below may still hold positions of the old rules.
    if (p.gen != gen_)
        refresh(p, probe);
    drop_keys(p, ts, "gone");
    for (const std::vector<std::uint32_t> *list : {&p.own, &p.silent})
        for (const std::uint32_t rule : *list) {
            const skey k{rule, 0, probe, {0, 0, 0, 0}};
            const auto it = states_.find(k);
            if (it == states_.end())
                continue;
            if (it->second.firing) {
                firing_per_rule_[rule]--;
                emit(k, it->second, false, it->second.last, ts, "gone");
            }
            states_.erase(it);
        }
    // ports_ lists, under the address with port 0, the ports known for it. It is kept in step with
    // probes_, and an address loses its entry with its last port.
    const auto ports = ports_.find(rp_peer{probe.addr, 0});
    if (ports != ports_.end()) {
        auto &v = ports->second;
        v.erase(std::remove(v.begin(), v.end(), probe.port), v.end());
        if (v.empty())
            ports_.erase(ports);
    }
    // Last, because p refers to this entry.
    probes_.erase(pit);
}

// For keys only: it keeps states_ and p.active in step. States without a key are counted in
// own_held, which is the caller's to lower.
void pc_alerts::erase_state(probe_rt &p, const skey &k)
{
    states_.erase(k);
    if (k.type == 0)
        return;
    const auto it = std::find(p.active.begin(), p.active.end(), k);
    if (it != p.active.end()) {
        *it = p.active.back();
        p.active.pop_back();
    }
}

void pc_alerts::key_value(probe_rt &p, const rp_peer &probe, std::uint32_t rule, const rp_record &rec, double value,
                          double ts)
{
    if (!p.applies[rule])
        return;
    // The scan below is meant for short lists. Above 16 held keys a low value goes straight to the
    // hash look-up in find_or_make(), which returns null for a key not held.
    const skey k{rule, rec.type, probe, {rec.id[0], rec.id[1], rec.id[2], rec.id[3]}};
    // Most values start nothing and most probes hold no alert: those are
    // done without a look-up in the table of alerts.
    if (value <= rules_[rule].threshold &&
        (p.active.empty() ||
         (p.active.size() <= 16 && std::find(p.active.begin(), p.active.end(), k) == p.active.end())))
        return;
    bool made = false;
    state *st = find_or_make(p, k, value, rules_[rule], &made);
    if (st == nullptr)
        return;
    // Listed so that later reports without this key still reach it in the pass over held keys.
    if (made)
        p.active.push_back(k);
    // Two rules may watch one key (a KEY and a TYPE rule): each is its own
    // alert, but one key present twice in one report is not.
    if (st->seen == p.reports && !made)
        return;
    // Marks the key as judged in this report, so the pass over held keys in take() leaves it
    // alone.
    st->seen = p.reports;
    bool erase = false;
    judge(k, *st, value, ts, &erase);
    if (erase)
        erase_state(p, k);
}

// Judges one report under m_. First older senders of the address are cleared away and a silence is
// ended, then the times are brought up to date, then rules without a key are judged, then the
// records, and last the keys held but not in the report. Changes gather in pending_ on the way and
// leave through hand_over().
void pc_alerts::take(const rp_ip &addr, std::uint16_t port, const rp_report &r, rp_seq_event ev, const rp_seq &s,
                     double wall, double mono)
{
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> l(m_);
        if (rules_.empty())
            return;
        now_ = wall;
        const rp_peer pid = probe_id(addr, port);
        // A probe left to choose its source port is a new sender at every
        // start: the first report of a life from an address replaces the
        // other senders of that address that have been silent past their
        // allowance, and their alerts resolve.
        if (ev == RP_SEQ_FIRST && r.seq_no == 1) {
            // The senders to replace are collected first, because forget() edits the very list of
            // ports this loop walks.
            const auto ports = ports_.find(rp_peer{addr, 0});
            std::vector<rp_peer> replaced;
            if (ports != ports_.end())
                for (const std::uint16_t q : ports->second) {
                    const auto o = probes_.find(rp_peer{addr, q});
                    if (q != port && o != probes_.end() &&
                        mono - o->second.heard_mono > silence_allowance(o->second.interval))
                        replaced.push_back(o->first);
                }
            for (const rp_peer &o : replaced)
                forget(o, wall);
        }
        auto [pit, fresh] = probes_.try_emplace(pid);
        probe_rt &p = pit->second;
        if (fresh)
            ports_[rp_peer{addr, 0}].push_back(port);
        if (p.gen != gen_)
            refresh(p, pid);
        // Any good report ends a silence.
        if (p.silent_firing) {
            // This must come before heard_mono is set below: the length of the silence is the
            // distance from the last report to this one.
            for (const std::uint32_t rule : p.silent) {
                const skey k{rule, 0, pid, {0, 0, 0, 0}};
                const auto it = states_.find(k);
                if (it == states_.end())
                    continue;
                it->second.last = mono - p.heard_mono;
                firing_per_rule_[rule]--;
                emit(k, it->second, false, mono - p.heard_mono, wall, "");
                states_.erase(it);
            }
            p.silent_firing = false;
        }
        p.heard = wall;
        p.heard_mono = mono;
        p.interval = s.interval;
        // A first report has no interval, nor has the first of a new life
        // (only its restart is judged); late ones and copies belong to
        // reports already judged.
        const double ts = static_cast<double>(r.ts_sec) + static_cast<double>(r.ts_usec) / 1e6;
        // Reports that arrive late or twice still end a silence and count as hearing the probe,
        // but they neither move last_ts nor are judged.
        const bool in_order = ev == RP_SEQ_FIRST || ev == RP_SEQ_NEXT || ev == RP_SEQ_GAP || ev == RP_SEQ_RESTART;
        const bool rates = (ev == RP_SEQ_NEXT || ev == RP_SEQ_GAP) && s.interval > 0;
        // The capture's counts grew over the time between the stamps, which
        // spans reports lost and sends that failed as well.
        const double span = rates && ts > p.last_ts && p.last_ts > 0 ? ts - p.last_ts : s.interval * (s.skipped + 1);
        // Only now, since the span above is measured from the stamp of the report before.
        if (in_order)
            p.last_ts = ts;
        // A report after failed sends holds one interval's traffic (theirs was
        // ended unsent) under the next number: its rate is over one interval.
        double iv = s.interval;
        // rate_interval remembers the usual interval. If it is 10 and the next report in sequence
        // shows one longer than the slack allows, that report is rated over 10 and the 10 stays
        // for the next comparison. After a gap in the numbers the new interval is taken as it is.
        if (ev == RP_SEQ_RESTART || ev == RP_SEQ_FIRST)
            p.rate_interval = 0;
        else if (rates && ev == RP_SEQ_NEXT && p.rate_interval > 0 && iv > PC_ALERT_INTERVAL_SLACK * p.rate_interval)
            iv = p.rate_interval;
        else if (rates)
            p.rate_interval = iv;
        if (rates || ev == RP_SEQ_RESTART) {
            evaluated_.fetch_add(1, std::memory_order_relaxed);
            // This count is the clock for keyed alerts: state.seen is compared with it to tell how
            // many reports ago a key was last judged.
            p.reports++;
            for (const std::uint32_t rule : p.own) {
                const pc_rule &ru = rules_[rule];
                // The first report of a new life has no counts to compare with, so on a restart
                // only restart rules have a value.
                if (!rates && ru.watch != PC_WATCH_RESTART)
                    continue;
                double v = 0;
                if (ru.watch == PC_WATCH_PACKETS) {
                    // 3000 packets between stamps 30 seconds apart are 100 a second, even if the
                    // interval reads 10.
                    v = s.recv_delta / span;
                } else if (ru.watch == PC_WATCH_DROPS) {
                    // The share lost of all packets, in percent: 900 received and 100 dropped give
                    // 10. Summed as doubles so that two large counts cannot wrap, and 0 when there
                    // were none at all.
                    const double all = static_cast<double>(s.recv_delta) + static_cast<double>(s.drop_delta);
                    v = all > 0 ? 100.0 * s.drop_delta / all : 0;
                } else {
                    // A report that follows normally is worth 0, which breaks a run of restarts or
                    // counts towards resolving.
                    v = ev == RP_SEQ_RESTART ? 1 : 0;
                }
                // A low value matters only to a state already held, so with none held the look-up
                // is saved. With some held each rule is looked up.
                if (v <= ru.threshold && p.own_held == 0)
                    continue;
                const skey k{rule, 0, pid, {0, 0, 0, 0}};
                bool made = false;
                state *st = find_or_make(p, k, v, ru, &made);
                if (st == nullptr)
                    continue;
                if (made)
                    p.own_held++;
                bool erase = false;
                judge(k, *st, v, ts, &erase);
                if (erase) {
                    states_.erase(k);
                    p.own_held--;
                }
            }
            if (any_key_rules_ && rates) {
                const int n = r.nproto + r.nhost;
                for (int i = 0; i < n; i++) {
                    const rp_record &rec = r.rec[i];
                    const double v = static_cast<double>(rec.size) * 8.0 / iv;
                    // Asked anew for each record, because the one before may have started an
                    // alert. Only a probe that holds no key may skip low values; otherwise they
                    // are needed to break a run or to resolve.
                    const bool idle = p.active.empty();
                    if (rec.type >= 256)
                        continue;
                    if (!key_index_.empty() && !(idle && v <= key_floor_[rec.type])) {
                        const skey kk{0, rec.type, rp_peer{}, {rec.id[0], rec.id[1], rec.id[2], rec.id[3]}};
                        const auto it = key_index_.find(kk);
                        if (it != key_index_.end())
                            for (const std::uint32_t rule : it->second)
                                key_value(p, pid, rule, rec, v, ts);
                    }
                    // Sorted by threshold, so an idle probe can stop at the first rule not
                    // crossed: those after it ask for at least as much.
                    for (const std::uint32_t rule : type_index_[rec.type]) {
                        if (idle && v <= rules_[rule].threshold)
                            break;
                        key_value(p, pid, rule, rec, v, ts);
                    }
                    const bool v4 = rec.type == static_cast<std::uint32_t>(TYPE_HOST);
                    const bool v6 = rec.type == static_cast<std::uint32_t>(TYPE_HOSTV6);
                    if ((!v4 && !v6) || (idle && v <= (v4 ? prefix4_floor_ : prefix6_floor_)))
                        continue;
                    const std::vector<prefix_ent> &tab = v4 ? prefix4_ : prefix6_;
                    // One search for each prefix length that some rule uses. With lengths 8 and 24
                    // the address 0x0a010203 is looked for as 0x0a000000 and as 0x0a010200, each
                    // only within the entries of its length.
                    for (const prefix_len_group &g : v4 ? lens4_ : lens6_) {
                        prefix_ent want{};
                        masked(rec.id, g.len, v4 ? 1 : 4, want.w);
                        const auto lo = std::lower_bound(
                            tab.begin() + static_cast<std::ptrdiff_t>(g.begin), tab.begin() + static_cast<std::ptrdiff_t>(g.end),
                            want, [](const prefix_ent &a, const prefix_ent &b) { return words_less(a.w, b.w); });
                        // Several rules may watch the same prefix; they lie next to each other and
                        // each is judged on its own.
                        for (auto e = lo; e != tab.begin() + static_cast<std::ptrdiff_t>(g.end) &&
                                          std::equal(e->w, e->w + 4, want.w);
                             ++e)
                            key_value(p, pid, e->rule, rec, v, ts);
                    }
                }
                // Keys held but absent from this report.
                const double bound_proto = absent_bound(r, false, iv);
                const double bound_host = absent_bound(r, true, iv);
                // The index moves on only when a key stays. After a removal the last key sits in
                // this slot and has not been looked at yet.
                for (std::size_t i = 0; i < p.active.size();) {
                    // A copy, since the slot is overwritten below while k is still in use.
                    const skey k = p.active[i];
                    state &st = states_.at(k);
                    const double bound = rp_is_host(k.type) ? bound_host : bound_proto;
                    // Towards firing, known to be at or below the threshold
                    // breaks the run; towards resolving, known to be at or
                    // below clear counts. Otherwise the report says nothing
                    // about the key.
                    const pc_rule &ru = rules_[k.rule];
                    if (st.seen == p.reports) {
                        i++;
                        continue;
                    }
                    // Say an alert fires with clear at 80. If the smallest entry of a full table
                    // is worth 50, the absent key is at most 50 and that counts towards resolving;
                    // if it is worth 200, the key could be anywhere up to 200 and nothing is
                    // concluded.
                    if (bound > (st.firing ? ru.clear : ru.threshold)) {
                        // Nothing known for a while: a run that has not moved
                        // for its length expires; a firing alert has no data.
                        const std::uint64_t quiet = p.reports - st.seen;
                        // With for_n at 3, a run last judged at report 10 is given up at report
                        // 13.
                        const bool expired = !st.firing && quiet >= ru.for_n;
                        // A firing alert is held for at least PC_ALERT_NO_DATA_REPORTS reports,
                        // and longer if its rule asks for more reports to clear.
                        const bool no_data =
                            st.firing && quiet >= std::max<std::uint64_t>(ru.clear_n, PC_ALERT_NO_DATA_REPORTS);
                        if (!expired && !no_data) {
                            i++;
                            continue;
                        }
                        if (no_data) {
                            firing_per_rule_[k.rule]--;
                            // Sent before the erase below, as st refers into the table.
                            emit(k, st, false, st.last, ts, "no data");
                        }
                        states_.erase(k);
                        p.active[i] = p.active.back();
                        p.active.pop_back();
                        continue;
                    }
                    st.seen = p.reports;
                    bool erase = false;
                    // The bound is judged as if it were the value. A run ends here at once,
                    // because the bound is at or below the threshold, and a firing alert comes one
                    // report nearer to its resolve.
                    judge(k, st, bound, ts, &erase);
                    if (erase) {
                        states_.erase(k);
                        p.active[i] = p.active.back();
                        p.active.pop_back();
                        continue;
                    }
                    i++;
                }
            }
        }
        hand_over(l);
    }
    eval_ns_.fetch_add(static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                               .count()),
                       std::memory_order_relaxed);
}

// Expects l to be held and returns with it released. The sink runs under out_m_ without m_. It
// must not call back into anything that takes m_, since another thread may hold m_ here while it
// waits for out_m_, and each would then wait for the other.
void pc_alerts::hand_over(std::unique_lock<std::mutex> &l)
{
    std::vector<pc_alert> out;
    // Emptied while m_ is still held, so each change is handed over by one thread only.
    out.swap(pending_);
    if (out.empty()) {
        l.unlock();
        return;
    }
    // Taken before the evaluation's lock is let go, so that changes made
    // later, by this thread or another, are handed on after these.
    std::lock_guard<std::mutex> o(out_m_);
    l.unlock();
    {
        // The history has a lock of its own, so reading it waits neither for an evaluation nor for
        // the sink.
        std::lock_guard<std::mutex> h(hm_);
        for (const pc_alert &a : out)
            history_.push_back(a);
        while (history_.size() > PC_ALERT_HISTORY)
            history_.pop_front();
    }
    if (sink_)
        sink_(out);
}

// Finds what no report can show: probes that have gone quiet. For each it may forget the probe,
// end its keyed alerts for lack of data or fire its silence rules.
void pc_alerts::tick(double wall, double mono)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t refused = 0;
    {
        std::unique_lock<std::mutex> l(m_);
        now_ = wall;
        // Collected and forgotten after the loop, because forget() erases from probes_, which is
        // being walked.
        std::vector<rp_peer> gone;
        for (auto &[pid, p] : probes_) {
            if (p.gen != gen_)
                refresh(p, pid);
            // An entry may exist just because a state refers to it; with no report known there is
            // no age to judge.
            if (p.heard == 0)
                continue;
            // Taken on the monotonic clock, so setting the system time neither makes nor ends a
            // silence.
            const double age = mono - p.heard_mono;
            if (age > PC_ALERT_GONE) {
                gone.push_back(pid);
                continue;
            }
            if (!p.active.empty() && age > silence_allowance(p.interval))
                drop_keys(p, wall, "no data");
            if (p.silent.empty())
                continue;
            for (const std::uint32_t rule : p.silent) {
                const pc_rule &r = rules_[rule];
                // A silent alert is held only while firing.
                if (age <= r.threshold && !p.silent_firing)
                    continue;
                const skey k{rule, 0, pid, {0, 0, 0, 0}};
                const auto it = states_.find(k);
                if (it != states_.end()) {
                    // Kept up to date while the silence lasts, so that the list of firing alerts
                    // shows its present length.
                    it->second.last = age;
                    it->second.peak = std::max(it->second.peak, age);
                    continue;
                }
                // room() may erase runs of any probe but leaves probes_ itself alone, so the loop
                // around this can go on.
                if (age <= r.threshold || !room(p))
                    continue;
                state &st = states_[k];
                st.firing = true;
                st.value = st.peak = st.last = age;
                // Dated to when the limit was passed, not to when this tick noticed: last heard at
                // 1000 with a threshold of 60 gives 1060, even if the tick comes at 1062.
                st.started = p.heard + r.threshold;
                st.since = st.started;
                firing_per_rule_[rule]++;
                p.silent_firing = true;
                emit(k, st, true, age, st.started, "");
            }
        }
        for (const rp_peer &pid : gone)
            forget(pid, wall);
        // Copied out so that the event can be sent after the lock is released. The event goes with
        // each tick that finds refusals, while the log line waits for PC_ALERT_SAY_REFUSED seconds
        // to pass.
        refused = refused_unreported_;
        refused_unreported_ = 0;
        if (refused_unsaid_ > 0 && mono - refused_said_ >= PC_ALERT_SAY_REFUSED) {
            std::fprintf(stderr,
                         "probecollect: %llu new alert%s not tracked: the table of -alerts-max %zu alerts is full "
                         "of firing alerts, or the probe holds %zu already\n",
                         static_cast<unsigned long long>(refused_unsaid_), refused_unsaid_ == 1 ? "" : "s", max_,
                         PC_ALERTS_PER_PROBE);
            refused_unsaid_ = 0;
            refused_said_ = mono;
        }
        hand_over(l);
    }
    if (refused > 0 && event_)
        event_("alerts_full", "new alerts past -alerts-max, not tracked", refused);
    eval_ns_.fetch_add(static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                               .count()),
                       std::memory_order_relaxed);
}

// tm_ guards only stop_ and is released during the tick, so stop() can ask for the end while one
// is under way.
void pc_alerts::run()
{
    std::unique_lock<std::mutex> l(tm_);
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int ticks = 0;
    while (!stop_) {
        if (tcv_.wait_until(l, next, [this] { return stop_; }))
            break;
        // Added to the planned time, not to the present one, so the length of a tick does not
        // shift the ones after it.
        next += std::chrono::seconds(1);
        l.unlock();
        tick(clock_now(CLOCK_REALTIME), clock_now(CLOCK_MONOTONIC));
        if (!state_file_.empty() && ++ticks % PC_ALERT_STATE_EVERY == 0)
            write_state();
        l.lock();
    }
}

// save() holds m_ only while it builds the text; the slow write to disk goes on without it, and
// reports are not held up. The thread calls this, and stop() does so after joining it, so two
// writes never overlap.
void pc_alerts::write_state()
{
    const std::string text = save(clock_now(CLOCK_REALTIME), clock_now(CLOCK_MONOTONIC));
    std::string err;
    if (pc_write_atomically(state_file_, text, &err))
        return;
    const double now = clock_now(CLOCK_MONOTONIC);
    if (now - state_said_ >= PC_ALERT_SAY_REFUSED) {
        std::fprintf(stderr, "probecollect: cannot keep the alerts in %s: %s\n", state_file_.c_str(), err.c_str());
        state_said_ = now;
    }
}

bool pc_write_atomically(const std::string &path, const std::string &text, std::string *err)
{
    // Written whole to a file of its own, on the disk, then put in place in
    // one step: a crash leaves the old file or the new, never half of one.
    const std::string tmp = path + ".tmp";
    // The temporary file lies beside the real one, because a rename replaces in one step only
    // within one file system. Mode 0600 lets only the owner read it when it is created here, and a
    // leftover from an earlier crash is emptied.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = std::string("cannot write ") + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = std::string("cannot write ") + tmp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        // write() may take only part of the text; the loop goes on from there.
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        *err = std::string("cannot write ") + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *err = std::string("cannot rename ") + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself is on the disk once the directory is.
    const std::size_t slash = path.rfind('/');
    // "state/x" gives "state", a bare "x" gives the current directory and "/x" gives the root,
    // where cutting at the slash would leave an empty name.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new file is in place, so a directory that cannot be opened is not reported as a
    // failure.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// To be called once: assigning to a std::thread that is still running ends the program.
void pc_alerts::start()
{
    t_ = std::thread([this] { run(); });
}

void pc_alerts::stop()
{
    bool was_running = false;
    {
        std::lock_guard<std::mutex> l(tm_);
        // Set under the lock, so the thread cannot test it, find it false and go to sleep just
        // after the wake-up was sent.
        stop_ = true;
    }
    tcv_.notify_all();
    // After the first call there is nothing left to join, so the destructor may call stop() again.
    if (t_.joinable()) {
        t_.join();
        was_running = true;
    }
    // Written only if the thread had run. An object that was opened but never started leaves the
    // file as it found it.
    if (was_running && !state_file_.empty())
        write_state();
}

// Swaps the rules and carries over the alerts of those whose name and signature are both
// unchanged. A changed rule counts as added and as removed: from a, b, c to a, a different b and d
// gives kept 1, added 2, removed 2.
void pc_alerts::reload(pc_rule_set rules, double wall, std::size_t *kept, std::size_t *added, std::size_t *removed)
{
    {
        std::unique_lock<std::mutex> l(m_);
        now_ = wall;
        std::unordered_map<std::string, std::uint32_t> old_by_name;
        for (std::uint32_t i = 0; i < rules_.size(); i++)
            old_by_name[rules_[i].name] = i;
        std::vector<std::int64_t> to_new(rules_.size(), -1);
        std::vector<bool> changed(rules_.size(), false);
        *kept = *added = 0;
        for (std::uint32_t j = 0; j < rules.rules.size(); j++) {
            const auto it = old_by_name.find(rules.rules[j].name);
            if (it != old_by_name.end() && rules_[it->second].signature == rules.rules[j].signature) {
                to_new[it->second] = j;
                (*kept)++;
            } else {
                if (it != old_by_name.end())
                    changed[it->second] = true;
                (*added)++;
            }
        }
        *removed = rules_.size() - *kept;
        // The rule's position is part of the key, so states are moved into a new table under their
        // new positions and not edited in place.
        decltype(states_) next;
        next.reserve(states_.size());
        for (const auto &[k, st] : states_) {
            if (to_new[k.rule] >= 0) {
                skey k2 = k;
                k2.rule = static_cast<std::uint32_t>(to_new[k.rule]);
                next.emplace(k2, st);
            } else if (st.firing) {
                // Must happen before rules_ is replaced below, since emit() reads the old rule by
                // its old position. Runs of such rules are dropped without a word.
                emit(k, st, false, st.last, wall, changed[k.rule] ? "rule changed" : "rule removed");
            }
        }
        rules_ = std::move(rules.rules);
        states_.swap(next);
        // The old entries hold old rule positions; the list is built again from the states that
        // remain and are not firing.
        runs_.clear();
        for (const auto &[k, st] : states_)
            if (!st.firing)
                runs_.push_back(k);
        firing_per_rule_.assign(rules_.size(), 0);
        for (auto &[pid, p] : probes_) {
            p.active.clear();
            p.own_held = 0;
            p.silent_firing = false;
        }
        // Counts and lists of each probe were just emptied and are filled again from the table, so
        // they agree with it whatever was dropped.
        for (const auto &[k, st] : states_) {
            if (st.firing)
                firing_per_rule_[k.rule]++;
            probe_rt &p = probes_[k.probe];
            if (k.type != 0)
                p.active.push_back(k);
            else if (rules_[k.rule].watch == PC_WATCH_SILENT && st.firing)
                p.silent_firing = true;
            else
                p.own_held++;
        }
        index_rules();
        // Makes each probe rebuild its lists of applying rules when it is next used.
        gen_++;
        hand_over(l);
    }
}

// The alerts firing now, the latest to start first. With all set, the address and port are
// ignored.
std::vector<pc_alert> pc_alerts::firing(bool all, const rp_ip &addr, std::uint16_t port) const
{
    std::vector<pc_alert> out;
    std::lock_guard<std::mutex> l(m_);
    const rp_peer want = probe_id(addr, port);
    for (const auto &[k, st] : states_) {
        if (!st.firing || (!all && k.probe != want))
            continue;
        out.push_back(describe(k, st));
    }
    std::sort(out.begin(), out.end(), [](const pc_alert &a, const pc_alert &b) { return a.started > b.started; });
    return out;
}

std::vector<pc_alert> pc_alerts::history() const
{
    std::lock_guard<std::mutex> l(hm_);
    return {history_.begin(), history_.end()};
}

// For an unknown name it returns false and leaves the three results as they were.
bool pc_alerts::rule_info(const std::string &name, std::string *severity,
                          std::vector<std::pair<std::string, std::string>> *labels, pc_watch *watch) const
{
    std::lock_guard<std::mutex> l(m_);
    for (const pc_rule &r : rules_) {
        if (r.name != name)
            continue;
        *severity = r.severity;
        *labels = r.labels;
        *watch = r.watch;
        return true;
    }
    return false;
}

pc_alert_stats pc_alerts::stats() const
{
    pc_alert_stats s;
    std::lock_guard<std::mutex> l(m_);
    s.rules = rules_.size();
    s.tracked = states_.size();
    s.refused = refused_;
    s.fired = fired_;
    s.resolved = resolved_;
    // Atomic because the time is added after m_ has been released.
    s.eval_ns = eval_ns_.load();
    s.reports = evaluated_.load();
    for (std::size_t i = 0; i < rules_.size(); i++)
        s.firing.emplace_back(rules_[i].name, firing_per_rule_[i]);
    return s;
}

namespace {

// Two lower-case digits for each byte, 32 in all. ip_unhex() reads exactly this form back and
// refuses upper case or any other length.
std::string ip_hex(const rp_ip &a)
{
    static const char *const HEX = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t b : a.b) {
        s += HEX[b >> 4];
        s += HEX[b & 15];
    }
    return s;
}

bool ip_unhex(const std::string &s, rp_ip *a)
{
    if (s.size() != 32)
        return false;
    for (std::size_t i = 0; i < 16; i++) {
        unsigned v = 0;
        for (std::size_t j = 0; j < 2; j++) {
            const char c = s[2 * i + j];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        a->b[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

} // namespace

// Writes one JSON object on each line: the time of saving, then the probes, then the alerts.
// load() depends on the time coming first.
std::string pc_alerts::save(double wall, double mono) const
{
    using nlohmann::json;
    std::lock_guard<std::mutex> l(m_);
    std::string out = json{{"saved", wall}}.dump() + "\n";
    for (const auto &[pid, p] : probes_) {
        if (p.heard == 0)
            continue;
        // The silence is saved as a length, because a point on the monotonic clock means nothing
        // after a reboot.
        out += json{{"probe", ip_hex(pid.addr)},
                    {"port", pid.port},
                    {"silent", mono - p.heard_mono},
                    {"heard", p.heard},
                    {"interval", p.interval},
                    {"last_ts", p.last_ts}}
                   .dump() +
               "\n";
    }
    // Rules are written by name and signature, not by position, which may be another when the file
    // is read again.
    for (const auto &[k, st] : states_) {
        const pc_rule &r = rules_[k.rule];
        const auto p = probes_.find(k.probe);
        // Used for "quiet", the number of reports since the key was last judged: 120 reports and
        // last seen at 118 give 2. The smaller of the two is subtracted, so the result cannot wrap
        // below 0.
        const std::uint64_t reports = p == probes_.end() ? 0 : p->second.reports;
        out += json{{"rule", r.name},
                    {"signature", r.signature},
                    {"probe", ip_hex(k.probe.addr)},
                    {"port", k.probe.port},
                    {"type", k.type},
                    {"id", {k.id[0], k.id[1], k.id[2], k.id[3]}},
                    {"firing", st.firing},
                    {"run", st.run},
                    {"quiet", reports - std::min(reports, st.seen)},
                    {"value", st.value},
                    {"peak", st.peak},
                    {"last", st.last},
                    {"started", st.started},
                    {"since", st.since}}
                   .dump() +
               "\n";
    }
    return out;
}

// Takes up what save() wrote, as far as the present rules still know it. Returned alerts are those
// that were firing. They do not pass through emit(), so they enter neither the history nor the
// counts of changes, and the caller has to tell the destinations.
std::vector<pc_alert> pc_alerts::load(const std::string &text, double wall, double mono, std::size_t *taken)
{
    using nlohmann::json;
    std::vector<pc_alert> firing;
    *taken = 0;
    std::lock_guard<std::mutex> l(m_);
    std::unordered_map<std::string, std::uint32_t> by_rule;  // name and signature -> index
    for (std::uint32_t i = 0; i < rules_.size(); i++)
        by_rule[rules_[i].name + "\n" + rules_[i].signature] = i;
    // Until a saved time is read, the time spent down counts as 0.
    double saved = wall;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // Parsed without exceptions: a line that is not JSON, such as one cut short, gives a value
        // that is no object and is skipped.
        const json j = json::parse(text.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (!j.is_object())
            continue;
        if (j.contains("saved")) {
            saved = j.value("saved", wall);
            continue;
        }
        rp_ip addr{};
        if (!ip_unhex(j.value("probe", ""), &addr))
            continue;
        const rp_peer pid{addr, j.value("port", std::uint16_t{0})};
        // The time the collector was down counts as silence too.
        const double down = std::max(0.0, wall - saved);
        if (!j.contains("rule")) {
            auto [pit, fresh] = probes_.try_emplace(pid);
            probe_rt &p = pit->second;
            if (fresh)
                ports_[rp_peer{addr, 0}].push_back(pid.port);
            const double silent = j.value("silent", 0.0) + down;
            // A probe silent for 40 seconds at the save, with the collector then down for 20, is
            // placed 60 seconds back. Just after boot this may be negative, which does no harm, as
            // only differences are used.
            p.heard_mono = mono - silent;
            p.heard = j.value("heard", wall - silent);
            p.interval = j.value("interval", 0.0);
            p.last_ts = j.value("last_ts", 0.0);
            continue;
        }
        // Both must match. An alert whose rule was edited or removed in the meantime is not taken
        // up.
        const auto r = by_rule.find(j.value("rule", "") + "\n" + j.value("signature", ""));
        if (r == by_rule.end() || !j["id"].is_array() || j["id"].size() != 4)
            continue;
        skey k{r->second, j.value("type", 0u), pid, {}};
        for (int w = 0; w < 4; w++)
            k.id[w] = j["id"][static_cast<std::size_t>(w)].get<std::uint32_t>();
        if (states_.size() >= max_ || states_.count(k) != 0)
            continue;
        state st;
        st.firing = j.value("firing", false);
        st.run = j.value("run", 0u);
        st.value = j.value("value", 0.0);
        st.peak = j.value("peak", 0.0);
        st.last = j.value("last", 0.0);
        st.started = j.value("started", 0.0);
        st.since = j.value("since", 0.0);
        auto [pit, fresh] = probes_.try_emplace(pid);
        probe_rt &p = pit->second;
        if (fresh)
            ports_[rp_peer{addr, 0}].push_back(pid.port);
        if (p.gen != gen_)
            refresh(p, pid);
        // Counted back from the probe's reports, which start again here.
        // Counted back from a base above any run's length, the same for every
        // state of the probe.
        const std::uint64_t quiet = std::min<std::uint64_t>(j.value("quiet", std::uint64_t{0}), PC_RULE_FOR_MAX);
        p.reports = std::max<std::uint64_t>(p.reports, 2 * PC_RULE_FOR_MAX);
        // Both numbers above keep this from wrapping: reports is at least twice PC_RULE_FOR_MAX
        // and quiet at most once. A key 2 reports quiet at the save is thus 3 quiet at the next
        // report that leaves it out.
        st.seen = p.reports - quiet;
        const pc_rule &ru = rules_[k.rule];
        // The same bookkeeping as in reload(): keys go into active, a firing silence sets its flag
        // and the rest are counted in own_held.
        if (k.type != 0)
            p.active.push_back(k);
        else if (ru.watch == PC_WATCH_SILENT)
            p.silent_firing = p.silent_firing || st.firing;
        else
            p.own_held++;
        // Runs go into runs_, so room() can drop them when the table fills.
        if (st.firing)
            firing_per_rule_[k.rule]++;
        else
            runs_.push_back(k);
        states_.emplace(k, st);
        (*taken)++;
        if (st.firing)
            firing.push_back(describe(k, st));
    }
    return firing;
}
