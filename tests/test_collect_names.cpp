// Probe names in the real collector: a bad -names file at the start, names in every answer of the API, probe=NAME, SIGHUP.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_collect_common.h"
#include "viewer.h"

using nlohmann::json;

namespace {

constexpr std::uint32_t T0 = 1766540000;

std::string write_file(const std::string &name, const std::string &text)
{
    const std::string path = temp_file(name);
    std::ofstream f(path);
    f << text;
    return path;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

struct answer {
    int status = 0;
    json body;
};

answer get(std::uint16_t http, const std::string &path)
{
    const http_answer a = http_request(http, "GET", path, "", 10000);
    answer r{a.status, json::parse(a.body, nullptr, false)};
    return r;
}

// A collector without an engine, with a names file, and probes on loopback
// addresses of their own so that names by address and by address:port both
// have something to name.
struct named_fleet {
    bg_process p;
    std::uint16_t port = 0;
    std::uint16_t http = 0;
    std::string names;
    std::unique_ptr<wsender> uplink;    // 127.0.5.1, named with its port
    std::unique_ptr<wsender> lab;       // 127.0.5.2, named by its address
    std::unique_ptr<wsender> stranger;  // 127.0.5.3, not named
    std::string uplink_at, lab_at, stranger_at;
    std::uint32_t seq = 0;

    bool start(const std::string &extra_names = "")
    {
        uplink = std::make_unique<wsender>("127.0.5.1");
        lab = std::make_unique<wsender>("127.0.5.2");
        stranger = std::make_unique<wsender>("127.0.5.3");
        uplink_at = "127.0.5.1:" + std::to_string(uplink->port());
        lab_at = "127.0.5.2:" + std::to_string(lab->port());
        stranger_at = "127.0.5.3:" + std::to_string(stranger->port());
        names = write_file("names", "# the lab's probes\n" + uplink_at + " uplink-3\n127.0.5.2 lab.core\n" +
                                        "127.0.5.1 other-of-uplink-host\n" + extra_names);
        port = free_udp_port();
        http = free_tcp_port();
        return start_collector(p, {"-port", std::to_string(port), "-http", "127.0.0.1:" + std::to_string(http),
                                   "-names", names},
                               false, &port, &http);
    }

    // One report from each probe, waited for until all three are taken.
    void report_all()
    {
        seq++;
        for (const wsender *s : {uplink.get(), lab.get(), stranger.get()})
            ASSERT_TRUE(s->send(make_report(seq, T0 + seq, 100 * seq, {{17, 1000, {53, 0, 0, 0}}}), port));
        EXPECT_EQ(wait_metric(http, "probecollect_datagrams_total", 3.0 * seq, 10000), 3.0 * seq);
    }
};

TEST(CollectNames, ABadNamesFileStopsTheStartWithEveryErrorSaid)
{
    const std::string path = write_file("bad-names", "10.3.0.1:40000 uplink-3\n"
                                                     "10.3.0.2 uplink-3\n"
                                                     "\n"
                                                     "10.3.0.x edge\n"
                                                     "10.3.0.4 two words\n"
                                                     "# fine\n"
                                                     "10.3.0.1:40000 again\n");
    const proc_result r = run_program({PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port()), "-names", path});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> want = {
        path + ":2: name 'uplink-3' is used already on line 1",
        path + ":4: '10.3.0.x' is not an IPv4 address (a.b.c.d)",
        path + ":5: 'words' after the name: one probe a line, ADDRESS[:PORT] NAME, names without blanks",
        path + ":7: 10.3.0.1:40000 is named already on line 1",
        "probecollect: the names file " + path + " has 4 errors",
    };
    EXPECT_EQ(lines_of(r.err), want) << r.err;

    const std::string missing = temp_file("no-such-names");
    const proc_result none = run_program({PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port()), "-names", missing});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find(missing + ": cannot be read: No such file or directory"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("the names file " + missing + " has 1 error\n"), std::string::npos) << none.err;

