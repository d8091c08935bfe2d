// Series of probes that report less often than the step asked for: each report's bytes over the seconds it covers, from memory and from the engine.
#include "engine_env.h"
#include "test_web_common.h"

using nlohmann::json;

namespace {

const auto *const env = add_program_engine("UTC");

constexpr std::uint32_t T0 = 1766001600;  // a whole UTC hour
constexpr std::uint32_t SLOW = 30;        // seconds between the slow probe's reports
constexpr std::uint32_t SLOW_REPORTS = 60;
constexpr std::uint32_t RATE = 1000;      // the slow probe's bytes a second on tcp:443
constexpr std::uint32_t LOST_FROM = 30;   // its reports 30 to 39 never arrive: five silent minutes
constexpr std::uint32_t LOST_TO = 40;
constexpr std::uint32_t FAST_FROM = T0 + 600;  // the one-second probe's first report
constexpr std::uint32_t FAST_REPORTS = 900;

const wrec TCP443{16, 0, {443, 0, 0, 0}};
const wrec UDP53{17, 0, {53, 0, 0, 0}};

// One report as sent, with the seconds it covers by the test's own reckoning:
// the interval the probe runs at, one second for the first report of a probe.
struct sent {
    int probe;  // 0 slow, 1 fast
    std::uint32_t ts;
    std::uint32_t span;
    std::uint32_t tcp, udp;
};

struct fixture {
    web_collector c;
    wsender slow, fast;
    std::vector<sent> reports;
};

std::uint32_t fast_bytes(std::uint32_t i)
{
    return 400 + (i * 37) % 211;  // uneven, so that a shifted second shows
}

bool feed(fixture &f)
{
    for (std::uint32_t i = 0; i < SLOW_REPORTS; i++) {
        if (i >= LOST_FROM && i < LOST_TO)
            continue;
        const std::uint32_t ts = T0 + i * SLOW;
        const sent s{0, ts, i == 0 ? 1 : SLOW, RATE * SLOW, 90 * SLOW + i};
        f.reports.push_back(s);
        wrec a = TCP443, b = UDP53;
        a.size = s.tcp;
        b.size = s.udp;
        if (!f.slow.send(make_report(i + 1, ts, i, {a, b}, 250000), f.c.port))
            return false;
    }
    for (std::uint32_t i = 0; i < FAST_REPORTS; i++) {
        const sent s{1, FAST_FROM + i, 1, fast_bytes(i), 0};
        f.reports.push_back(s);
        wrec a = TCP443;
        a.size = s.tcp;
        if (!f.fast.send(make_report(i + 1, s.ts, i, {a}, 700000), f.c.port))
            return false;
        if (i % 64 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The model: every report's bytes laid out second by second, the running
// share rounded down, then summed per step of [from, from + points * step).
std::vector<long long> model(const fixture &f, int probe, bool tcp, std::uint32_t from, std::uint32_t step,
                             std::size_t points)
{
    std::map<std::uint32_t, long long> second;
    for (const sent &s : f.reports) {
        if (probe >= 0 && s.probe != probe)
            continue;
        const long long b = tcp ? s.tcp : s.udp;
        for (std::uint32_t j = 0; j < s.span; j++)
            second[s.ts + 1 - s.span + j] += b * (j + 1) / s.span - b * j / s.span;
    }
    std::vector<long long> out(points, 0);
    for (const auto &[t, b] : second)
        if (t >= from && t < from + points * step)
            out[(t - from) / step] += b;
    return out;
}

std::string probe_param(const fixture &f, int probe)
{
    if (probe < 0)
        return "";
    return "&probe=127.0.0.1:" + std::to_string(probe == 0 ? f.slow.port() : f.fast.port());
}

struct series_case {
    const char *what;
    int probe;                // -1: all
    std::uint32_t from, to;
    std::uint32_t step;
    const char *engine_source;
};

void run_series(bool engine, const char *db)
{
    if (engine) {
        REQUIRE_PROGRAM_ENGINE();
    }
    fixture f;
    ASSERT_TRUE(web_start(f.c, engine ? ch_url(*program_engine()) : "", engine ? db : "")) << f.c.p.result.err;
    ASSERT_TRUE(feed(f));
    const std::uint16_t H = f.c.http;
    const std::size_t slow_sent = SLOW_REPORTS - (LOST_TO - LOST_FROM);
    for (const auto &[port, n] : {std::pair{f.slow.port(), slow_sent}, std::pair{f.fast.port(), std::size_t{FAST_REPORTS}}}) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const web_answer a = web_get(H, "/api/probe?probe=127.0.0.1:" + std::to_string(port));
            if (a.status == 200 && a.body["reports"] == n)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "reports not all taken: " << a.text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (engine) {
        const std::string rows = std::to_string(slow_sent * 2 + FAST_REPORTS);
        ASSERT_EQ(wait_answer(program_engine_http(), std::string("SELECT count() FROM ") + db + ".records", rows, 30000), rows);
    }
    // The probe's interval as the fleet table shows it: what the reports are spread over.
    EXPECT_DOUBLE_EQ(web_get(H, "/api/probe?probe=127.0.0.1:" + std::to_string(f.slow.port())).body["interval"].get<double>(),
                     SLOW);

    const series_case CASES[] = {
        // Steady at 1000 bytes a second: 8000 b/s at every step, none a spike.
        {"slow, 5 s steps", 0, T0 + 60, T0 + 900, 5, "raw"},
        {"slow, 7 s steps, not a divisor of its interval", 0, T0 + 63, T0 + 880, 7, "raw"},
        {"slow, cut in the middle of reports at both ends", 0, T0 + 75, T0 + 316, 5, "raw"},
        {"slow, minutes", 0, T0 + 60, T0 + 1800, 60, "rollup"},
        // The first report (one second) and the silent minutes.
        {"slow, the first report and the gap", 0, T0 - 20, T0 + SLOW_REPORTS * SLOW + 40, 10, "raw"},
        {"slow, the gap in minutes", 0, T0, T0 + SLOW_REPORTS * SLOW, 120, "rollup"},
        // One report a second: a step's bytes are those of the reports stamped in it.
        {"fast, 1 s steps", 1, FAST_FROM - 3, FAST_FROM + 200, 1, "raw"},
        {"fast, 5 s steps", 1, FAST_FROM + 2, FAST_FROM + 603, 5, "raw"},
        {"fast, minutes", 1, FAST_FROM, FAST_FROM + FAST_REPORTS, 60, "rollup"},
        // Both probes on the same key.
        {"both, 5 s steps", -1, FAST_FROM - 100, FAST_FROM + 500, 5, "raw"},
        {"both, minutes", -1, T0, T0 + 1800, 60, "rollup"},
    };
    for (const series_case &sc : CASES) {
        SCOPED_TRACE(sc.what);
        const web_answer a = web_get(H, "/api/series?key=tcp:443&key=udp:53&from=" + std::to_string(sc.from) +
                                            "&to=" + std::to_string(sc.to) + "&step=" + std::to_string(sc.step) +
                                            probe_param(f, sc.probe));
        ASSERT_EQ(a.status, 200) << a.text;
        EXPECT_EQ(a.body["source"], engine ? sc.engine_source : "memory");
        ASSERT_EQ(a.body["step"], sc.step);
        const std::uint32_t from = sc.from / sc.step * sc.step;
        const std::size_t points = (sc.to - from + sc.step - 1) / sc.step;
        ASSERT_EQ(a.body["from"], from);
        ASSERT_EQ(a.body["points"], points);
        ASSERT_EQ(a.body["series"].size(), 2u);
        for (const json &e : a.body["series"]) {
            const bool tcp = e["type_name"] == "tcp";
            std::vector<double> want;
            long long total = 0;
            for (const long long b : model(f, sc.probe, tcp, from, sc.step, points)) {
                want.push_back(static_cast<double>(b) * 8.0 / sc.step);
                total += b;
            }
            EXPECT_EQ(e["bps"].get<std::vector<double>>(), want) << e["type_name"];
            EXPECT_EQ(e["bytes"], total) << e["type_name"];
        }
    }

    // The slow probe's rate as a user sees it: flat at 8000 b/s on tcp:443
    // where it reported, zero over the lost reports' seconds, never six times
    // the rate.
    {
        const web_answer a = web_get(H, "/api/series?key=tcp:443&step=5&from=" + std::to_string(T0 + 30) +
                                            "&to=" + std::to_string(T0 + (SLOW_REPORTS - 1) * SLOW) + probe_param(f, 0));
        ASSERT_EQ(a.status, 200) << a.text;
        const std::vector<double> bps = a.body["series"][0]["bps"].get<std::vector<double>>();
        ASSERT_EQ(bps.size(), ((SLOW_REPORTS - 1) * SLOW - 30) / 5);
        // A report stamped ts holds the seconds after the previous one up
        // to ts: nothing arrived for those after report 29's up to report
        // 39's (report 40, the first after the gap, covers only its own
        // interval). The two steps that straddle an edge are the model's.
        const std::uint32_t quiet_from = T0 + (LOST_FROM - 1) * SLOW + 1, quiet_to = T0 + (LOST_TO - 1) * SLOW + 1;
        std::size_t flat = 0, zero = 0;
        for (std::size_t i = 0; i < bps.size(); i++) {
            const std::uint32_t t = T0 + 30 + static_cast<std::uint32_t>(i) * 5;
            if (t >= quiet_from && t + 5 <= quiet_to) {
                EXPECT_EQ(bps[i], 0.0) << "step at " << t;
                zero++;
            } else if (t + 5 <= quiet_from || t >= quiet_to) {
                EXPECT_EQ(bps[i], RATE * 8.0) << "step at " << t;
                flat++;
            }
        }
        EXPECT_EQ(zero, (LOST_TO - LOST_FROM) * SLOW / 5 - 1);
        EXPECT_EQ(flat + zero + 2, bps.size());
    }
    // Over a range that holds every second of the slow probe's reports, the
    // series' bytes are the bytes stored.
    {
        const web_answer a = web_get(H, "/api/series?key=tcp:443&key=udp:53&step=30&from=" + std::to_string(T0 - 60) +
                                            "&to=" + std::to_string(T0 + SLOW_REPORTS * SLOW + 60) + probe_param(f, 0));
        ASSERT_EQ(a.status, 200) << a.text;
        long long tcp = 0, udp = 0;
        for (const sent &s : f.reports)
            if (s.probe == 0) {
                tcp += s.tcp;
                udp += s.udp;
            }
        for (const json &e : a.body["series"])
            EXPECT_EQ(e["bytes"], e["type_name"] == "tcp" ? tcp : udp) << e["type_name"];
    }
    stop_program(f.c.p);
    EXPECT_EQ(f.c.p.result.status, 0) << f.c.p.result.err;
}

// A store an earlier collector made, whose records have no span: it gains
// the column, its rows count as one second each (charted as they were), and
// the spread roll-up holds them, once however often the collector starts.
TEST(WebSeries, AnOlderStoreIsBroughtUpToDate)
{
    REQUIRE_PROGRAM_ENGINE();
    const std::uint16_t ch = program_engine_http();
    fixture f;
    const std::string probe = "127.0.0.1:" + std::to_string(f.slow.port());
    std::string old_rows;
    for (std::uint32_t i = 0; i < 120; i++)
        old_rows += std::string(i ? ", " : "") + "(1, '" + probe + "', " + std::to_string(i + 1) + ", " +
                    std::to_string(T0 - 3600 + i * SLOW) + ", 0, 16, '443', " + std::to_string(RATE * SLOW) + ")";
    for (const std::string &sql : {
             std::string("CREATE DATABASE web_old"),
             std::string("CREATE TABLE web_old.records (batch UInt64, probe String, seq UInt32, time DateTime, rank "
                         "UInt8, type UInt16, key String, bytes UInt32) ENGINE = MergeTree PARTITION BY "
                         "intDiv(toUInt32(time), 86400) ORDER BY (probe, time, type, key)"),
             std::string("CREATE TABLE web_old.records_minute (probe String, minute DateTime, type UInt16, key String, "
                         "bytes UInt64) ENGINE = SummingMergeTree(bytes) PARTITION BY intDiv(toUInt32(minute), 86400) "
                         "ORDER BY (probe, minute, type, key)"),
             std::string("CREATE MATERIALIZED VIEW web_old.records_minute_mv TO web_old.records_minute AS SELECT "
                         "probe, toStartOfMinute(time) AS minute, type, key, sum(toUInt64(bytes)) AS bytes FROM "
                         "web_old.records GROUP BY probe, minute, type, key"),
             "INSERT INTO web_old.records (batch, probe, seq, time, rank, type, key, bytes) VALUES " + old_rows,
         }) {
        bool ok = false;
        const std::string answer = ch_query(ch, sql, &ok);
        ASSERT_TRUE(ok) << sql.substr(0, 80) << ": " << answer;
    }
    const std::string url = ch_url(*program_engine());
    const std::size_t slow_sent = SLOW_REPORTS - (LOST_TO - LOST_FROM);
    const std::string rows = std::to_string(120 + slow_sent * 2 + FAST_REPORTS);
    web_collector again;
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        web_collector &c = start == 0 ? f.c : again;
        ASSERT_TRUE(web_start(c, url, "web_old")) << c.p.result.err;
        if (start == 0) {
            ASSERT_TRUE(feed(f));
            ASSERT_EQ(wait_answer(ch, "SELECT count() FROM web_old.records", rows, 30000), rows);
        }
        EXPECT_EQ(one(ch, "SELECT min(span), max(span), count() FROM web_old.records WHERE time < toDateTime(" +
                              std::to_string(T0) + ")"),
                  "1\t1\t120");
        // The old hour at two reports a minute, then the new reports spread.
        const web_answer a = web_get(c.http, "/api/series?key=tcp:443&step=60&probe=" + probe + "&from=" +
                                                   std::to_string(T0 - 3600) + "&to=" + std::to_string(T0 + 1800));
        ASSERT_EQ(a.status, 200) << a.text;
        EXPECT_EQ(a.body["source"], "rollup");
        const std::vector<long long> fresh = model(f, 0, true, T0 - 3600, 60, 90);
        std::vector<double> want;
        for (std::size_t i = 0; i < fresh.size(); i++)
            want.push_back(static_cast<double>((i < 60 ? 2 * RATE * SLOW : 0) + fresh[i]) * 8.0 / 60);
        EXPECT_EQ(a.body["series"][0]["bps"].get<std::vector<double>>(), want);
        stop_program(c.p);
        EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
    }
}

TEST(WebSeries, SpreadFromMemory)
{
    run_series(false, "");
}

TEST(WebSeries, SpreadFromTheEngine)
{
    run_series(true, "web_series");
}

} // namespace
