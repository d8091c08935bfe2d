// The fleet as the engine holds it: each probe's newest report of the last day, from the roll-ups, behind a short-lived cache.
#include "web/fleet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <tuple>

#include "web/params.h"
#include "store/clickhouse.h"
#include "web/query.h"
#include "rp_senders.h"

namespace {

constexpr rp_peer FLEET_KEY{};  // the any-address sends no reports
constexpr int CONNECT_SECONDS = 1;

std::string table(const pc_schema &s, const char *name)
{
    return s.database + "." + name;
}

bool u32(const std::string &s, std::uint32_t *v)
{
    std::uint64_t n = 0;
    if (!pc_answer_number(s, &n, 0xffffffffu))
        return false;
    *v = static_cast<std::uint32_t>(n);
    return true;
}

// Seconds per report from the start of a run of sequence numbers to its newest.
double interval_of(const rp_report &last, std::uint32_t t, std::uint32_t usec, std::uint32_t seq)
{
    if (t == 0 || last.seq_no <= seq)
        return 0;
    const double dt = (static_cast<double>(last.ts_sec) - t) + (static_cast<double>(last.ts_usec) - usec) / 1e6;
    return dt > 0 ? dt / (last.seq_no - seq) : 0;
}

rp_peer key_of(const rp_ip &addr, std::uint16_t port)
{
    return rp_peer{addr, port};
}

} // namespace

std::string pc_fleet_reports_sql(const pc_schema &s, const pc_probe_sel &sel, std::uint32_t since)
{
    // Whole days hold the states; the newest report then has to be in the window.
    const std::uint32_t day = since / 86400 * 86400;
    std::string cols = "argMaxMerge(last_time) AS t";
    for (const char *c : {"usec", "seq", "localnet", "received", "dropped", "received_delta", "dropped_delta", "event",
                          "records"})
        cols += std::string(", argMaxMerge(last_") + c + ")";
    for (const char *c : {"time", "usec", "seq"})
        cols += std::string(", argMaxIfMerge(base_") + c + ")";
    for (const char *c : {"time", "usec", "seq"})
        cols += std::string(", argMinMerge(first_") + c + ")";
    return "SELECT probe, " + cols + " FROM " + table(s, PC_LATEST_REPORTS) + " WHERE day >= toDateTime(" +
           std::to_string(day) + ")" + pc_probe_cond(sel) + " GROUP BY probe HAVING t >= " + std::to_string(since) +
           " FORMAT TabSeparated";
}

std::string pc_fleet_records_sql(const pc_schema &s, const pc_probe_sel &sel, std::uint32_t since, bool tops)
{
    // Records are stored protocols first, then hosts, each biggest first:
    // the first entry and the first host are the tops. They are picked, and
    // the arrays written out as text, on every row before the newest is
    // chosen: the engine picks the newest of plain strings much faster.
    const auto text = [tops](const char *arr, bool numbers) {
        std::string a = tops ? std::string("arrayFilter((x, i) -> i = 1 OR i = h, ") + arr + ", arrayEnumerate(types))"
                             : std::string(arr);
        if (numbers)
            a = "arrayMap(x -> toString(x), " + a + ")";
        return "arrayStringConcat(" + a + ", ' ')";
    };
    return "SELECT probe, argMax(toUInt32(time), version), argMax(seq, version), argMax(ty, version), argMax(k, "
           "version), argMax(sz, version) FROM (SELECT probe, time, seq, version, " +
           std::string(tops ? "arrayFirstIndex(x -> x >= 128, types) AS h, " : "") + text("types", true) + " AS ty, " +
           text("keys", false) + " AS k, " + text("sizes", true) + " AS sz FROM " + table(s, PC_LATEST_RECORDS) +
           " WHERE time >= toDateTime(" + std::to_string(since) + ")" + pc_probe_cond(sel) +
           ") GROUP BY probe FORMAT TabSeparated";
}