    // No file at all is a usage error.
    const proc_result bare = run_program({PROBECOLLECT_BIN, "-names"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_NE(bare.err.find("-names needs a file of probe names"), std::string::npos) << bare.err;
    EXPECT_NE(bare.err.find("usage: probecollect"), std::string::npos) << bare.err;

    // A rule scoped by a name the file does not hold is an error of the rules.
    const std::string good = write_file("good-names", "10.3.0.1:40000 uplink-3\n");
    const std::string rules = write_file("named-rules", "alert a udp:53 > 1M on uplink-3\nalert b udp:53 > 1M on uplink-4\n");
    const proc_result scoped = run_program(
        {PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port()), "-names", good, "-rules", rules});
    EXPECT_EQ(scoped.status, 1);
    EXPECT_NE(scoped.err.find(rules + ":2: on: 'uplink-4' is not a probe's address:port ([v6]:port), an "
                                      "address, a prefix (a.b.c.d/len, v6/len) or a name of the -names file"),
              std::string::npos)
        << scoped.err;
    EXPECT_EQ(scoped.err.find(rules + ":1:"), std::string::npos) << scoped.err;
    // Without -names, names in scopes are errors that say so.
    const proc_result nameless = run_program({PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port()), "-rules", rules});
    EXPECT_EQ(nameless.status, 1);
    EXPECT_NE(nameless.err.find(rules + ":1: on: 'uplink-3' is not a probe's address:port ([v6]:port), an "
                                        "address, a prefix (a.b.c.d/len, v6/len) or a name of a probe (no -names file is given)"),
              std::string::npos)
        << nameless.err;
}

TEST(CollectNames, EveryAnswerNamesItsProbesAndTakesNamesForAddresses)
{
    named_fleet f;
    ASSERT_TRUE(f.start()) << f.p.result.err;
    EXPECT_TRUE(wait_for_output(f.p, "3 probe names from " + f.names, 2000, true)) << f.p.result.err;
    f.report_all();
    f.report_all();

    // The fleet: the port's entry wins over its address's, the whole address
    // names its probe, the third has none.
    const answer all = get(f.http, "/api/probes");
    ASSERT_EQ(all.status, 200);
    std::map<std::string, json> by;
    for (const json &p : all.body["probes"])
        by[p["probe"].get<std::string>()] = p["name"];
    const std::map<std::string, json> want = {
        {f.uplink_at, "uplink-3"}, {f.lab_at, "lab.core"}, {f.stranger_at, nullptr}};
    EXPECT_EQ(by, want) << all.body;
    // The search finds a probe by its name, in any case.
    const answer q = get(f.http, "/api/probes?q=LAB.C");
    ASSERT_EQ(q.body["matched"], 1) << q.body;
    EXPECT_EQ(q.body["probes"][0]["probe"], f.lab_at);

    // Every endpoint that takes a probe takes its name, and answers as for its address.
    struct by_name {
        const char *path;   // before the probe
        std::string name;
        std::string at;
    };
    const by_name CASES[] = {
        {"/api/probe?probe=", "uplink-3", f.uplink_at},
        {"/api/probe?probe=", "lab.core", f.lab_at},
        {"/api/top?span=600&probe=", "uplink-3", f.uplink_at},
        {"/api/series?span=600&probe=", "lab.core", f.lab_at},
    };
    for (const by_name &c : CASES) {
        SCOPED_TRACE(std::string(c.path) + c.name);
        const answer n = get(f.http, c.path + c.name);
        const answer a = get(f.http, c.path + c.at);
        ASSERT_EQ(n.status, 200) << n.body;
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(n.body["probe"], c.at);
        EXPECT_EQ(n.body["name"], c.name);
        EXPECT_EQ(a.body["name"], c.name);
        // Everything but the moment of asking is the same.
        json nb = n.body, ab = a.body;
        for (json *j : {&nb, &ab})
            for (const char *k : {"age", "now"})
                j->erase(k);
        EXPECT_EQ(nb, ab);
    }
    EXPECT_TRUE(get(f.http, "/api/probe?probe=" + f.stranger_at).body["name"].is_null());
    // The top keys of all probes name the probes each was seen on, in the order of seen_on.
    const answer top = get(f.http, "/api/top?span=600");
    EXPECT_EQ(top.body["name"], nullptr);
    std::size_t named_entries = 0;
    for (const char *table : {"proto", "host"})
        for (const json &e : top.body[table]) {
            ASSERT_EQ(e["seen_on_names"].size(), e["seen_on"].size()) << e;
            for (std::size_t i = 0; i < e["seen_on"].size(); i++)
                EXPECT_EQ(e["seen_on_names"][i], want.at(e["seen_on"][i].get<std::string>())) << e;
            named_entries += e["seen_on"].size() == 3 ? 1 : 0;
        }
    EXPECT_GT(named_entries, 0u) << "no key seen on all three probes: " << top.body;
    const answer alerts = get(f.http, "/api/alerts?probe=uplink-3");
    EXPECT_EQ(alerts.status, 200) << alerts.body;

    // An unknown name is refused as an unknown probe is, on every endpoint.
    const answer unknown_addr = get(f.http, "/api/top?probe=127.0.5.9:1");
    EXPECT_EQ(unknown_addr.status, 404);
    for (const char *path : {"/api/probe", "/api/top", "/api/series", "/api/alerts"}) {
        const answer u = get(f.http, std::string(path) + "?probe=uplink-9");
        EXPECT_EQ(u.status, 404) << path;
        EXPECT_EQ(u.body["error"], "no probe uplink-9 is known here") << path;
    }
    // What cannot be a name is worded as a bad address, as without names.
    const answer bad = get(f.http, "/api/probe?probe=1.2.3");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"], "probe: '1.2.3' is not address:port (for example 192.0.2.7:40123 or [2001:db8::7]:40123)");
    EXPECT_EQ(get(f.http, "/api/alerts?probe=x'or'1").status, 400);
    // A name of a whole address stands for its one probe; with two there it is ambiguous.
    wsender second("127.0.5.2");
    ASSERT_TRUE(second.send(make_report(1, T0 + 50, 1, {}), f.port));
    EXPECT_EQ(wait_metric(f.http, "probecollect_datagrams_total", 3.0 * f.seq + 1, 10000), 3.0 * f.seq + 1);
    const answer two = get(f.http, "/api/probe?probe=lab.core");
    EXPECT_EQ(two.status, 400);
    EXPECT_EQ(two.body["error"], "probe: lab.core names every probe of 127.0.5.2, and 2 are known there: give "
                                 "address:port");
    EXPECT_EQ(get(f.http, "/api/probe?probe=" + f.lab_at).body["name"], "lab.core");
    // The one probe of 127.0.5.1 has a name of its own: the address's name does not stand for it.
    const answer shadowed = get(f.http, "/api/probe?probe=other-of-uplink-host");
    EXPECT_EQ(shadowed.status, 404);
    EXPECT_EQ(shadowed.body["error"], "no probe other-of-uplink-host (127.0.5.1) is known here");
    EXPECT_EQ(get(f.http, "/api/probe?probe=127.0.5.2:" + std::to_string(second.port())).body["name"], "lab.core");
    stop_program(f.p);
    EXPECT_EQ(f.p.result.status, 0);
}

