// The web API: one table of GET endpoints over the probes' live state and their traffic over time, answered in JSON.
#include "web/api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "web/api_alerts.h"
#include "web/fleet.h"
#include "web/query.h"
#include "rp_addr.h"
#include "rp_names.h"
#include "rp_senders.h"

using nlohmann::json;

namespace {

constexpr std::size_t NAME_MAX_LEN = 256;
constexpr std::uint64_t SERIES_TOP_DEFAULT = 8;

struct failure {
    int status;
    std::string msg;
};

pc_http_reply reply(int status, const json &j)
{
    pc_http_reply r;
    r.status = status;
    r.content_type = "application/json; charset=utf-8";
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    r.body += '\n';
    return r;
}

pc_http_reply error_reply(const failure &f)
{
    return pc_http_error(f.status, f.msg);
}

} // namespace

// What every handler reads: the configuration, the memory, the clock, and
// whether the engine may be asked.
struct pc_api::ctx {
    const pc_api_config &c;
    const pc_history &h;
    const pc_fleet *fleet;  // nullptr without the engine
    double now;
    rp_probe_names_ref names;  // as they stand for the whole of one answer
    // The time by which the engine must have answered; null on the server's
    // own threads, where nothing may wait on it.
    const pc_http_clock::time_point *until;
    mutable std::atomic<bool> later{false};  // the answer needs the engine, and until is null

    bool engine() const { return !c.clickhouse.empty(); }

    // Whether the engine may be asked now; when not, the answer is made again where it may.
    bool asks() const
    {
        if (until != nullptr)
            return true;
        later = true;
        return false;
    }

    // The fleet as the engine holds it, or null when that would wait and may not.
    std::shared_ptr<const pc_fleet_answer> stored_fleet() const
    {
        if (fleet == nullptr)
            return nullptr;
        bool l = false;
        auto a = fleet->fleet(now, until != nullptr, &l);
        if (l)
            later = true;
        return a;
    }

    // The readable forms of a key, as the viewer words them.
    struct key_text {
        char type[32], key[64], name[NAME_MAX_LEN];
        std::string host;
        std::string label;
    };
    key_text key_words(const rp_record &rec) const
    {
        key_text t;
        rp_render_type(rec.type, t.type, sizeof t.type);
        rp_render_key(rec, t.key, sizeof t.key);
        t.name[0] = '\0';
        if (rp_is_host(rec.type)) {
            if (c.resolve && c.resolve(rec, t.name, sizeof t.name))
                t.host = t.name;
            t.name[0] = '\0';
        } else {
            rp_render_name(rec, t.name, sizeof t.name);
        }
        t.label = std::string(t.type) + " " + (t.host.empty() ? t.key : t.host);
        if (t.name[0] != '\0')
            t.label += std::string(" ") + t.name;
        return t;
    }
    json key_json(const rp_record &rec) const
    {
        const key_text t = key_words(rec);
        json j{{"type", rec.type}, {"type_name", t.type}, {"key", t.key}, {"name", t.name}, {"label", t.label}};
        j["host_name"] = t.host.empty() ? json(nullptr) : json(t.host);
        j["host"] = j["host_name"];  // the old name, for one release
        return j;
    }

    // The probe's name from -names, or null: joined here, never stored.
    json name_json(const rp_ip &addr, std::uint16_t port) const
    {
        const std::string *n = rp_probe_name(*names, addr, port);
        return n != nullptr ? json(*n) : json(nullptr);
    }

    json host_json(const rp_ip &addr) const
    {
        const std::string n = host_name(addr);
        return n.empty() ? json(nullptr) : json(n);
    }

    // A probe's own address as a host record, for its host name.
    std::string host_name(const rp_ip &addr) const
    {
        if (!c.resolve)
            return "";
        const rp_record r = rp_ip_record(addr);
        char name[NAME_MAX_LEN];
        return c.resolve(r, name, sizeof name) ? name : "";
    }