bool pc_parse_fleet_reports(const std::string &tsv, std::vector<pc_stored> *out)
{
    std::istringstream in(tsv);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = pc_split(line, '\t');
        if (f.size() != 17)
            return false;
        pc_stored p{};
        std::string err;
        rp_report &r = p.last;
        in_addr net{};
        std::uint32_t records = 0, bt = 0, bu = 0, bs = 0, ft = 0, fu = 0, fs = 0;
        if (!pc_parse_probe(f[0], &p.addr, &p.port, &err) || !u32(f[1], &r.ts_sec) || !u32(f[2], &r.ts_usec) ||
            !u32(f[3], &r.seq_no) || inet_pton(AF_INET, f[4].c_str(), &net) != 1 || !u32(f[5], &r.recv_pkts) ||
            !u32(f[6], &r.drop_pkts) || !u32(f[7], &p.recv_delta) || !u32(f[8], &p.drop_delta) ||
            f[9].empty() || f[9].size() >= sizeof p.event || !u32(f[10], &records) || !u32(f[11], &bt) ||
            !u32(f[12], &bu) || !u32(f[13], &bs) || !u32(f[14], &ft) || !u32(f[15], &fu) || !u32(f[16], &fs))
            return false;
        for (const char c : f[9])
            if (c < 'a' || c > 'z')
                return false;
        std::memcpy(r.localnet, &net, sizeof r.localnet);
        std::memcpy(p.event, f[9].c_str(), f[9].size() + 1);
        p.records = records;
        // The newest (re)start when the window holds one, else its first report.
        p.interval = bt != 0 ? interval_of(r, bt, bu, bs) : interval_of(r, ft, fu, fs);
        out->push_back(p);
    }
    std::sort(out->begin(), out->end(),
              [](const pc_stored &a, const pc_stored &b) { return std::tie(a.addr, a.port) < std::tie(b.addr, b.port); });
    return true;
}

bool pc_parse_fleet_records(const std::string &tsv, std::vector<pc_stored> *out)
{
    std::istringstream in(tsv);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = pc_split(line, '\t');
        rp_ip addr{};
        std::uint32_t ts = 0, seq = 0;
        std::uint16_t port = 0;
        std::string err;
        if (f.size() != 6 || !pc_parse_probe(f[0], &addr, &port, &err) || !u32(f[1], &ts) || !u32(f[2], &seq))
            return false;
        const std::vector<std::string> types = f[3].empty() ? std::vector<std::string>{} : pc_split(f[3], ' ');
        const std::vector<std::string> keys = f[4].empty() ? std::vector<std::string>{} : pc_split(f[4], ' ');
        const std::vector<std::string> sizes = f[5].empty() ? std::vector<std::string>{} : pc_split(f[5], ' ');
        if (types.size() != keys.size() || types.size() != sizes.size())
            return false;
        const auto it = std::lower_bound(out->begin(), out->end(), std::make_tuple(addr, port),
                                         [](const pc_stored &p, const std::tuple<rp_ip, std::uint16_t> &k) {
                                             return std::tie(p.addr, p.port) < k;
                                         });
        if (it == out->end() || it->addr != addr || it->port != port)
            continue;  // its report is older than the window
        pc_stored &p = *it;
        // Tables of an earlier report than the newest stand while the
        // newest's are on their way, unless the newest carried none.
        const bool same = ts == p.last.ts_sec && seq == p.last.seq_no;
        if (!same && p.records == 0)
            continue;
        p.have_tables = true;
        p.tables_ts = ts;
        p.tables_seq = seq;
        rp_report &r = p.last;
        r.nproto = r.nhost = 0;
        for (const bool hosts : {false, true}) {
            for (std::size_t i = 0; i < types.size() && r.nproto + r.nhost < RP_MAX_RECORDS; i++) {
                std::uint64_t type = 0;
                std::uint32_t size = 0;
                rp_record rec{};
                if (!pc_answer_number(types[i], &type, 0xffff) || !u32(sizes[i], &size))
                    return false;
                if ((type >= 128) != hosts || !pc_key_from_text(static_cast<std::uint32_t>(type), keys[i], &rec))
                    continue;
                rec.size = size;
                r.rec[r.nproto + r.nhost] = rec;
                (hosts ? r.nhost : r.nproto)++;
            }
        }
    }
    return true;
}

pc_fleet::pc_fleet(std::string url, pc_schema s, double ttl)
    : url_(std::move(url)), s_(std::move(s)), ttl_(ttl)
{
}

pc_fleet::~pc_fleet()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> l(m_);
        t = std::move(behind_);
    }
    if (t.joinable())
        t.join();
}

std::shared_ptr<const pc_fleet_answer> pc_fleet::fleet(double now, bool may_wait, bool *later) const
{
    return cached(FLEET_KEY, pc_probe_sel{}, now, true, may_wait, later);
}

std::shared_ptr<const pc_fleet_answer> pc_fleet::probe(const rp_ip &addr, std::uint16_t port, double now,
                                                       bool may_wait, bool *later) const
{
    return cached(key_of(addr, port), pc_probe_sel{false, addr, port}, now, false, may_wait, later);
}