TEST(CollectNames, SighupReadsTheNamesAgainAndABadFileKeepsThem)
{
    named_fleet f;
    ASSERT_TRUE(f.start()) << f.p.result.err;
    f.report_all();
    const auto names_of = [&] {
        std::map<std::string, json> m;
        const answer a = get(f.http, "/api/probes");
        EXPECT_EQ(a.status, 200) << a.body;
        for (const json &p : a.body["probes"])
            m[p["probe"].get<std::string>()] = p["name"];
        return m;
    };

    // Renamed, one name gone, one new.
    {
        std::ofstream o(f.names);
        o << f.uplink_at << " uplink-3b\n" << f.stranger_at << " stranger\n";
    }
    kill(f.p.pid, SIGHUP);
    ASSERT_TRUE(wait_for_output(f.p, "SIGHUP: 2 probe names from " + f.names, 5000, true)) << f.p.result.err;
    const std::map<std::string, json> renamed = {
        {f.uplink_at, "uplink-3b"}, {f.lab_at, nullptr}, {f.stranger_at, "stranger"}};
    EXPECT_EQ(names_of(), renamed);
    EXPECT_EQ(get(f.http, "/api/probe?probe=uplink-3").status, 404);
    EXPECT_EQ(get(f.http, "/api/probe?probe=stranger").body["probe"], f.stranger_at);

    // A bad file: every error said, the names in force stay.
    {
        std::ofstream o(f.names);
        o << f.uplink_at << " other\n" << f.lab_at << " other\nnot-an-address x\n";
    }
    kill(f.p.pid, SIGHUP);
    ASSERT_TRUE(wait_for_output(f.p, "the 2 probe names in force stay", 5000, true)) << f.p.result.err;
    EXPECT_NE(f.p.result.err.find(f.names + ":2: name 'other' is used already on line 1\n"), std::string::npos)
        << f.p.result.err;
    EXPECT_NE(f.p.result.err.find(f.names + ":3: 'not-an-address' is not an IPv4 address (a.b.c.d)\n"),
              std::string::npos)
        << f.p.result.err;
    EXPECT_NE(f.p.result.err.find("SIGHUP: 2 errors in " + f.names), std::string::npos) << f.p.result.err;
    EXPECT_EQ(names_of(), renamed);
    const std::string m = collector_metrics(f.http);
    EXPECT_EQ(metric_value(m, "probecollect_probe_names"), 2);
    EXPECT_EQ(metric_value(m, "probecollect_probe_names_reloads_total{result=\"ok\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_probe_names_reloads_total{result=\"failed\"}"), 1);
    stop_program(f.p);
    EXPECT_EQ(f.p.result.status, 0) << "SIGHUP did not stop it";
}

} // namespace