    static double quiet_limit(double interval)
    {
        return std::max(PC_SILENT_INTERVALS * (interval > 0 ? interval : 1.0), PC_SILENT_MIN);
    }

    bool silent(const pc_live &l) const { return now - l.heard > quiet_limit(l.seq.interval); }

    // A stored probe is heard at its report's own time stamp, and judged
    // as the engine saw it when it was asked (asked, wall clock), allowing
    // for the way from a datagram into the engine.
    static double heard(const pc_stored &s) { return s.last.ts_sec + s.last.ts_usec / 1e6; }
    static bool silent(const pc_stored &s, double asked)
    {
        return asked - heard(s) > quiet_limit(s.interval) + PC_STORE_LAG;
    }

    // Memory keeps a probe heard here, unless it has gone quiet here while
    // the engine holds a newer report of it (another collector took it over).
    bool live_wins(const pc_live &l, const pc_stored &s) const
    {
        return !silent(l) || std::tie(l.last.ts_sec, l.last.ts_usec) >= std::tie(s.last.ts_sec, s.last.ts_usec);
    }

    static std::string net_text(const rp_report &r)
    {
        char net[16];
        std::snprintf(net, sizeof net, "%u.%u.%u.%u", r.localnet[0], r.localnet[1], r.localnet[2], r.localnet[3]);
        return net;
    }

    json health(const pc_live &l) const
    {
        const rp_report &r = l.last;
        json j{{"probe", rp_sender_text(l.addr, l.port)},
               {"name", name_json(l.addr, l.port)},
               {"host_name", host_json(l.addr)},
               {"source", "live"},
               {"localnet", net_text(r)},
               {"seq", r.seq_no},
               {"ts", r.ts_sec},
               {"heard", l.heard},
               {"age", std::max(0.0, now - l.heard)},
               {"silent", silent(l)},
               {"received", r.recv_pkts},
               {"dropped", r.drop_pkts},
               {"received_delta", l.seq.recv_delta},
               {"dropped_delta", l.seq.drop_delta},
               {"reports", l.seq.taken},
               {"lost", l.seq.lost},
               {"restarts", l.seq.restarts},
               {"late", l.seq.late},
               {"duplicates", l.seq.duplicates},
               {"bad", l.bad},
               {"history", l.ring}};
        j["interval"] = l.seq.interval > 0 ? json(l.seq.interval) : json(nullptr);
        return j;
    }

    // The same fields from the engine's newest report. The counts of the
    // sequence (reports, lost, ...) are those of a collector's memory, which
    // the engine does not keep: null.
    json health(const pc_stored &s, double asked) const
    {
        const rp_report &r = s.last;
        json j{{"probe", rp_sender_text(s.addr, s.port)},
               {"name", name_json(s.addr, s.port)},
               {"host_name", host_json(s.addr)},
               {"source", "store"},
               {"localnet", net_text(r)},
               {"seq", r.seq_no},
               {"ts", r.ts_sec},
               {"heard", heard(s)},
               {"age", std::max(0.0, now - heard(s))},
               {"silent", silent(s, asked)},
               {"received", r.recv_pkts},
               {"dropped", r.drop_pkts},
               {"received_delta", s.recv_delta},
               {"dropped_delta", s.drop_delta},
               {"event", s.event},
               {"reports", nullptr},
               {"lost", nullptr},
               {"restarts", nullptr},
               {"late", nullptr},
               {"duplicates", nullptr},
               {"bad", nullptr},
               {"history", 0}};
        j["interval"] = s.interval > 0 ? json(s.interval) : json(nullptr);
        return j;
    }

    // The link's bytes in a report: its EtherTypes, under which every frame
    // counts once. A capture without link headers has none: 0.
    static std::uint64_t link_bytes(const rp_report &r)
    {
        std::uint64_t eth = 0;
        for (int i = 0; i < r.nproto; i++)
            if (r.rec[i].type == static_cast<std::uint32_t>(TYPE_ETH))
                eth += r.rec[i].size;
        return eth;
    }

