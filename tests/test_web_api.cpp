// The web API against crafted reports of known sizes, with the engine and without: every endpoint, and every kind of bad input.
#include <set>

#include "engine_env.h"
#include "test_web_common.h"

using nlohmann::json;

namespace {

const auto *const env = add_program_engine("Asia/Kolkata");

constexpr std::uint32_t T0 = 1765998000;  // a whole UTC hour
constexpr std::uint32_t EVERY = 10;       // seconds between reports
constexpr std::uint32_t LONG_REPORTS = 2880;  // eight hours
constexpr std::uint32_t SHORT_REPORTS = 60;

// One record as stored: which probe, when, the key as the API names it, bytes.
struct row {
    int probe;
    std::uint32_t ts;
    std::string key;  // "tcp:443"
    long long bytes;
};

// Pairs the API's spelling of a key with its record on the wire. The size stays 0 in the table,
// and feed_all fills it in on a copy.
struct key_def {
    const char *key;
    wrec rec;
};

// Probes 0 and 1 carry IPv4 traffic for eight hours, probe 2 IPv6 for ten minutes.
const key_def KEYS[3][4] = {
    {{"tcp:443", {16, 0, {443, 0, 0, 0}}},
     {"udp:53", {17, 0, {53, 0, 0, 0}}},
     {"host:192.0.2.1", {129, 0, {0xc0000201, 0, 0, 0}}},
     {"host:198.51.100.7", {129, 0, {0xc6336407, 0, 0, 0}}}},
    {{"tcp:443", {16, 0, {443, 0, 0, 0}}},
     {"tcp:22", {16, 0, {22, 0, 0, 0}}},
     {"host:192.0.2.1", {129, 0, {0xc0000201, 0, 0, 0}}},
     {"host:203.0.113.9", {129, 0, {0xcb007109, 0, 0, 0}}}},
    {{"tcp6:80", {41, 0, {80, 0, 0, 0}}},
     {"eth:0x86dd", {1, 0, {0x86dd, 0, 0, 0}}},
     {"host6:2001:db8::1", {130, 0, {0x20010db8, 0, 0, 1}}},
     {"host6:2001:db8::2", {130, 0, {0x20010db8, 0, 0, 2}}}},
};

// Sizes that differ by probe, key and report, so that no two sums agree by chance.
std::uint32_t size_of(int p, int k, std::uint32_t i)
{
    const auto uk = static_cast<std::uint32_t>(k);
    // The middle and last terms add at most 74 + 100, less than the 1000 between neighbouring k,
    // so within one report sizes fall as k rises. The checks on list order rely on this. For
    // example p = 2, k = 0, i = 59 gives 4000 + 74 + 177 % 101 = 4150.
    return 1000 * (4 - uk) + 37 * static_cast<std::uint32_t>(p) + (i * (uk + 3)) % 101;
}

// senders, names and reports share the probe number as their index, and row.probe refers to the
// same number. The senders live as long as the fixture, so their ports stay taken and a probe
// keeps its name. rows is the model that answers are checked against.
struct fixture {
    web_collector c;
    std::vector<std::unique_ptr<wsender>> senders;
    std::vector<std::string> names;
    std::vector<row> rows;
    std::vector<std::uint32_t> reports;
};

bool feed_all(fixture &f)
{
    for (int p = 0; p < 3; p++) {
        // Probes here share one address, so the source port is what tells them apart and gives a
        // probe its name.
        f.senders.push_back(std::make_unique<wsender>());
        f.names.push_back("127.0.0.1:" + std::to_string(f.senders.back()->port()));
        const std::uint32_t n = p < 2 ? LONG_REPORTS : SHORT_REPORTS;
        f.reports.push_back(n);
        for (std::uint32_t i = 0; i < n; i++) {
            // Time stamps are made up, so eight hours of reports go out without waiting for them.
            // Probe 2 starts an hour late: its 60 reports run from T0 + 3600 to T0 + 4190.
            const std::uint32_t ts = T0 + i * EVERY + (p == 2 ? 3600 : 0);
            std::vector<wrec> recs;
            for (int k = 0; k < 4; k++) {
                wrec r = KEYS[p][k].rec;
                // The same size goes into the datagram and into the model's row, so the two cannot
                // drift apart.
                r.size = size_of(p, k, i);
                recs.push_back(r);
                f.rows.push_back({p, ts, KEYS[p][k].key, r.size});
            }
            // Sequence numbers start at 1 and have no gaps, which is why the fleet check can
            // expect a lost count of 0.
            if (!f.senders.back()->send(make_report(i + 1, ts, 100 * (i + 1), recs), f.c.port))
                return false;
            // UDP has no flow control, and a burst can overflow the receiver's socket buffer. One
            // dropped datagram would make the report and row counts fall short for good.
            if (i % 64 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

bool hosts_key(const std::string &k)
{
    // Searching backwards from position 0 makes this a prefix test, so "host:" and "host6:" both
    // match, and protocol names such as "tcp6:" do not.
    return k.rfind("host", 0) == 0;
}

// The model's answers, worked out from the rows alone.
std::map<std::string, long long> model_top(const fixture &f, int probe, std::uint32_t from, std::uint32_t to, bool hosts)
{
    // The range is half open: a row stamped exactly at to is left out. A negative probe sums over
    // the fleet, and hosts picks which of the two tables is added up.
    std::map<std::string, long long> m;
    for (const row &r : f.rows)
        if ((probe < 0 || r.probe == probe) && r.ts >= from && r.ts < to && hosts_key(r.key) == hosts)
            m[r.key] += r.bytes;
    return m;
}

std::map<std::string, std::set<int>> model_seen(const fixture &f, std::uint32_t from, std::uint32_t to)
{
    // Both tables share one map, since type prefixes keep their keys apart. The set reduces a
    // probe's many rows for a key to one entry.
    std::map<std::string, std::set<int>> m;
    for (const row &r : f.rows)
        if (r.ts >= from && r.ts < to)
            m[r.key].insert(r.probe);
    return m;
}

std::map<std::string, long long> top_of(const json &list)
{
    // Rebuilds the "type:key" spelling the model uses. The map drops the list's order, so
    // comparisons made through it check keys and sums, not ranking.
    std::map<std::string, long long> m;
    for (const json &e : list)
        m[e["type_name"].get<std::string>() + ":" + e["key"].get<std::string>()] = e["bytes"].get<long long>();
    return m;
}

std::string q(const fixture &f, int probe, std::uint32_t from, std::uint32_t to)
{
    // A negative probe leaves the parameter out, which asks about the whole fleet. The text has no
    // leading "&", so callers put their own separator before it.
    std::string s = "from=" + std::to_string(from) + "&to=" + std::to_string(to);
    if (probe >= 0)
        s += "&probe=" + f.names[static_cast<std::size_t>(probe)];
    return s;
}

struct bad_case {
    const char *path;
    int status;
    const char *message;  // a part of the error text
};

// Wrong input of every kind; the answer names what was wrong.
const bad_case BAD[] = {
    {"/api/series?from=200&to=100", 400, "the range is the wrong way round: from 200 is after to 100"},
    {"/api/top?from=100&to=100", 400, "the range is empty"},
    {"/api/series?from=0&to=86400&step=1", 400, "gives 86400 points; at most 5000"},
    {"/api/series?from=0&to=4000000000", 400, "days; at most 400 days at once"},
    {"/api/top?from=yesterday", 400, "from: 'yesterday' is not a time"},
    {"/api/top?to=2026-02-30T00:00:00Z", 400, "to: '2026-02-30T00:00:00Z' is not a time"},
    {"/api/top?from=5000000000", 400, "is not a time"},
    {"/api/top?from=%00", 400, "the request target holds a NUL byte (%00)"},
    {"/api/top?junk=1", 400, "unknown parameter 'junk' (this takes probe, from, to, span, limit, table)"},
    {"/api/top?span=0", 400, "span: '0' is not a whole number of seconds"},
    {"/api/series?span=60&from=1", 400, "give from or span, not both"},
    {"/api/probes?probe=1", 400, "unknown parameter 'probe'"},
    {"/api/top?from=1&from=2", 400, "parameter 'from' given more than once"},
    {"/api/top?limit=0", 400, "limit: '0' is not a whole number from 1 to 100"},
    {"/api/top?limit=1000", 400, "limit: '1000' is not a whole number"},
    {"/api/top?limit=abc", 400, "limit: 'abc'"},
    {"/api/probes?limit=0", 400, "limit: '0'"},
    {"/api/top?table=x", 400, "table: 'x' is not proto, host or both"},
    {"/api/probe", 400, "probe: missing"},
    {"/api/probe?probe=1.2.3", 400, "probe: '1.2.3' is not address:port"},
    {"/api/probe?probe=192.0.2.1:99999", 400, "is not address:port"},
    {"/api/probe?probe=192.0.2.9:1", 404, "no probe 192.0.2.9:1"},
    {"/api/top?probe=192.0.2.9:1", 404, "no probe 192.0.2.9:1 is known here"},
    {"/api/series?probe=192.0.2.9:1", 404, "no probe 192.0.2.9:1 is known here"},
    {"/api/alerts?probe=192.0.2.9:1", 404, "no probe 192.0.2.9:1 is known here"},
    {"/api/alerts?state=all&probe=192.0.2.9:1", 404, "no probe 192.0.2.9:1 is known here"},
    {"/api/series?key=tcp", 400, "key: 'tcp' is not type:key"},
    {"/api/series?key=tcp:99999", 400, "key: '99999' is not a key of type tcp"},
    {"/api/series?key=foo:1", 400, "key: 'foo' is not an entry type"},
    {"/api/series?key=host:300.1.1.1", 400, "is not a key of type host"},
    {"/api/series?key=host6:192.0.2.1", 400, "is not a key of type host6"},
    {"/api/series?key=tcp:443&top=3", 400, "give either key"},
    {"/api/series?table=both", 400, "a series is of one table"},
    {"/api/series?step=0", 400, "step: '0' is not a whole number of seconds"},
    {"/api/series?step=-5", 400, "step: '-5'"},
    {"/api/series?top=0", 400, "top: '0'"},
    {"/api/series?top=21", 400, "top: '21'"},
    {"/api/nothing", 404, "no such endpoint: /api/nothing"},
};

void run_api(bool engine, const char *db)
{
    if (engine) {
        REQUIRE_PROGRAM_ENGINE();
    }
    fixture f;
    ASSERT_TRUE(web_start(f.c, engine ? ch_url(*program_engine()) : "", engine ? db : "")) << f.c.p.result.err;
    ASSERT_TRUE(feed_all(f));
    const std::uint16_t H = f.c.http;
    // Every report taken, and in the engine every row stored.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int p = 0; p < 3;) {
        const web_answer a = web_get(H, "/api/probe?probe=" + f.names[static_cast<std::size_t>(p)]);
        if (a.status == 200 && a.body["reports"] == f.reports[static_cast<std::size_t>(p)])
            p++;
        else if (std::chrono::steady_clock::now() >= until)
            FAIL() << "reports not all taken: " << a.text;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (engine) {
        ASSERT_EQ(wait_answer(program_engine_http(), std::string("SELECT count() FROM ") + db + ".records",
                              std::to_string(f.rows.size()), 30000),
                  std::to_string(f.rows.size()));
    }

    // The fleet.
    {
        const web_answer a = web_get(H, "/api/probes");
        ASSERT_EQ(a.status, 200) << a.text;
        EXPECT_EQ(a.body["total"], 3);
        EXPECT_EQ(a.body["storage"], engine ? "clickhouse" : "memory");
        EXPECT_EQ(a.body["latest"], T0 + (LONG_REPORTS - 1) * EVERY);
        std::set<std::string> got;
        for (const json &p : a.body["probes"]) {
            got.insert(p["probe"].get<std::string>());
            EXPECT_EQ(p["localnet"], "10.0.0.0");
            EXPECT_EQ(p["lost"], 0);
            EXPECT_DOUBLE_EQ(p["interval"].get<double>(), EVERY);
        }
        EXPECT_EQ(got, std::set<std::string>(f.names.begin(), f.names.end()));
        const web_answer one = web_get(H, "/api/probes?q=" + f.names[2]);
        ASSERT_EQ(one.status, 200);
        EXPECT_EQ(one.body["matched"], 1);
        EXPECT_EQ(one.body["probes"][0]["probe"], f.names[2]);
        EXPECT_EQ(one.body["probes"][0]["seq"], SHORT_REPORTS);
        const web_answer lim = web_get(H, "/api/probes?limit=1");
        EXPECT_EQ(lim.body["matched"], 3);
        EXPECT_EQ(lim.body["probes"].size(), 1u);
    }

    // One probe's newest report, with rates at its interval and shares of the link.
    {
        const web_answer a = web_get(H, "/api/probe?probe=" + f.names[2]);
        ASSERT_EQ(a.status, 200) << a.text;
        const std::uint32_t i = SHORT_REPORTS - 1;
        EXPECT_EQ(a.body["seq"], SHORT_REPORTS);
        EXPECT_EQ(a.body["ts"], T0 + 3600 + i * EVERY);
        ASSERT_EQ(a.body["proto_table"].size(), 2u);
        ASSERT_EQ(a.body["host_table"].size(), 2u);
        // The old names, for one release, hold the same.
        EXPECT_EQ(a.body["proto"], a.body["proto_table"]);
        EXPECT_EQ(a.body["host"], a.body["host_table"]);
        EXPECT_TRUE(a.body.contains("host_name")) << a.text;
        // The link is the report's one EtherType entry, its second.
        const double link = size_of(2, 1, i);
        EXPECT_EQ(a.body["link_bytes"], size_of(2, 1, i));
        for (int k = 0; k < 4; k++) {
            const json &e = a.body[k < 2 ? "proto_table" : "host_table"][static_cast<std::size_t>(k % 2)];
            EXPECT_EQ(e["type_name"].get<std::string>() + ":" + e["key"].get<std::string>(), KEYS[2][k].key);
            EXPECT_EQ(e["bytes"], size_of(2, k, i));
            EXPECT_DOUBLE_EQ(e["bps"].get<double>(), size_of(2, k, i) * 8.0 / EVERY);
            EXPECT_DOUBLE_EQ(e["share"].get<double>(), size_of(2, k, i) / link);
        }
        EXPECT_EQ(a.body["proto"][0]["label"], "tcp6 80 http");
        EXPECT_EQ(a.body["proto"][1]["label"], "eth 0x86dd ipv6");
        EXPECT_EQ(a.body["host"][0]["label"], "host6 2001:db8::1");
    }

    // Top keys over ranges: whole minutes, ragged ends, a short stretch, all of it.
    struct top_case {
        std::uint32_t from, to;
        const char *engine_source;
    };
    const top_case TOPS[] = {
        {T0, T0 + LONG_REPORTS * EVERY, "rollup"},
        {T0 + 95, T0 + 1805, "rollup+raw"},
        {T0 + 3605, T0 + 3700, "raw"},
        {T0 - 86400, T0 + 86400, "rollup"},
    };
    for (const top_case &t : TOPS) {
        for (int p = -1; p < 3; p++) {
            SCOPED_TRACE("top " + std::to_string(t.from) + ".." + std::to_string(t.to) + " probe " + std::to_string(p));
            const web_answer a = web_get(H, "/api/top?" + q(f, p, t.from, t.to));
            ASSERT_EQ(a.status, 200) << a.text;
            EXPECT_EQ(a.body["source"], engine ? t.engine_source : "memory");
            EXPECT_EQ(top_of(a.body["proto"]), model_top(f, p, t.from, t.to, false));
            EXPECT_EQ(top_of(a.body["host"]), model_top(f, p, t.from, t.to, true));
            if (p < 0) {
                const auto seen = model_seen(f, t.from, t.to);
                for (const char *table : {"proto", "host"})
                    for (const json &e : a.body[table]) {
                        const std::string k = e["type_name"].get<std::string>() + ":" + e["key"].get<std::string>();
                        std::set<std::string> want;
                        for (const int pp : seen.at(k))
                            want.insert(f.names[static_cast<std::size_t>(pp)]);
                        EXPECT_EQ(e["probes"], want.size()) << k;
                        EXPECT_EQ(e["seen_on"].get<std::set<std::string>>(), want) << k;
                    }
            }
        }
    }
    {
        // A span ends just after the newest report of the probe asked about.
        const std::uint32_t end = T0 + 3600 + SHORT_REPORTS * EVERY - EVERY + 1;
        const web_answer a = web_get(H, "/api/top?span=300&probe=" + f.names[2]);
        ASSERT_EQ(a.status, 200) << a.text;
        EXPECT_EQ(a.body["to"], end);
        EXPECT_EQ(a.body["from"], end - 300);
        EXPECT_EQ(top_of(a.body["host"]), model_top(f, 2, end - 300, end, true));
    }
    {
        const web_answer a = web_get(H, "/api/top?limit=1&table=host&" + q(f, -1, T0, T0 + 7200));
        ASSERT_EQ(a.status, 200) << a.text;
        EXPECT_FALSE(a.body.contains("proto"));
        ASSERT_EQ(a.body["host"].size(), 1u);
        EXPECT_EQ(a.body["host"][0]["key"], "192.0.2.1");  // on two probes, the biggest
        EXPECT_EQ(a.body["host"][0]["bytes"], model_top(f, -1, T0, T0 + 7200, true)["host:192.0.2.1"]);
    }

    // Series: per step, the bytes of the model's rows in that step; the rate is bytes * 8 / step.
    struct series_case {
        int probe;
        std::uint32_t from, to;
        const char *step;      // "" for the automatic one
        std::uint32_t memory_step;
        std::uint32_t engine_step;
        const char *engine_source;
    };
    const series_case SERIES[] = {
        {0, T0, T0 + 3600, "60", 60, 60, "rollup"},
        {0, T0 + 7, T0 + 1000, "10", 10, 10, "raw"},
        {0, T0, T0 + 3600, "", 5, 5, "raw"},
        {-1, T0 + 7, T0 + 1000, "", 2, 2, "raw"},
        // An hour of all probes: the engine's roll-up, memory's reports.
        {-1, T0, T0 + 3600, "", 5, 60, "rollup"},
        {-1, T0, T0 + LONG_REPORTS * EVERY, "", 60, 60, "rollup"},
        {1, T0 + 30, T0 + 7230, "300", 300, 300, "rollup"},
    };
    for (const series_case &sc : SERIES) {
        series_case s = sc;
        const std::uint32_t want_step = engine ? s.engine_step : s.memory_step;
        SCOPED_TRACE("series " + std::to_string(s.from) + ".." + std::to_string(s.to) + " step " + s.step);
        std::string path = "/api/series?" + q(f, s.probe, s.from, s.to) + "&key=tcp:443&key=host:192.0.2.1&key=udp:53";
        if (*s.step != '\0')
            path += std::string("&step=") + s.step;
        const web_answer a = web_get(H, path);
        ASSERT_EQ(a.status, 200) << a.text;
        EXPECT_EQ(a.body["source"], engine ? s.engine_source : "memory");
        ASSERT_EQ(a.body["step"], want_step);
        const std::uint32_t from = s.from / want_step * want_step;
        EXPECT_EQ(a.body["from"], from);
        const std::size_t points = (s.to - from + want_step - 1) / want_step;
        EXPECT_EQ(a.body["points"], points);
        ASSERT_EQ(a.body["series"].size(), 3u);
        for (const json &e : a.body["series"]) {
            const std::string k = e["type_name"].get<std::string>() + ":" + e["key"].get<std::string>();
            // A report covers the EVERY seconds up to its time stamp (its
            // probe's first, one second), its bytes shared out second by
            // second, the running share rounded down.
            std::vector<long long> bytes(points, 0);
            for (const row &r : f.rows) {
                if (r.key != k || (s.probe >= 0 && r.probe != s.probe))
                    continue;
                const std::uint32_t span = r.ts == T0 + (r.probe == 2 ? 3600 : 0) ? 1 : EVERY;
                for (std::uint32_t j = 0; j < span; j++) {
                    const std::uint32_t t = r.ts + 1 - span + j;
                    if (t >= from && t < from + points * want_step)
                        bytes[(t - from) / want_step] += r.bytes * (j + 1) / span - r.bytes * j / span;
                }
            }
            std::vector<double> want;
            for (const long long b : bytes)
                want.push_back(static_cast<double>(b) * 8.0 / want_step);
            EXPECT_EQ(e["bps"].get<std::vector<double>>(), want) << k;
        }
    }
    {
        // One key named twice, by name and by number, is one series.
        const web_answer a = web_get(H, "/api/series?key=tcp:443&key=16:443&" + q(f, 0, T0, T0 + 600));
        ASSERT_EQ(a.status, 200) << a.text;
        ASSERT_EQ(a.body["series"].size(), 1u);
        // The reports stamped in the range, and nine of the ten seconds of
        // the one stamped at its end.
        EXPECT_EQ(a.body["series"][0]["bytes"],
                  model_top(f, 0, T0, T0 + 600, false)["tcp:443"] + size_of(0, 0, 600 / EVERY) * 9 / 10);
    }
    {
        // The biggest keys of a table when none are named.
        const web_answer a = web_get(H, "/api/series?top=1&table=host&" + q(f, 2, T0, T0 + 28800));
        ASSERT_EQ(a.status, 200) << a.text;
        ASSERT_EQ(a.body["series"].size(), 1u);
        EXPECT_EQ(a.body["series"][0]["key"], "2001:db8::1");
        EXPECT_EQ(a.body["series"][0]["bytes"], model_top(f, 2, T0, T0 + 28800, true)["host6:2001:db8::1"]);
    }

    // Bad input: a clear message in JSON, never a crash or a 5xx.
    for (const bad_case &b : BAD) {
        SCOPED_TRACE(b.path);
        const web_answer a = web_get(H, b.path);
        EXPECT_EQ(a.status, b.status) << a.text;
        ASSERT_TRUE(a.body.is_object()) << a.text;
        EXPECT_EQ(a.body["status"], b.status);
        EXPECT_NE(a.body["error"].get<std::string>().find(b.message), std::string::npos) << a.body["error"];
    }
    {
        std::string keys;
        for (int i = 0; i < 21; i++)
            keys += "&key=tcp:" + std::to_string(1000 + i);
        const web_answer a = web_get(H, "/api/series?" + keys.substr(1));
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["error"], "key: 21 keys asked for; at most 20 series at once");
        // A long value is refused with a message cut short; a request line too
        // long for the server is refused before it reaches the API.
        const web_answer big = web_get(H, "/api/top?from=" + std::string(4000, '9'));
        EXPECT_EQ(big.status, 400);
        ASSERT_TRUE(big.body.is_object()) << big.text;
        EXPECT_LT(big.body["error"].get<std::string>().size(), 200u);
        EXPECT_EQ(web_get(H, "/api/top?from=" + std::string(10000, '9')).status, 414);
    }
    // Steps under a minute over more than six hours would read the raw rows
    // of them all: the engine refuses, memory holds few enough reports to answer.
    for (const char *step : {"10", "90"}) {
        const web_answer a = web_get(H, "/api/series?key=tcp:443&step=" + std::string(step) + "&" +
                                            q(f, 0, T0, T0 + LONG_REPORTS * EVERY));
        EXPECT_EQ(a.status, engine ? 400 : 200) << step << " " << a.text;
        if (engine) {
            EXPECT_NE(a.body["error"].get<std::string>().find(std::string(step) == "10" ? "finer than the data"
                                                                                         : "must be whole minutes"),
                      std::string::npos)
                << a.text;
        }
    }

    // The page's own files, and the collector's other paths still there.
    struct file_case {
        const char *path;
        int status;
        const char *type;
        const char *contains;
    };
    const file_case FILES[] = {
        {"/", 200, "text/html", "<script type=\"module\" src=\"/static/app.js\">"},
        {"/index.html", 200, "text/html", "/static/style.css"},
        {"/static/app.js", 200, "text/javascript", "import"},
        {"/static/style.css", 200, "text/css", "prefers-color-scheme: dark"},
        {"/static/chart.js", 200, "text/javascript", "Chart.js v3"},
        {"/static/none.js", 404, "text/plain", "nothing at /static/none.js"},
        {"/metrics", 200, "text/plain", "probecollect_datagrams_total"},
        {"/healthz", 200, "text/plain", "ok"},
    };
    for (const file_case &fc : FILES) {
        const http_answer a = http_request(H, "GET", fc.path, "", 10000);
        EXPECT_EQ(a.status, fc.status) << fc.path;
        EXPECT_NE(a.body.find(fc.contains), std::string::npos) << fc.path << ": " << a.body.substr(0, 200);
    }

    stop_program(f.c.p);
    EXPECT_EQ(f.c.p.result.status, 0) << f.c.p.result.err;
}

TEST(WebApi, WithoutTheEngine)
{
    run_api(false, "");
}

TEST(WebApi, WithTheEngine)
{
    run_api(true, "web_api");
}

} // namespace

namespace {

// With -resolve, host names come from the system's resolver in the
// background: 127.0.0.1 is "localhost" in every Debian /etc/hosts.
TEST(WebApi, HostNamesWithResolve)
{
    web_collector c;
    ASSERT_TRUE(web_start(c, "", "", {"-resolve"})) << c.p.result.err;
    wsender s;
    const std::string name = "127.0.0.1:" + std::to_string(s.port());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json host, own;
    std::string probe_name;
    for (std::uint32_t seq = 1; std::chrono::steady_clock::now() < until; seq++) {
        ASSERT_TRUE(s.send(make_report(seq, T0 + seq, 0, {{16, 500, {80, 0, 0, 0}}, {129, 400, {0x7f000001, 0, 0, 0}}}),
                           c.port));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const web_answer a = web_get(c.http, "/api/probe?probe=" + name);
        if (a.status != 200 || a.body["host_table"].empty())
            continue;
        host = a.body["host_table"][0];
        own = a.body["host_name"];
        const web_answer f = web_get(c.http, "/api/probes");
        const json &h = f.body["probes"][0]["host_name"];
        probe_name = h.is_string() ? h.get<std::string>() : "";
        // The old name, for one release, holds the same.
        EXPECT_EQ(f.body["probes"][0]["host"], h);
        // The name is the -names file's, and there is none here.
        EXPECT_TRUE(f.body["probes"][0]["name"].is_null()) << f.body["probes"][0];
        if (!host["host_name"].is_null() && !probe_name.empty() && own.is_string())
            break;
    }
    EXPECT_EQ(host["host_name"], "localhost") << host;
    EXPECT_EQ(host["host"], host["host_name"]) << host;
    // The probe's own host name, apart from its host table.
    EXPECT_EQ(own, "localhost");
    EXPECT_EQ(host["label"], "host localhost");
    EXPECT_EQ(host["key"], "127.0.0.1");
    EXPECT_EQ(probe_name, "localhost");
    // The search box's filter on the server finds the probe by its name.
    EXPECT_EQ(web_get(c.http, "/api/probes?q=localhost").body["matched"], 1);
    EXPECT_EQ(web_get(c.http, "/api/probes?q=LocalHost").body["matched"], 1);
    EXPECT_EQ(web_get(c.http, "/api/probes?q=elsewhere").body["matched"], 0);
    // A refused datagram of the probe counts in its health from its next report on.
    const web_answer before = web_get(c.http, "/api/probe?probe=" + name);
    ASSERT_TRUE(s.send(wire(10, 0x38), c.port));
    ASSERT_TRUE(s.send(make_report(before.body["seq"].get<std::uint32_t>() + 1, T0 + 100000, 0, {}), c.port));
    json after;
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((after.is_null() || after["seq"] == before.body["seq"]) && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = web_get(c.http, "/api/probe?probe=" + name).body;
    }
    EXPECT_EQ(after["bad"], 1);
    EXPECT_EQ(after["proto"].size(), 0u);
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

} // namespace
