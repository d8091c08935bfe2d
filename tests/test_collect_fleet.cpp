// Two real collectors on one real engine, each hearing probes of its own: both list the whole fleet, a restarted one at once, and memory stands in when the engine is away.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_env.h"
#include "test_collect_common.h"
#include "udp.h"
#include "viewer.h"

using nlohmann::json;

namespace {

// This program's engine, in a zone far from UTC: a day or a window counted
// in the server's zone would show.
const auto *const env = add_program_engine("Pacific/Chatham");
constexpr const char *DB = "fleet";
constexpr std::uint32_t DAY = 86400;  // the window of the fleet from the engine

double wall_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One report as the test sent it.
struct sent {
    std::uint32_t seq, ts, usec, recv, drop;
    std::vector<wrec> recs;  // protocols first, then hosts, as a probe sends them
};

// A probe: the collector it sends to, its reports, what its newest in-order one was.
struct probe_def {
    std::string what;                // for messages
    std::unique_ptr<wsender> from;
    std::string name;                // "address:port"
    int to = 0;                      // 0: collector A, 1: collector B
    std::uint8_t net[4] = {10, 0, 0, 0};
    double interval = 0;             // seconds between its time stamps
    std::vector<sent> reports;
    bool in_window = true;           // its newest report is within the last day
    std::size_t taken = 0;           // reports its collector heard since it started
    double sent_at = 0;              // wall clock when its newest report was sent
};

// Sends d's report s to port, noting when.
bool send(probe_def &d, const sent &s, std::uint16_t port);

struct collector_run {
    bg_process p;
    std::uint16_t port = 0;
    std::uint16_t http = 0;
};

// The whole fleet, fed once for every test of the program.
struct fleet_state {
    collector_run c[2];
    std::vector<probe_def> probes;
    std::size_t sent_reports = 0;
};
fleet_state *fs;

bool start(collector_run &c)
{
    if (c.port == 0) {
        c.port = free_udp_port();
        c.http = free_tcp_port();
    }
    return start_collector(c.p,
                           {"-port", std::to_string(c.port), "-http", "127.0.0.1:" + std::to_string(c.http),
                            "-clickhouse", ch_url(*program_engine()), "-database", DB},
                           true, &c.port, &c.http);
}

json get(std::uint16_t http, const std::string &path, int *status = nullptr, double *took = nullptr)
{
    const auto t0 = std::chrono::steady_clock::now();
    const http_answer a = http_request(http, "GET", path, "", 30000);
    if (took != nullptr)
        *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != nullptr)
        *status = a.status;
    json j = json::parse(a.body, nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}

wire wire_of(const probe_def &d, const sent &s)
{
    whdr h;
    h.seq = s.seq;
    h.ts_sec = s.ts;
    h.ts_usec = s.usec;
    h.recv = s.recv;
    h.drop = s.drop;
    std::copy(std::begin(d.net), std::end(d.net), h.localnet);
    return wreport(h, s.recs);
}

// Records whose sizes differ by probe, report and place, protocols biggest first.
std::vector<wrec> records(int i, std::uint32_t k, bool protos, bool hosts)
{
    std::vector<wrec> r;
    const auto ui = static_cast<std::uint32_t>(i);
    if (protos) {
        r.push_back({16, 90000 + 100 * ui + k, {443 + ui, 0, 0, 0}});
        r.push_back({1, 50000 + k, {0x86dd, 0, 0, 0}});
        r.push_back({17, 700 + ui, {53, 0, 0, 0}});
    }
    if (hosts) {
        r.push_back({129, 80000 + 10 * ui + k, {0xc0000200u + ui, 0, 0, 0}});
        r.push_back({130, 3000 + k, {0x20010db8, 0, 0, ui + 1}});
    }
    return r;
}

// The newest report the collector takes as in order: the last one sent.
const sent &newest(const probe_def &d)
{
    return d.reports.back();
}

std::string type_name_key(const wrec &r)
{
    char key[64];
    if (r.type == 1)
        std::snprintf(key, sizeof key, "0x%04x", r.id[0]);
    else if (r.type == 129)
        std::snprintf(key, sizeof key, "%u.%u.%u.%u", r.id[0] >> 24, (r.id[0] >> 16) & 255, (r.id[0] >> 8) & 255,
                      r.id[0] & 255);
    else if (r.type == 130)
        std::snprintf(key, sizeof key, "2001:db8::%x", r.id[3]);
    else
        std::snprintf(key, sizeof key, "%u", r.id[0]);
    return type_name_of(static_cast<int>(r.type)) + " " + key;
}

// Silent: not heard for three intervals (at least 3 s); as the engine saw it
// when asked, its report's own time stamp plus 3 s for the way into the
// engine. False when the answer lies too close to the edge to say.
bool silence(double quiet, double interval, bool *known)
{
    const double limit = std::max(3 * interval, 3.0);
    *known = std::abs(quiet - limit) > 1.0;
    return quiet > limit;
}

// What a probe's entry in an answer must say, worked out from what was sent.
// at: for a stored probe when the engine was asked, else when the answer came.
void check_entry(const json &p, const probe_def &d, const char *source, double at)
{
    SCOPED_TRACE(d.what + " " + d.name + " as " + source);
    const sent &s = newest(d);
    const sent &before = d.reports[d.reports.size() - 2];
    EXPECT_EQ(p["source"], source);
    EXPECT_EQ(p["seq"], s.seq);
    EXPECT_EQ(p["ts"], s.ts);
    EXPECT_EQ(p["received"], s.recv);
    EXPECT_EQ(p["dropped"], s.drop);
    // None of the probes restarted at its newest report.
    EXPECT_EQ(p["received_delta"], s.recv - before.recv);
    EXPECT_EQ(p["dropped_delta"], s.drop - before.drop);
    EXPECT_EQ(p["localnet"], std::to_string(d.net[0]) + "." + std::to_string(d.net[1]) + "." +
                                 std::to_string(d.net[2]) + "." + std::to_string(d.net[3]));
    ASSERT_TRUE(p["interval"].is_number()) << p;
    EXPECT_NEAR(p["interval"].get<double>(), d.interval, 1e-6);
    const auto first_of = [&](bool host) -> json {
        for (const wrec &r : s.recs)
            if ((r.type >= 128) == host)
                return type_name_key(r);
        return nullptr;
    };
    // A fleet entry names the first of each table; one probe's answer has them whole.
    for (const bool host : {false, true}) {
        const char *field = host ? "top_host" : "top_proto";
        if (!p.contains("probes_entry"))
            break;
        const json want = first_of(host);
        const json &got = p.at(field);
        if (want.is_null()) {
            EXPECT_TRUE(got.is_null()) << got;
        } else {
            ASSERT_TRUE(got.is_string()) << p;
            EXPECT_EQ(got.get<std::string>().rfind(want.get<std::string>(), 0), 0u) << got << " for " << want;
        }
    }
    bool known = false;
    if (std::string(source) == "store") {
        for (const char *k : {"reports", "lost", "restarts", "late", "duplicates", "bad"})
            EXPECT_TRUE(p[k].is_null()) << k << " is kept by a collector's memory only";
        const double heard = s.ts + s.usec / 1e6;
        EXPECT_NEAR(p["heard"].get<double>(), heard, 1e-3) << "heard at its report's own time";
        const bool want = silence(at - heard - 3, d.interval, &known);
        if (known) {
            EXPECT_EQ(p["silent"], want) << "engine asked " << at - heard << " s after the report";
        }
    } else {
        EXPECT_EQ(p["reports"], d.taken);
        const bool want = silence(at - d.sent_at, d.interval, &known);
        if (known) {
            EXPECT_EQ(p["silent"], want) << "answered " << at - d.sent_at << " s after the report";
        }
    }
}

// The probes each collector must list, with where their figures come from.
struct expect_entry {
    const probe_def *d;
    const char *source;
};

// Checks a fleet answer against the expectation: the same probes in address order, each right.
void check_fleet(const json &a, const std::vector<expect_entry> &want)
{
    ASSERT_TRUE(a.is_object());
    ASSERT_EQ(a["store"], "ok") << a["store_error"];
    ASSERT_EQ(a["total"], want.size());
    ASSERT_EQ(a["probes"].size(), want.size());
    std::size_t live = 0, silent = 0;
    std::vector<std::string> got_names;
    for (std::size_t i = 0; i < want.size(); i++) {
        json p = a["probes"][i];
        p["probes_entry"] = true;
        got_names.push_back(p["probe"].get<std::string>());
        const auto w = std::find_if(want.begin(), want.end(), [&](const expect_entry &e) { return e.d->name == p["probe"]; });
        ASSERT_NE(w, want.end()) << "not a probe of the fleet: " << p;
        check_entry(p, *w->d, w->source,
                    std::string(w->source) == "store" ? a["store_asked"].get<double>() : wall_now());
        live += std::string(w->source) == "live" ? 1 : 0;
        silent += p["silent"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(a["live"], live);
    EXPECT_EQ(a["stored"], want.size() - live);
    EXPECT_EQ(a["silent"], silent);
    // In address order, as the page first shows them.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    for (const std::string &n : got_names) {
        unsigned a1, a2, a3, a4, port;
        ASSERT_EQ(std::sscanf(n.c_str(), "%u.%u.%u.%u:%u", &a1, &a2, &a3, &a4, &port), 5) << n;
        order.emplace_back(a1 << 24 | a2 << 16 | a3 << 8 | a4, port);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// Who collector c must list while both run: its own probes live, the other's
// from the engine if their newest report is within the day.
std::vector<expect_entry> expected(int c)
{
    std::vector<expect_entry> out;
    for (const probe_def &d : fs->probes) {
        if (d.to == c)
            out.push_back({&d, "live"});
        else if (d.in_window)
            out.push_back({&d, "store"});
    }
    return out;
}

// Polls the fleet until it lists n probes from the engine, up to timeout_ms.
json wait_stored(std::uint16_t http, std::size_t n, int timeout_ms = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    json a;
    for (;;) {
        a = get(http, "/api/probes");
        if ((a.is_object() && a["stored"] == n) || std::chrono::steady_clock::now() >= until)
            return a;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool send(probe_def &d, const sent &s, std::uint16_t port)
{
    d.sent_at = wall_now();
    return d.from->send(wire_of(d, s), port);
}

class CollectFleet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!have_clickhouse() || program_engine() == nullptr)
            return;
        fs = new fleet_state;
        const std::uint32_t now = wall_seconds();
        // Probes from several loopback addresses; each kind once on each
        // collector where that matters.
        struct kind {
            const char *what;
            const char *addr;
            int to;
            double interval;
            std::uint32_t end_ago;  // seconds before now of the newest report
            int restart_at;         // report number (from 0) where it starts again at 1, -1 never
            int last_shape;         // the newest report's records: 0 both tables, 1 none, 2 hosts only, 3 protocols only
        };
        const kind KINDS[] = {
            {"plain", "127.0.0.1", 0, 10, 0, -1, 0},
            {"plain", "127.0.4.1", 0, 10, 0, -1, 0},
            {"no records at the end", "127.0.4.2", 0, 10, 0, -1, 1},
            {"two days ago", "127.0.4.3", 0, 10, 2 * 86400, -1, 0},
            {"hosts only at the end", "127.0.4.4", 0, 10, 0, -1, 2},
            {"plain", "127.0.0.1", 1, 10, 0, -1, 0},
            {"plain", "127.0.5.1", 1, 5, 0, -1, 3},
            {"restarted", "127.0.5.2", 1, 2, 0, 4, 0},
            {"an hour ago", "127.0.5.3", 1, 10, 3600, -1, 0},
            {"no records at the end", "127.0.5.4", 1, 10, 0, -1, 1},
        };
        constexpr int REPORTS = 8;
        int i = 0;
        for (const kind &k : KINDS) {
            probe_def d;
            d.what = k.what;
            d.from = std::make_unique<wsender>(k.addr);
            d.name = std::string(k.addr) + ":" + std::to_string(d.from->port());
            d.to = k.to;
            d.net[1] = static_cast<std::uint8_t>(i + 1);
            d.interval = k.interval;
            d.in_window = k.end_ago < DAY;
            std::uint32_t seq = 0;
            for (int r = 0; r < REPORTS; r++) {
                seq = r == k.restart_at ? 1 : seq + 1;
                const auto ui = static_cast<std::uint32_t>(i);
                sent s;
                s.seq = seq;
                s.ts = now - k.end_ago - static_cast<std::uint32_t>((REPORTS - 1 - r) * k.interval);
                s.usec = 1000 * ui;
                s.recv = (r >= k.restart_at && k.restart_at >= 0 ? 0 : 100000) + 1000 * ui + 37 * seq * seq;
                s.drop = ui + 3 * seq;
                const int shape = r == REPORTS - 1 ? k.last_shape : 0;
                s.recs = records(i, static_cast<std::uint32_t>(r), shape == 0 || shape == 3, shape == 0 || shape == 2);
                d.reports.push_back(s);
            }
            d.taken = d.reports.size();
            fs->probes.push_back(std::move(d));
            i++;
        }
        for (collector_run &c : fs->c)
            if (!start(c))
                return;
        for (probe_def &d : fs->probes)
            for (const sent &s : d.reports) {
                if (!send(d, s, fs->c[d.to].port))
                    return;
                fs->sent_reports++;
            }
    }
    static void TearDownTestSuite()
    {
        delete fs;
        fs = nullptr;
    }
    void SetUp() override
    {
        REQUIRE_PROGRAM_ENGINE();
        ASSERT_NE(fs, nullptr);
        std::size_t all = 0;
        for (const probe_def &d : fs->probes)
            all += d.reports.size();
        ASSERT_EQ(fs->sent_reports, all) << "collectors did not start or reports were not sent: "
                                         << fs->c[0].p.result.err << fs->c[1].p.result.err;
        const std::string n = std::to_string(all);
        ASSERT_EQ(wait_answer(program_engine_http(), std::string("SELECT count() FROM ") + DB + ".reports", n, 30000), n);
        // The records are an insert of their own and may land a moment after their reports.
        std::size_t recs = 0;
        for (const probe_def &d : fs->probes)
            for (const sent &s : d.reports)
                recs += s.recs.size();
        const std::string r = std::to_string(recs);
        ASSERT_EQ(wait_answer(program_engine_http(), std::string("SELECT count() FROM ") + DB + ".records", r, 30000), r);
    }
};

TEST_F(CollectFleet, BothCollectorsListTheWholeFleet)
{
    for (int c = 0; c < 2; c++) {
        SCOPED_TRACE(c == 0 ? "collector A" : "collector B");
        const std::vector<expect_entry> want = expected(c);
        const std::size_t stored =
            static_cast<std::size_t>(std::count_if(want.begin(), want.end(), [](const expect_entry &e) {
                return std::string(e.source) == "store";
            }));
        const json a = wait_stored(fs->c[c].http, stored);
        check_fleet(a, want);
        EXPECT_EQ(a["storage"], "clickhouse");
        // The search box looks among the engine's probes too.
        const json q = get(fs->c[c].http, "/api/probes?q=127.0.5.");
        EXPECT_EQ(q["matched"], 4) << q;
    }
    // The collector that heard the probe of two days ago lists it; the other does not.
    const json b = get(fs->c[1].http, "/api/probes?q=127.0.4.3");
    EXPECT_EQ(b["matched"], 0) << b;
    const json a = get(fs->c[0].http, "/api/probes?q=127.0.4.3");
    EXPECT_EQ(a["matched"], 1) << a;
}

TEST_F(CollectFleet, OneProbeFromTheStoreWithItsTables)
{
    std::set<std::uint32_t> own_newest;
    for (const probe_def &d : fs->probes) {
        SCOPED_TRACE(d.what + " " + d.name);
        const int other = 1 - d.to;
        int status = 0;
        const json p = get(fs->c[other].http, "/api/probe?probe=" + d.name, &status);
        if (!d.in_window) {
            EXPECT_EQ(status, 404) << p;
            continue;
        }
        ASSERT_EQ(status, 200) << p;
        check_entry(p, d, "store", p["store_asked"].get<double>());
        const sent &s = newest(d);
        EXPECT_EQ(p["usec"], s.usec);
        // The whole tables of the newest report, in its order, with rates at the stored interval.
        // Shares are of the link, the EtherType entries; without them there is none.
        std::uint64_t total = 0;
        for (const wrec &r : s.recs)
            total += r.type == 1 ? r.size : 0;
        EXPECT_EQ(p["link_bytes"], total > 0 ? json(total) : json(nullptr));
        for (const bool host : {false, true}) {
            std::vector<wrec> want;
            for (const wrec &r : s.recs)
                if ((r.type >= 128) == host)
                    want.push_back(r);
            const json &got = p[host ? "host_table" : "proto_table"];
            EXPECT_EQ(got, p[host ? "host" : "proto"]);
            ASSERT_EQ(got.size(), want.size()) << got;
            for (std::size_t k = 0; k < want.size(); k++) {
                EXPECT_EQ(got[k]["type_name"].get<std::string>() + " " + got[k]["key"].get<std::string>(),
                          type_name_key(want[k]));
                EXPECT_EQ(got[k]["bytes"], want[k].size);
                EXPECT_NEAR(got[k]["bps"].get<double>(), want[k].size * 8.0 / d.interval, 1e-3);
                if (total > 0) {
                    EXPECT_NEAR(got[k]["share"].get<double>(),
                                static_cast<double>(want[k].size) / static_cast<double>(total), 1e-12);
                } else {
                    EXPECT_TRUE(got[k]["share"].is_null()) << got[k];
                }
            }
        }
        if (s.recs.empty())
            EXPECT_TRUE(p["tables_seq"].is_null()) << p;
        else
            EXPECT_EQ(p["tables_seq"], s.seq);
        // The collector that hears it answers from memory, with the same tables.
        const json live = get(fs->c[d.to].http, "/api/probe?probe=" + d.name);
        EXPECT_EQ(live["source"], "live");
        EXPECT_EQ(live["proto"].size(), p["proto"].size());
        EXPECT_EQ(live["host"].size(), p["host"].size());
        // Its ranges end after its own newest report, which the engine holds,
        // not after the newest of the whole fleet.
        for (const char *q : {"/api/top?span=60&probe=", "/api/series?span=60&step=1&probe="}) {
            const json r = get(fs->c[other].http, q + d.name, &status);
            ASSERT_EQ(status, 200) << r;
            EXPECT_EQ(r["to"], s.ts + 1) << q << r;
        }
        own_newest.insert(s.ts);
    }
    // Probes of different newest reports, so that the ends above tell them apart.
    EXPECT_GT(own_newest.size(), 1u);
    int status = 0;
    const json none = get(fs->c[0].http, "/api/probe?probe=192.0.2.77:4000", &status);
    EXPECT_EQ(status, 404) << none;
    EXPECT_EQ(none["error"], "no probe 192.0.2.77:4000 has reported within the last day");
}

TEST_F(CollectFleet, ManyRequestsAtOnceAreOneQuestionToTheEngine)
{
    const std::uint16_t http = fs->c[1].http;
    ASSERT_EQ(get(http, "/api/probes")["store"], "ok");
    // Eight browsers polling together for three seconds.
    std::set<double> asked;
    std::mutex m;
    std::vector<std::thread> t;
    int answers = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int b = 0; b < 8; b++)
        t.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                const json a = get(http, "/api/probes?limit=1");
                std::lock_guard<std::mutex> g(m);
                answers++;
                if (a.is_object() && a["store"] == "ok")
                    asked.insert(a["store_asked"].get<double>());
            }
        });
    for (std::thread &th : t)
        th.join();
    EXPECT_GT(answers, 100);
    // Asked anew at most every 1.5 s: three seconds give at most three
    // questions, with the one before the first.
    EXPECT_GE(asked.size(), 2u) << "the answer is renewed";
    EXPECT_LE(asked.size(), 4u) << answers << " answers";
}