    // One table of the newest report, with rate and share of the link: a
    // frame counts under several entries of a table, once in the link.
    json table(const rp_report &r, double interval, bool hosts) const
    {
        const int b = hosts ? r.nproto : 0;
        const int e = hosts ? r.nproto + r.nhost : r.nproto;
        const std::uint64_t total = link_bytes(r);
        json rows = json::array();
        for (int i = b; i < e; i++) {
            json k = key_json(r.rec[i]);
            k["bytes"] = r.rec[i].size;
            k["bps"] = interval > 0 ? json(r.rec[i].size * 8.0 / interval) : json(nullptr);
            k["share"] = total > 0 ? json(static_cast<double>(r.rec[i].size) / static_cast<double>(total)) : json(nullptr);
            rows.push_back(std::move(k));
        }
        return rows;
    }

    std::string storage() const { return engine() ? "clickhouse" : "memory"; }

    // The probe a question names, if it names one; 404 for one never heard of.
    bool probe_sel(const pc_params &p, pc_probe_sel *sel, failure *f) const
    {
        const auto s = pc_param(p, "probe");
        if (!s || s->empty() || *s == "all") {
            sel->all = true;
            return true;
        }
        std::string err;
        if (!pc_parse_probe(*s, &sel->addr, &sel->port, &err)) {
            *f = {400, err};
            return false;
        }
        sel->all = false;
        pc_live l;
        if (h.probe(sel->addr, sel->port, &l))
            return true;
        if (engine()) {
            // The engine may hold the reports of a probe that is not live now.
            bool known = false;
            if (!asks()) {
                *f = {503, "the engine is asked elsewhere"};
                return false;
            }
            if (!pc_query_probe_known(c.clickhouse, *until, c.schema, *sel, &known, &err)) {
                *f = {503, err};
                return false;
            }
            if (known)
                return true;
        }
        *f = {404, "no probe " + *s + " is known here"};
        return false;
    }

    // The newest time stamp of the selection: from memory, else from the engine.
    // Of one probe, the engine is asked too when memory has nothing newer
    // than what makes it silent here: another collector may hear it now.
    std::uint32_t latest(const pc_probe_sel &sel) const
    {
        std::uint32_t t = h.latest(sel);
        pc_live l;
        const bool quiet = !sel.all && (!h.probe(sel.addr, sel.port, &l) || silent(l));
        if ((t == 0 || quiet) && engine() && asks()) {
            std::string err;
            std::uint32_t stored = 0;
            if (pc_query_latest(c.clickhouse, *until, c.schema, sel, &stored, &err))
                t = std::max(t, stored);
        }
        return t == 0 ? static_cast<std::uint32_t>(now) : t;
    }

    bool range(const pc_params &p, const pc_probe_sel &sel, pc_range *r, failure *f) const
    {
        std::string err;
        const std::uint32_t l = latest(sel);
        // The newest report's second is inside the default range.
        if (!pc_parse_range(p, l == 0xffffffffu ? l : l + 1, r, &err)) {
            *f = {400, err};
            return false;
        }
        return true;
    }

    json range_json(const pc_range &r) const { return json{{"from", r.from}, {"to", r.to}}; }

    json top_json(const std::vector<pc_top_entry> &top, const pc_range &r) const
    {
        json rows = json::array();
        const double span = r.to - r.from;
        for (const pc_top_entry &t : top) {
            json k = key_json(t.rec);
            k["bytes"] = t.bytes;
            k["bps"] = static_cast<double>(t.bytes) * 8.0 / span;
            k["probes"] = t.nprobes;
            k["seen_on"] = t.probes;
            // Beside it, not in it, so that readers of seen_on keep their strings.
            json named = json::array();
            for (const std::string &at : t.probes) {
                rp_peer who{};
                named.push_back(rp_peer_parse(at.c_str(), &who) ? name_json(who.addr, who.port) : json(nullptr));
            }
            k["seen_on_names"] = std::move(named);
            rows.push_back(std::move(k));
        }
        return rows;
    }

