// The web API's /api/alerts: firing alerts from memory, finished ones from the engine or from the changes kept in memory.
#include "web/api_alerts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "alerts/evaluate.h"
#include "names.h"
#include "web/query.h"
#include "rp_senders.h"

using nlohmann::json;

namespace {

// Takes its alert by value because the name is replaced with the one names gives now, and the
// label and summary are then built from that changed copy. With have_last false, "last" is null:
// finished alerts are passed that way from memory as well as from the engine, whose rows have no
// such column, so both sources answer alike.
json alert_json(pc_alert a, const rp_probe_names &names, bool have_last)
{
    a.name = pc_probe_name(names, a.addr, a.port);
    json labels = json::object();
    for (const auto &[k, v] : a.labels)
        labels[k] = v;
    // Times are cut to whole seconds, so a start of 1000.9 is shown as 1000.
    json j{{"rule", a.rule},
           {"probe", rp_sender_text(a.addr, a.port)},
           {"name", a.name.empty() ? json(nullptr) : json(a.name)},
           {"label", pc_alert_label(a)},
           {"watch", a.has_key ? "key" : pc_watch_name(a.watch)},
           {"unit", pc_watch_unit(a.watch)},
           {"state", a.firing ? "firing" : "resolved"},
           {"threshold", a.threshold},
           {"value", a.value},
           {"peak", a.peak},
           {"started", static_cast<std::int64_t>(std::floor(a.started))},
           {"summary", pc_alert_summary(a)},
           {"labels", std::move(labels)}};
    // What an alert lacks is sent as null rather than left out, so each entry has the same fields.
    j["key"] = a.has_key ? json(pc_alert_key_text(a)) : json(nullptr);
    j["last"] = have_last ? json(a.last) : json(nullptr);
    j["ended"] = a.firing ? json(nullptr) : json(static_cast<std::int64_t>(std::floor(a.ended)));
    j["severity"] = a.severity.empty() ? json(nullptr) : json(a.severity);
    return j;
}

// Empty fields are kept, so a line gives one field more than it has tabs: "a", tab, tab, "b" gives
// three. The column count check in from_engine relies on this when a row has no key.
std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        const std::size_t t = line.find('\t', start);
        f.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
        if (t == std::string::npos)
            return f;
        start = t + 1;
    }
}

// The whole text must be a number: "1.5x" fails. Empty text needs its own test, since strtod then
// stops at the terminator as it does after a full number. *v is written even on failure.
bool to_double(const std::string &s, double *v)
{
    char *end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return !s.empty() && end != nullptr && *end == '\0';
}

// Finished alerts stored in the engine, read back into alerts.
bool from_engine(const pc_alerts &al, const std::string &url, pc_http_clock::time_point until, const std::string &sql,
                 std::vector<pc_alert> *out, std::string *err)
{
    std::string body;
    if (!pc_ask_engine(url, until, sql, &body, err))
        return false;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        // Fields come in the order pc_alerts_sql selects them: time, probe, rule, key, value,
        // peak, threshold, started. A change there must be made here too. A row that does not fit
        // is skipped, and the rest still count.
        const std::vector<std::string> f = split_tabs(line);
        pc_alert a;
        double t = 0, started = 0;
        std::string perr;
        if (f.size() != 8 || !to_double(f[0], &t) || !pc_parse_probe(f[1], &a.addr, &a.port, &perr) ||
            !to_double(f[4], &a.value) || !to_double(f[5], &a.peak) || !to_double(f[6], &a.threshold) ||
            !to_double(f[7], &started))
            continue;
        a.rule = f[2];
        a.ended = t;
        a.started = started;
        a.firing = false;
        // An empty key column means an alert without a key; a key that cannot be parsed drops the
        // row.
        if (!f[3].empty()) {
            a.has_key = pc_parse_key(f[3], &a.key, &perr);
            if (!a.has_key)
                continue;
        }
        // What the rule says now; a rule since removed keeps the unit of its key.
        if (!al.rule_info(a.rule, &a.severity, &a.labels, &a.watch))
            a.watch = a.has_key ? PC_WATCH_KEY : PC_WATCH_RESTART;
        out->push_back(std::move(a));
    }
    return true;
}

} // namespace

// With from 100 and to 200, an alert that ran from 150 to 250 is found, as is one that ended at
// 100, but not one that started at 200. Newest first matters with the limit: it is the oldest that
// are cut.
std::string pc_alerts_sql(const pc_schema &s, bool all, const rp_ip &addr, std::uint16_t port, std::uint32_t from,
                          std::uint32_t to, std::uint64_t limit)
{
    std::string sql = "SELECT toUnixTimestamp(time), probe, rule, key, value, peak, threshold, toUnixTimestamp(started) "
                      "FROM " +
                      s.database + ".alerts WHERE state = 'resolved' AND time >= toDateTime(" + std::to_string(from) +
                      ") AND started < toDateTime(" + std::to_string(to) + ")";
    if (!all)
        sql += " AND probe = " + pc_sql_quote(rp_sender_text(addr, port));
    return sql + " ORDER BY time DESC LIMIT " + std::to_string(limit) + " FORMAT TSV";
}