// One question at a time per key: those that come while it is asked get the
// answer before it, or wait for this one when there is none yet. A failed
// question is kept as long as an answer, so an engine that is away is tried
// once per ttl, not once per request. The fleet's question is asked behind
// a recent answer (behind), so that a slow engine never holds up the page.
// Without may_wait, whatever would ask the engine and wait for it, or wait
// for another's question, gives null and *later instead.
std::shared_ptr<const pc_fleet_answer> pc_fleet::cached(const rp_peer &key, const pc_probe_sel &sel, double now,
                                                        bool behind, bool may_wait, bool *later) const
{
    const auto wait_later = [later]() -> std::shared_ptr<const pc_fleet_answer> {
        if (later != nullptr)
            *later = true;
        return nullptr;
    };
    std::unique_lock<std::mutex> l(m_);
    if (slots_.find(key) == slots_.end()) {
        if (slots_.size() >= PC_FLEET_CACHED) {
            const auto t = std::chrono::steady_clock::now();
            for (auto s = slots_.begin(); s != slots_.end();)
                s = !s->second.asking && t - s->second.at >= ttl_ ? slots_.erase(s) : std::next(s);
        }
        if (slots_.size() >= PC_FLEET_CACHED) {
            if (!may_wait)
                return wait_later();
            l.unlock();
            return ask(sel, now);
        }
        slots_.emplace(key, slot{});
    }
    const std::chrono::duration<double> stale(PC_FLEET_STALE);
    for (;;) {
        slot &s = slots_.at(key);
        const auto age = std::chrono::steady_clock::now() - s.at;
        if (s.a && age < ttl_)
            return s.a;
        const bool recent = s.a && age < stale;
        if (s.asking && recent)
            return s.a;
        if (!s.asking && recent && behind) {
            ask_behind(s, key, sel, now);
            return s.a;
        }
        // The fleet's answer held is too old to give as it stands: the
        // question is waited for a moment, and past that the fleet is
        // answered from memory alone, saying so, so that a hanging engine
        // never holds up the list nor fills the engine's pool with it.
        if (behind && s.a) {
            if (!s.asking)
                ask_behind(s, key, sel, now);
            const auto out_since = s.asked_at;
            const auto held_at = s.at;
            const bool done = cv_.wait_until(l, out_since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(PC_FLEET_PATIENCE)),
                                             [&] { return !slots_.at(key).asking; });
            if (done)
                continue;
            const auto t = std::chrono::steady_clock::now();
            auto late = std::make_shared<pc_fleet_answer>();
            late->asked = now;
            late->error = "the engine has not answered the fleet's question in " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t - out_since).count()) +
                          " s (its newest answer is " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t - held_at).count()) +
                          " s old)";
            return late;
        }
        if (!may_wait)
            return wait_later();
        if (!s.asking)
            break;
        cv_.wait(l);
    }
    slots_.at(key).asking = true;
    l.unlock();
    std::shared_ptr<const pc_fleet_answer> a = ask(sel, now);
    keep(key, a);
    return a;
}

// Called with m_ held and no question out for key.
void pc_fleet::ask_behind(slot &s, const rp_peer &key, const pc_probe_sel &sel, double now) const
{
    s.asking = true;
    s.asked_at = std::chrono::steady_clock::now();
    if (behind_.joinable())
        behind_.join();  // done: it cleared asking
    behind_ = std::thread([this, key, sel, now] { keep(key, ask(sel, now)); });
}

void pc_fleet::keep(const rp_peer &key, std::shared_ptr<const pc_fleet_answer> a) const
{
    std::lock_guard<std::mutex> l(m_);
    slot &s = slots_.at(key);
    s.a = std::move(a);
    s.at = std::chrono::steady_clock::now();
    s.asking = false;
    cv_.notify_all();
}

std::shared_ptr<const pc_fleet_answer> pc_fleet::ask(const pc_probe_sel &sel, double now) const
{
    auto a = std::make_shared<pc_fleet_answer>();
    a->asked = now;
    const auto t0 = std::chrono::steady_clock::now();
    const auto since = static_cast<std::uint32_t>(std::max(0.0, now - PC_FLEET_WINDOW));
    pc_clickhouse ch;
    std::string err;
    if (!ch.open(url_, &err)) {
        a->error = err;
        return a;
    }
    // Short limits: the page falls back to memory rather than wait long.
    ch.timeouts(CONNECT_SECONDS, PC_FLEET_SECONDS + 1);
    const std::string settings = "max_execution_time=" + std::to_string(PC_FLEET_SECONDS) + "&readonly=2";
    for (const bool reports : {true, false}) {
        const pc_ch_result r = ch.query(reports ? pc_fleet_reports_sql(s_, sel, since)
                                                : pc_fleet_records_sql(s_, sel, since, sel.all),
                                        settings);
        if (!r.ok) {
            a->error = "the engine did not answer: " + (r.status != 0 ? r.body : r.error).substr(0, 300);
            a->probes.clear();
            return a;
        }
        if (!(reports ? pc_parse_fleet_reports(r.body, &a->probes) : pc_parse_fleet_records(r.body, &a->probes))) {
            a->error = "the engine's answer did not have the expected columns";
            a->probes.clear();
            return a;
        }
    }
    a->ok = true;
    a->took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return a;
}