TEST_F(CollectFleet, AProbeThatMovedToTheOtherCollectorIsShownFromTheStore)
{
    // A probe heard by A goes quiet there and reports to B from then on:
    // A's memory is older than the engine's, so A shows the engine's figures.
    probe_def d;
    d.what = "moved";
    d.from = std::make_unique<wsender>("127.0.6.1");
    d.name = "127.0.6.1:" + std::to_string(d.from->port());
    d.interval = 1;
    const std::uint32_t now = wall_seconds();
    for (std::uint32_t k = 1; k <= 3; k++) {
        d.reports.push_back({k, now - 3 + k, 0, 100 * k, k, records(20, k, true, true)});
        ASSERT_TRUE(send(d, d.reports.back(), fs->c[0].port));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (get(fs->c[0].http, "/api/probe?probe=" + d.name)["seq"] != 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(get(fs->c[0].http, "/api/probe?probe=" + d.name)["source"], "live");
    // Silent at A after three intervals of 1 s: waited for until A says so.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (get(fs->c[0].http, "/api/probe?probe=" + d.name)["silent"] != true) {
        ASSERT_LT(std::chrono::steady_clock::now(), quiet) << "A never found the probe silent";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::uint32_t later = wall_seconds();
    for (std::uint32_t k = 4; k <= 6; k++) {
        d.reports.push_back({k, later - 6 + k, 0, 100 * k, k, records(20, k, true, true)});
        ASSERT_TRUE(send(d, d.reports.back(), fs->c[1].port));
    }
    d.taken = 3;
    const auto until2 = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json p, a;
    for (;;) {
        a = get(fs->c[0].http, "/api/probes?q=127.0.6.1");
        p = a["probes"].empty() ? json(nullptr) : a["probes"][0];
        if ((p.is_object() && p["seq"] == 6) || std::chrono::steady_clock::now() >= until2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(p.is_object());
    d.to = 1;
    p["probes_entry"] = true;
    check_entry(p, d, "store", a["store_asked"].get<double>());
    const json one = get(fs->c[0].http, "/api/probe?probe=" + d.name);
    EXPECT_EQ(one["source"], "store");
    EXPECT_EQ(one["seq"], 6);
    const json at_b = get(fs->c[1].http, "/api/probe?probe=" + d.name);
    EXPECT_EQ(at_b["source"], "live");
    EXPECT_EQ(at_b["seq"], 6);
    fs->probes.push_back(std::move(d));
    fs->sent_reports += 6;
}

TEST_F(CollectFleet, ARestartedCollectorShowsTheWholeFleetAtOnce)
{
    // Everything stored and the other collector's answer complete first.
    const std::vector<expect_entry> before = expected(1);
    check_fleet(wait_stored(fs->c[1].http, static_cast<std::size_t>(std::count_if(
                                               before.begin(), before.end(),
                                               [](const expect_entry &e) { return std::string(e.source) == "store"; }))),
                before);
    stop_program(fs->c[0].p);
    ASSERT_EQ(fs->c[0].p.result.status, 0) << fs->c[0].p.result.err;
    ASSERT_TRUE(start(fs->c[0])) << fs->c[0].p.result.err;
    // The first answer after the start: every probe of the day, A's own
    // ones from the engine now, with the figures they had.
    int status = 0;
    json a;
    for (int tries = 0; status == 0 && tries < 50; tries++) {
        a = get(fs->c[0].http, "/api/probes", &status);
        if (status == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // not listening yet
    }
    ASSERT_EQ(status, 200) << a;
    std::vector<expect_entry> want;
    for (const probe_def &d : fs->probes)
        if (d.in_window)
            want.push_back({&d, "store"});
    check_fleet(a, want);
    // A probe that reports again is live here again.
    probe_def &d = fs->probes[0];
    const sent &s = newest(d);
    d.reports.push_back({s.seq + 1, wall_seconds(), s.usec, s.recv + 500, s.drop + 1, records(0, 99, true, true)});
    ASSERT_TRUE(send(d, d.reports.back(), fs->c[0].port));
    d.taken = 1;
    fs->sent_reports++;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    json p;
    while (std::chrono::steady_clock::now() < until) {
        p = get(fs->c[0].http, "/api/probe?probe=" + d.name);
        if (p["source"] == "live")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(p["source"], "live");
    EXPECT_EQ(p["seq"], newest(d).seq);
    EXPECT_EQ(p["reports"], 1) << "memory counts what it heard since the start";
}

TEST_F(CollectFleet, WithTheEngineStoppedTheFleetComesFromMemory)
{
    // B's own probes, which its memory holds.
    std::vector<expect_entry> mine;
    const probe_def *elsewhere = nullptr;
    for (const probe_def &d : fs->probes) {
        if (d.to == 1)
            mine.push_back({&d, "live"});
        else if (d.in_window)
            elsewhere = &d;
    }
    ASSERT_NE(elsewhere, nullptr);
    ASSERT_EQ(get(fs->c[1].http, "/api/probes")["store"], "ok");
    ch_stop(*program_engine());
    // An answer every time, quickly, from memory once the engine is found away.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json a;
    double slowest = 0;
    for (;;) {
        int status = 0;
        double took = 0;
        a = get(fs->c[1].http, "/api/probes", &status, &took);
        ASSERT_EQ(status, 200) << a;
        slowest = std::max(slowest, took);
        if (a["store"] == "away" || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(a["store"], "away");
    EXPECT_LT(slowest, 3.0) << "the page never waits long for an engine that is away";
    EXPECT_FALSE(a["store_error"].get<std::string>().empty());
    EXPECT_EQ(a["storage"], "clickhouse");
    EXPECT_EQ(a["total"], mine.size());
    EXPECT_EQ(a["stored"], 0);
    EXPECT_EQ(a["live"], mine.size());
    for (std::size_t i = 0; i < a["probes"].size(); i++) {
        const json &p = a["probes"][i];
        const auto w = std::find_if(mine.begin(), mine.end(), [&](const expect_entry &e) { return e.d->name == p["probe"]; });
        ASSERT_NE(w, mine.end()) << p;
        EXPECT_EQ(p["source"], "live");
        EXPECT_EQ(p["seq"], newest(*w->d).seq);
        EXPECT_EQ(p["received"], newest(*w->d).recv);
    }
    // One of ours still answers; one heard only elsewhere cannot be, and says why.
    int status = 0;
    const json own = get(fs->c[1].http, "/api/probe?probe=" + mine[0].d->name, &status);
    EXPECT_EQ(status, 200) << own;
    EXPECT_EQ(own["source"], "live");
    const json gone = get(fs->c[1].http, "/api/probe?probe=" + elsewhere->name, &status);
    EXPECT_EQ(status, 503) << gone;
    EXPECT_NE(gone["error"].get<std::string>().find("the engine did not answer"), std::string::npos) << gone;

    // Back again: the whole fleet again.
    std::string why;
    ASSERT_TRUE(ch_restart(*program_engine(), &why)) << why;
    const auto until2 = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (get(fs->c[1].http, "/api/probes")["store"] != "ok" && std::chrono::steady_clock::now() < until2)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const json back = get(fs->c[1].http, "/api/probes");
    EXPECT_EQ(back["store"], "ok");
    std::size_t in_window = 0;
    for (const probe_def &d : fs->probes)
        in_window += d.in_window || d.to == 1 ? 1 : 0;
    EXPECT_EQ(back["total"], in_window);
    for (collector_run &c : fs->c) {
        stop_program(c.p);
        EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
    }
}

} // namespace