// status is 400 from the start, so each refused parameter can simply return false. It is still 400
// on success, so it means something only after false. out is written only on success.
bool pc_api_alerts(const pc_alerts *alerts, const std::string &clickhouse, const pc_schema &schema,
                   const rp_probe_names &names, const pc_params &p, double now,
                   const pc_http_clock::time_point *until, json *out, int *status, std::string *err)
{
    *status = 400;
    std::uint64_t limit = 0;
    if (!pc_params_check(p, {"state", "probe", "from", "to", "span", "limit"}, {}, err) ||
        !pc_parse_count(p, "limit", 1, PC_ALERTS_LIMIT_MAX, PC_ALERTS_LIMIT, &limit, err))
        return false;
    const std::string state = pc_param(p, "state").value_or("firing");
    if (state != "firing" && state != "all") {
        *err = "state: '" + state.substr(0, 20) + "' is not firing or all";
        return false;
    }
    bool all = true;
    rp_ip addr{};
    std::uint16_t port = 0;
    if (const auto ps = pc_param(p, "probe"); ps && !ps->empty() && *ps != "all") {
        if (!pc_parse_probe(*ps, &addr, &port, err))
            return false;
        all = false;
    }
    // Firing alerts asked for without a range get the widest one, so old ones are listed too;
    // state=all always goes through the range parser.
    const bool ranged = state == "all" || pc_param(p, "from") || pc_param(p, "to") || pc_param(p, "span");
    pc_range r{0, 0xffffffffu};
    // The end of a range is exclusive, so the current second is rounded up: 1000.7 becomes 1001.
    if (ranged && !pc_parse_range(p, static_cast<std::uint32_t>(now) + 1, &r, err))
        return false;
    json list = json::array();
    json j{{"state", state},
           {"storage", clickhouse.empty() ? "memory" : "clickhouse"},
           {"rules", 0},
           {"firing", 0},
           {"history_max", PC_ALERT_HISTORY}};
    if (ranged) {
        j["from"] = r.from;
        j["to"] = r.to;
    }
    // Having no rules is not an error: the answer is an empty list with zero counts, and the
    // engine is not asked.
    if (alerts == nullptr) {
        j["alerts"] = std::move(list);
        *out = std::move(j);
        return true;
    }
    const pc_alert_stats st = alerts->stats();
    // This total is not narrowed by probe or range, so it can be larger than the number of firing
    // alerts listed.
    std::size_t firing_total = 0;
    for (const auto &f : st.firing)
        firing_total += f.second;
    j["rules"] = st.rules;
    j["firing"] = firing_total;
    std::vector<pc_alert> firing = alerts->firing(all, addr, port);
    std::vector<pc_alert> done;
    // An alert is in the range when its time stamps are, or its times on the
    // collector's clock: a probe's clock far off does not hide it from a
    // question about the last minutes.
    const auto in_range = [&r](const pc_alert &a) {
        // A firing alert has no end yet, so only its start can put it outside. For a range of 1000
        // to 1060, a finished alert stamped 500 to 520 still counts if its since is 1010 and its
        // at is 1030.
        const double end = a.firing ? HUGE_VAL : a.ended;
        const double at = a.firing ? HUGE_VAL : a.at;
        return (end >= r.from && a.started < r.to) || (a.since > 0 && at >= r.from && a.since < r.to);
    };
    // The limit does not cut firing alerts, but they use up its room: with a limit of 10 and 12
    // firing, all 12 are listed and no finished ones.
    for (const pc_alert &a : firing)
        if (in_range(a))
            list.push_back(alert_json(a, names, true));
    if (state == "all") {
        if (!clickhouse.empty()) {
            // Status 0 is no refusal: it tells the caller to ask again with a deadline.
            if (until == nullptr) {
                *status = 0;
                return false;
            }
            if (!from_engine(*alerts, clickhouse, *until, pc_alerts_sql(schema, all, addr, port, r.from, r.to, limit),
                             &done, err)) {
                *status = 503;
                return false;
            }
            j["source"] = "clickhouse";
        } else {
            // The history holds changes to firing too; those are skipped, as firing alerts are
            // already listed above.
            for (const pc_alert &a : alerts->history()) {
                if (a.firing || !in_range(a) ||
                    (!all && (a.addr != addr || a.port != port)))
                    continue;
                done.push_back(a);
            }
            // Turned round so that the cut below keeps the entries from the end of the history.
            std::reverse(done.begin(), done.end());
            j["source"] = "memory";
        }
        // done alone may hold as many as the limit, so the cut has to count the firing alerts
        // already in the list.
        for (const pc_alert &a : done) {
            if (list.size() >= limit)
                break;
            list.push_back(alert_json(a, names, false));
        }
    }
    j["alerts"] = std::move(list);
    *out = std::move(j);
    return true;
}