    bool top(const pc_probe_sel &sel, const pc_range &r, bool hosts, std::size_t limit,
             std::vector<pc_top_entry> *out, pc_source *src, failure *f) const
    {
        if (!engine()) {
            *out = h.top(sel, r.from, r.to, hosts, limit);
            *src = PC_SRC_MEMORY;
            return true;
        }
        std::string err;
        if (!asks()) {
            *f = {503, "the engine is asked elsewhere"};
            return false;
        }
        if (!pc_query_top(c.clickhouse, *until, c.schema, sel, r.from, r.to, hosts, limit, out, src, &err)) {
            *f = {503, err};
            return false;
        }
        return true;
    }
};

namespace {

using ctx = pc_api::ctx;
using handler = bool (*)(const ctx &, const pc_params &, json *, failure *);

bool api_probes(const ctx &x, const pc_params &p, json *out, failure *f)
{
    std::string err;
    std::uint64_t limit = 0;
    if (!pc_params_check(p, {"q", "limit"}, {}, &err) ||
        !pc_parse_count(p, "limit", 1, PC_FLEET_MAX, PC_FLEET_LIMIT, &limit, &err)) {
        *f = {400, err};
        return false;
    }
    // As the page's search box: any part of the address, name, host name or local network, in any case.
    const auto lower = [](std::string v) {
        for (char &ch : v)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return v;
    };
    const std::string q = lower(pc_param(p, "q").value_or(""));
    const std::vector<pc_live> live = x.h.fleet();
    const std::shared_ptr<const pc_fleet_answer> st = x.stored_fleet();
    if (x.later)
        return false;
    // Every probe once: from memory, or from the engine when it is not
    // heard here or has moved on to another collector.
    struct item {
        rp_ip addr;
        std::uint16_t port;
        const pc_live *l;
        const pc_stored *s;
    };
    std::vector<item> all;
    all.reserve(live.size() + (st ? st->probes.size() : 0));
    std::unordered_map<rp_peer, std::size_t> at;
    at.reserve(live.size());
    for (const pc_live &l : live) {
        at.emplace(rp_peer{l.addr, l.port}, all.size());
        all.push_back({l.addr, l.port, &l, nullptr});
    }
    const std::vector<pc_stored> none;
    for (const pc_stored &s : st ? st->probes : none) {
        const auto it = at.find(rp_peer{s.addr, s.port});
        if (it == at.end())
            all.push_back({s.addr, s.port, nullptr, &s});
        else if (!x.live_wins(*all[it->second].l, s))
            all[it->second] = {s.addr, s.port, nullptr, &s};
    }
    std::sort(all.begin(), all.end(),
              [](const item &a, const item &b) { return std::tie(a.addr, a.port) < std::tie(b.addr, b.port); });
    json list = json::array();
    std::size_t matched = 0, silent = 0, from_store = 0;
    std::uint32_t latest = 0;
    for (const item &it : all) {
        const rp_report &r = it.l ? it.l->last : it.s->last;
        latest = std::max(latest, r.ts_sec);
        if (it.l ? x.silent(*it.l) : x.silent(*it.s, st->asked))
            silent++;
        if (it.s)
            from_store++;
        // Matched on the text alone: the answer's entries are built only
        // for those it carries, which with a large fleet is most of the work.
        if (!q.empty() && rp_sender_text(it.addr, it.port).find(q) == std::string::npos &&
            lower(x.host_name(it.addr)).find(q) == std::string::npos && x.net_text(r).find(q) == std::string::npos) {
            const std::string *n = rp_probe_name(*x.names, it.addr, it.port);
            if (n == nullptr || lower(*n).find(q) == std::string::npos)
                continue;
        }
        matched++;
        if (list.size() >= limit)
            continue;
        json j = it.l ? x.health(*it.l) : x.health(*it.s, st->asked);
        j["host"] = j["host_name"];  // the old name, for one release
        j["top_proto"] = r.nproto > 0 ? json(x.key_words(r.rec[0]).label) : json(nullptr);
        j["top_host"] = r.nhost > 0 ? json(x.key_words(r.rec[r.nproto]).label) : json(nullptr);
        list.push_back(std::move(j));
    }
    *out = json{{"now", x.now},
                {"latest", latest},
                {"storage", x.storage()},
                {"store", !st ? "off" : st->ok ? "ok" : "away"},
                {"store_error", st && !st->ok ? json(st->error) : json(nullptr)},
                {"store_asked", st ? json(st->asked) : json(nullptr)},
                {"store_took", st && st->ok ? json(st->took) : json(nullptr)},
                {"history_reports", x.h.ring_reports()},
                {"history_full", x.h.ring_full()},
                {"silent_intervals", PC_SILENT_INTERVALS},
                {"total", all.size()},
                {"live", all.size() - from_store},
                {"stored", from_store},
                {"silent", silent},
                {"matched", matched},
                {"probes", std::move(list)}};
    return true;
}

bool api_probe(const ctx &x, const pc_params &p, json *out, failure *f)
{
    std::string err;
    if (!pc_params_check(p, {"probe"}, {}, &err)) {
        *f = {400, err};
        return false;
    }
    const auto s = pc_param(p, "probe");
    if (!s) {
        *f = {400, "probe: missing; give the probe as address:port or by its name"};
        return false;
    }
    rp_ip addr{};
    std::uint16_t port = 0;
    if (!pc_parse_probe(*s, &addr, &port, &err)) {
        *f = {400, err};
        return false;
    }
    pc_live l;
    const bool here = x.h.probe(addr, port, &l);
    // The engine is asked only about a probe not heard here, or gone quiet here.
    std::shared_ptr<const pc_fleet_answer> st;
    if (x.fleet && (!here || x.silent(l))) {
        bool later = false;
        st = x.fleet->probe(addr, port, x.now, x.until != nullptr, &later);
        if (later) {
            x.later = true;
            return false;
        }
    }
    const pc_stored *sp = st && st->ok && !st->probes.empty() ? &st->probes[0] : nullptr;
    if (sp && here && x.live_wins(l, *sp))
        sp = nullptr;
    if (!here && !sp) {
        if (st && !st->ok)
            *f = {503, "no probe " + *s + " has sent a report here, and " + st->error};
        else
            *f = {404, "no probe " + *s + (x.fleet ? " has reported within the last day"
                                                  : " has sent a report since the collector started")};
        return false;
    }
    json j = sp ? x.health(*sp, st->asked) : x.health(l);
    const rp_report &r = sp ? sp->last : l.last;
    const double interval = sp ? sp->interval : l.seq.interval;
    j["usec"] = r.ts_usec;
    j["storage"] = x.storage();
    j["history_reports"] = x.h.ring_reports();
    j["history_full"] = x.h.ring_full();
    const std::uint64_t link = x.link_bytes(r);
    j["link_bytes"] = link > 0 ? json(link) : json(nullptr);
    j["proto_table"] = x.table(r, interval, false);
    j["host_table"] = x.table(r, interval, true);
    // The old names, for one release: host was the host table here.
    j["proto"] = j["proto_table"];
    j["host"] = j["host_table"];
    if (sp) {
        j["tables_seq"] = sp->have_tables ? json(sp->tables_seq) : json(nullptr);
        j["store_asked"] = st->asked;
    }
    *out = std::move(j);
    return true;
}

bool api_top(const ctx &x, const pc_params &p, json *out, failure *f)
{
    std::string err;
    pc_probe_sel sel;
    pc_range r{};
    std::uint64_t limit = 0;
    pc_table_pick pick = PC_PICK_BOTH;
    if (!pc_params_check(p, {"probe", "from", "to", "span", "limit", "table"}, {}, &err) ||
        !pc_parse_count(p, "limit", 1, PC_MAX_LIMIT, 10, &limit, &err) ||
        !pc_parse_table(p, PC_PICK_BOTH, &pick, &err)) {
        *f = {400, err};
        return false;
    }
    if (!x.probe_sel(p, &sel, f) || !x.range(p, sel, &r, f))
        return false;
    // The tables' questions are asked on threads of their own, which must not find out late.
    if (x.engine() && !x.asks())
        return false;
    json j = x.range_json(r);
    j["probe"] = sel.all ? json(nullptr) : json(rp_sender_text(sel.addr, sel.port));
    j["name"] = sel.all ? json(nullptr) : x.name_json(sel.addr, sel.port);
    j["storage"] = x.storage();
    // The two tables are two questions to the engine: asked side by side.
    struct table_answer {
        bool ok = true;
        std::vector<pc_top_entry> top;
        pc_source src = PC_SRC_MEMORY;
        failure f{500, ""};
    };
    table_answer t[2];
    std::vector<std::thread> ask;
    for (const bool hosts : {false, true}) {
        if ((pick == PC_PICK_PROTO && hosts) || (pick == PC_PICK_HOST && !hosts))
            continue;
        table_answer &a = t[hosts ? 1 : 0];
        ask.emplace_back([&x, &sel, &r, hosts, limit, &a] { a.ok = x.top(sel, r, hosts, limit, &a.top, &a.src, &a.f); });
    }
    for (std::thread &th : ask)
        th.join();
    pc_source src = PC_SRC_MEMORY;
    for (const bool hosts : {false, true}) {
        if ((pick == PC_PICK_PROTO && hosts) || (pick == PC_PICK_HOST && !hosts))
            continue;
        const table_answer &a = t[hosts ? 1 : 0];
        if (!a.ok) {
            *f = a.f;
            return false;
        }
        src = a.src;
        j[hosts ? "host_table" : "proto_table"] = x.top_json(a.top, r);
        // The old names, for one release.
        j[hosts ? "host" : "proto"] = j[hosts ? "host_table" : "proto_table"];
        if (!hosts) {
            // The link over the range: the EtherTypes among the protocols,
            // which are the biggest entries, each frame under one of them.
            std::uint64_t link = 0;
            for (const pc_top_entry &e : a.top)
                link += e.rec.type == static_cast<std::uint32_t>(TYPE_ETH) ? e.bytes : 0;
            j["link_bytes"] = link > 0 ? json(link) : json(nullptr);
        }
    }
    j["source"] = pc_source_name(src);
    *out = std::move(j);
    return true;
}

bool api_series(const ctx &x, const pc_params &p, json *out, failure *f)
{
    std::string err;
    pc_probe_sel sel;
    pc_range r{};
    std::uint64_t ntop = 0;
    pc_table_pick pick = PC_PICK_PROTO;
    if (!pc_params_check(p, {"probe", "from", "to", "span", "step", "key", "top", "table"}, {"key"}, &err) ||
        !pc_parse_count(p, "top", 1, PC_MAX_KEYS, SERIES_TOP_DEFAULT, &ntop, &err) ||
        !pc_parse_table(p, PC_PICK_PROTO, &pick, &err)) {
        *f = {400, err};
        return false;
    }
    const std::vector<std::string> keytext = pc_param_all(p, "key");
    if (keytext.size() > static_cast<std::size_t>(PC_MAX_KEYS)) {
        *f = {400, "key: " + std::to_string(keytext.size()) + " keys asked for; at most " +
                       std::to_string(PC_MAX_KEYS) + " series at once"};
        return false;
    }
    if (!keytext.empty() && (pc_param(p, "top") || pc_param(p, "table"))) {
        *f = {400, "give either key (the series wanted) or top and table (the biggest keys), not both"};
        return false;
    }
    if (pick == PC_PICK_BOTH) {
        *f = {400, "table: a series is of one table, proto or host"};
        return false;
    }
    std::vector<rp_record> keys;
    for (const std::string &k : keytext) {
        rp_record rec{};
        if (!pc_parse_key(k, &rec, &err)) {
            *f = {400, err};
            return false;
        }
        // A key asked for twice (tcp:443 and 16:443) is one series.
        if (std::none_of(keys.begin(), keys.end(), [&](const rp_record &o) { return pc_key_id(o) == pc_key_id(rec); }))
            keys.push_back(rec);
    }
    if (!x.probe_sel(p, &sel, f) || !x.range(p, sel, &r, f))
        return false;
    // Steps under a minute come from the raw rows, which only short ranges
    // may read: the rows of one probe lie together, those of all do not.
    const std::uint32_t raw_limit = sel.all ? PC_RAW_RANGE_ALL : PC_RAW_RANGE;
    const bool long_range = x.engine() && r.to - r.from > raw_limit;
    std::uint32_t step = 0;
    if (!pc_parse_step(p, r, long_range ? 60 : 1, &step, &err)) {
        *f = {400, err};
        return false;
    }
    if (long_range && step % 60 != 0) {
        *f = {400, "step " + std::to_string(step) + " s: over more than " + std::to_string(PC_RAW_RANGE / 3600) +
                       " hours (" + std::to_string(PC_RAW_RANGE_ALL / 60) +
                       " minutes for all probes at once) the step must be whole minutes"};
        return false;
    }
    pc_source src = PC_SRC_MEMORY;
    if (keys.empty()) {
        std::vector<pc_top_entry> top;
        if (!x.top(sel, r, pick == PC_PICK_HOST, ntop, &top, &src, f))
            return false;
        for (const pc_top_entry &t : top)
            keys.push_back(t.rec);
    }
    pc_series s;
    if (x.engine()) {
        if (!x.asks())
            return false;
        if (!pc_query_series(x.c.clickhouse, *x.until, x.c.schema, sel, r.from, r.to, step, keys, &s, &src, &err)) {
            *f = {503, err};
            return false;
        }
    } else {
        s = x.h.series(sel, r.from, r.to, step, keys);
        src = PC_SRC_MEMORY;
    }
    json series = json::array();
    for (std::size_t k = 0; k < s.keys.size(); k++) {
        json e = x.key_json(s.keys[k]);
        json bps = json::array();
        std::uint64_t total = 0;
        for (const std::uint64_t b : s.bytes[k]) {
            bps.push_back(static_cast<double>(b) * 8.0 / step);
            total += b;
        }
        e["bytes"] = total;
        e["bps"] = std::move(bps);
        series.push_back(std::move(e));
    }
    json j{{"from", s.from},
           {"to", s.from + s.points * step},
           {"step", step},
           {"points", s.points},
           {"source", pc_source_name(src)},
           {"storage", x.storage()},
           {"series", std::move(series)}};
    j["probe"] = sel.all ? json(nullptr) : json(rp_sender_text(sel.addr, sel.port));
    j["name"] = sel.all ? json(nullptr) : x.name_json(sel.addr, sel.port);
    *out = std::move(j);
    return true;
}

// The alerts' own parameters and answers live in web/api_alerts.cpp.
bool api_alerts(const ctx &x, const pc_params &p, json *out, failure *f)
{
    // An unknown probe is refused as on every other endpoint; a probe that
    // cannot be parsed, or an engine that does not answer, is left to the
    // alerts' own answer, which words the one and still has memory's alerts.
    pc_probe_sel sel;
    failure unknown{0, ""};
    if (!x.probe_sel(p, &sel, &unknown) && unknown.status == 404) {
        *f = unknown;
        return false;
    }
    if (x.later)
        return false;
    if (!pc_api_alerts(x.c.alerts, x.c.clickhouse, x.c.schema, *x.names, p, x.now, x.until, out, &f->status,
                       &f->msg)) {
        if (f->status == 0)
            x.later = true;
        return false;
    }
    // The probe's own host name, under the name it has everywhere.
    for (json &a : (*out)["alerts"]) {
        rp_peer who{};
        const std::string at = a.value("probe", "");
        a["host_name"] = rp_peer_parse(at.c_str(), &who) ? x.host_json(who.addr) : json(nullptr);
    }
    return true;
}

// The ports of the probes known at the address of e, here or in the engine,
// that e names: not those the file names with their port.
std::vector<std::uint16_t> ports_named(const ctx &x, const rp_probe_entry &e)
{
    std::vector<std::uint16_t> ports;
    const rp_ip &at = e.addr;
    const auto take = [&](const rp_ip &addr, std::uint16_t port) {
        const std::string *n = addr == at ? rp_probe_name(*x.names, addr, port) : nullptr;
        if (n != nullptr && *n == e.name)
            ports.push_back(port);
    };
    for (const pc_live &l : x.h.fleet())
        take(l.addr, l.port);
    if (const auto st = x.stored_fleet())
        for (const pc_stored &s : st->probes)
            take(s.addr, s.port);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// probe=NAME becomes the probe's address:port, so every endpoint that takes
// a probe takes its name. A name of a whole address stands for the one probe
// known there that it names. An unknown name is refused as an unknown probe
// is; what cannot be a name is left to the endpoint, which words its fault.
bool probe_by_name(const ctx &x, const pc_params &p, pc_params *named, failure *f)
{
    const auto s = pc_param(p, "probe");
    std::string why;
    if (!s || *s == "all" || x.names->entries.empty() || !rp_probe_name_ok(*s, &why))
        return true;
    const rp_probe_entry *e = rp_probe_by_name(*x.names, *s);
    if (e == nullptr) {
        *f = {404, "no probe " + s->substr(0, 80) + " is known here"};
        return false;
    }
    std::uint16_t port = e->port;
    if (!e->has_port) {
        const std::vector<std::uint16_t> ports = ports_named(x, *e);
        if (ports.empty()) {
            *f = {404, "no probe " + *s + " (" + rp_probe_entry_address(*e) + ") is known here"};
            return false;
        }
        if (ports.size() > 1) {
            *f = {400, "probe: " + *s + " names every probe of " + rp_probe_entry_address(*e) + ", and " +
                           std::to_string(ports.size()) + " are known there: give address:port"};
            return false;
        }
        port = ports[0];
    }
    *named = p;
    for (auto it = named->lower_bound("probe"); it != named->upper_bound("probe"); ++it)
        it->second = rp_sender_text(e->addr, port);
    return true;
}

struct endpoint {
    const char *path;
    handler fn;
};

// Every endpoint of the API.
constexpr endpoint ENDPOINTS[] = {
    {"/api/probes", api_probes},
    {"/api/probe", api_probe},
    {"/api/top", api_top},
    {"/api/series", api_series},
    {"/api/alerts", api_alerts},
};

} // namespace

pc_api::pc_api(pc_api_config c, const pc_history &h) : c_(std::move(c)), h_(h)
{
    if (!c_.clickhouse.empty())
        fleet_ = std::make_unique<pc_fleet>(c_.clickhouse, c_.schema);
}

pc_api::~pc_api() = default;

pc_web_verdict pc_api::answer(const std::string &path, const pc_params &p, const pc_http_clock::time_point *until,
                              pc_http_reply *out) const
{
    if (path.rfind("/api/", 0) != 0 && path != "/api")
        return PC_WEB_NONE;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const double now = c_.clock ? c_.clock() : static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    const ctx x{c_, h_, fleet_.get(), now,
                c_.names != nullptr ? c_.names->get() : std::make_shared<const rp_probe_names>(), until};
    for (const endpoint &e : ENDPOINTS) {
        if (path != e.path)
            continue;
        json j;
        failure f{500, ""};
        pc_params named;
        const bool named_ok = probe_by_name(x, p, &named, &f);
        const bool ok = named_ok && e.fn(x, named.empty() ? p : named, &j, &f);
        if (x.later)
            return PC_WEB_LATER;
        *out = ok ? reply(200, j) : error_reply(f);
        return PC_WEB_ANSWERED;
    }
    std::string names;
    for (const endpoint &e : ENDPOINTS)
        names += names.empty() ? std::string(e.path) : std::string(", ") + e.path;
    *out = error_reply({404, "no such endpoint: " + path + " (there are " + names + ")"});
    return PC_WEB_ANSWERED;
}
