// Alerting in the real collector: the rules file, each watch fired and resolved by crafted reports, reloads, real probes, Alertmanager, webhooks, the engine's table.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "alertmanager.h"
#include "alerts/notify.h"
#include "chromium.h"
#include "engine_env.h"
#include "frames.h"
#include "hook.h"
#include "pcap_totals.h"
#include "reports.h"
#include "test_collect_common.h"
#include "udp.h"
#include "viewer.h"

using nlohmann::json;

namespace {

const auto *const env = add_program_engine("UTC");
const std::uint16_t &ch_http = program_engine_http();

constexpr int PC_WEBHOOK_TRIES_SEEN = 5;  // the collector's tries of one webhook change
constexpr std::uint32_t PC_ALERT_NO_DATA_REPORTS_SEEN = 10;  // reports saying nothing of a firing key before it resolves

// Also writes the names file of one test. The stream closes when the function returns, so the file
// is complete before a collector is started on the path.
std::string write_rules(const std::string &name, const std::string &text)
{
    const std::string path = temp_file(name);
    std::ofstream f(path);
    f << text;
    return path;
}

// A collector with rules, a webhook receiver of the test, and what it was sent.
struct alert_run {
    bg_process p;
    std::uint16_t port = 0;
    std::uint16_t http = 0;
    // The path rather than the text: the reload test rewrites this file in place and then sends
    // SIGHUP.
    std::string rules;
    hook_server hook;
    std::uint64_t sent = 0;  // good reports sent, for waiting until they are judged
};

bool start(alert_run &c, const std::string &rules_text, const std::vector<std::string> &extra = {},
           bool webhook = true, const std::string &db = "")
{
    c.port = free_udp_port();
    c.http = free_tcp_port();
    c.rules = write_rules("rules", rules_text);
    std::vector<std::string> args = {"-port", std::to_string(c.port), "-http", "127.0.0.1:" + std::to_string(c.http),
                                     "-rules", c.rules};
    if (webhook) {
        if (!c.hook.start())
            return false;
        args.insert(args.end(), {"-webhook", c.hook.url("/hook")});
    }
    if (!db.empty())
        args.insert(args.end(), {"-clickhouse", ch_url(*program_engine()), "-database", db});
    args.insert(args.end(), extra.begin(), extra.end());
    return start_collector(c.p, args, !db.empty(), &c.port, &c.http);
}

// Adds up the report counter over its event labels, since a report is counted under the event it
// was taken as. send() compares the sum with the number of reports sent so far.
double reports_judged_or_taken(std::uint16_t http)
{
    const std::string m = collector_metrics(http);
    double n = 0;
    for (const char *ev : {"first", "next", "gap", "restart", "late", "duplicate"}) {
        const double v = metric_value(m, std::string("probecollect_reports_total{event=\"") + ev + "\"}");
        // A value that is not above 0, NaN included, adds nothing, so an unusual reading for one
        // event cannot spoil the sum.
        if (v > 0)
            n += v;
    }
    return n;
}

// Sends a report and waits until the collector has taken it: its alerts are
// judged before the report is counted.
void send(alert_run &c, const wsender &s, const wire &w)
{
    ASSERT_TRUE(s.send(w, c.port));
    c.sent++;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reports_judged_or_taken(c.http) < static_cast<double>(c.sent)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "report " << c.sent << " not taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

json api(std::uint16_t http, const std::string &path)
{
    const http_answer a = http_request(http, "GET", path, "", 10000);
    // An error answer becomes an object with its status, so a test can check for 400 in the same
    // way as it reads a good answer.
    if (a.status != 200)
        return json{{"status", a.status}, {"body", a.body}};
    // With the third argument false a body that is not JSON gives a discarded value instead of an
    // exception.
    return json::parse(a.body, nullptr, false);
}

json firing(const alert_run &c)
{
    // An answer without an "alerts" member gives null here, which counts as empty with size 0.
    return api(c.http, "/api/alerts?state=firing")["alerts"];
}

// "rule key" of every firing alert, in order.
std::set<std::string> firing_set(const alert_run &c)
{
    // The probe is not part of the string, so the same rule and key firing on two probes would be
    // one entry. Watches without a key, such as packets or restart, are written with "-".
    std::set<std::string> s;
    for (const json &a : firing(c))
        s.insert(a["rule"].get<std::string>() + " " + (a["key"].is_null() ? "-" : a["key"].get<std::string>()));
    return s;
}

// The posts received so far, parsed, in the order the receiver holds them. The tests pick them by
// index, so they first wait for the number of posts they need.
std::vector<json> hook_bodies(const hook_server &h)
{
    std::vector<json> v;
    for (const hook_post &p : h.posts())
        v.push_back(json::parse(p.body, nullptr, false));
    return v;
}

// Bytes that make rate bits per second over an interval of one second.
std::uint32_t bytes_for(double bps)
{
    // 200e6 gives 25000000 bytes. The result must fit in 32 bits, which allows rates up to about
    // 34 Gb/s.
    return static_cast<std::uint32_t>(bps / 8);
}

// Record type 17 is what the collector names udp:PORT. The port goes into the first of the four id
// words and the other three stay 0.
wrec udp(std::uint32_t port, double bps)
{
    return {17, bytes_for(bps), {port, 0, 0, 0}};
}
wrec tcp(std::uint32_t port, double bps)
{
    return {16, bytes_for(bps), {port, 0, 0, 0}};
}
wrec host(const char *a, double bps)
{
    in_addr x{};
    inet_pton(AF_INET, a, &x);
    return {129, bytes_for(bps), {ntohl(x.s_addr), 0, 0, 0}};
}

// This second is 2025-12-24T01:33:20Z. The Alertmanager tests compare times written out as text,
// such as 01:33:22Z for T0 + 2, so a new value here means changing those too.
constexpr std::uint32_t T0 = 1766540000;  // report time stamps: one a second from here

TEST(CollectAlerts, EveryErrorOfABadRulesFileIsSaidWithItsLine)
{
    struct bad_line {
        const char *text;
        const char *error;  // what the collector says about it
        std::vector<const char *> more = {};  // and its other mistakes, in order
    };
    // One line each, every kind of mistake; good lines between them must not be named.
    const bad_line TABLE[] = {
        {"alert dns-amp udp:53 > 100M for 2", nullptr},
        {"alert dns-amp udp:54 > 100M", "rule name 'dns-amp' is used already on line 1"},
        {"alert bad!name tcp:443 > 1G", "rule name 'bad!name': letters, digits, - and _ only"},
        {"alert k1 tcp:99999 > 1M", "'99999' is not a key of type tcp"},
        {"alert k2 bogus:1 > 1M", "'bogus' is not an entry type"},
        {"alert k3 udp:53 >= 1M", "expected '>' after the watch, found '>='"},
        {"alert k4 udp:53 > 1%", "threshold '1%' is not a value for udp:53"},
        {"alert k5 drops > 5M", "threshold '5M' is not a value for drops"},
        {"alert k6 silent > 30s for 2", "a silent rule fires once the silence passes its threshold"},
        {"alert k7 host:10.0.0.1/8 > 1M", "host:10.0.0.1/8 has address bits set past its length /8"},
        {"alert k8 tcp:10.0.0.0/8 > 1M", "a prefix is of host or host6 addresses, not of tcp"},
        {"alert k9 udp:53 > 10M clear 20M", "clear 20 Mb/s is above the threshold 10 Mb/s"},
        {"alert k10 udp:53 > 10M label probe=x", "label 'probe' is set by the collector itself"},
        {"alert k11 udp:53 > 10M label nolabel", "label 'nolabel' is not KEY=VALUE"},
        {"alert k12 udp:53 > 10M on 10.0.0.0/33", "on: '10.0.0.0/33' is not a probe's address:port"},
        {"alert k13 udp:53 > 10M for 0", "for '0': give a number of reports from 1 to 100000"},
        {"alert k14 udp:53 > 10M for 2 for 3", "'for' is given twice"},
        {"alert k15 udp:53 > 10M severity", "'severity' needs a word"},
        {"alert k16 udp:53 > 10M whenever", "'whenever' is not a clause"},
        {"alert k20 udp:53 > 10M every 5 minutes for 2", "'every 5 minutes' is not a clause"},
        {"alarm k17 udp:53 > 10M", "a rule starts with 'alert', not 'alarm'"},
        {"alert k18 udp:53", "a rule is: alert NAME WATCH > THRESHOLD"},
        {"alert k19 packets > fast", "threshold 'fast' is not a value for packets"},
        {"alert k21 udp:5x3 > 1X for 0",
         "'5x3' is not a key of type udp",
         {"threshold '1X' is not a value of any watch", "for '0': give a number of reports from 1 to 100000"}},
        {"alert k22 bogus:1 >= 1X", "'bogus' is not an entry type", {"expected '>' after the watch", "threshold '1X'"}},
        {"alert ok-2 host6:2001:db8::/32 > 1k clear 500 for 3 on 10.3.0.0/16,127.0.0.1:4000 severity page "
         "label team=net # a comment",
         nullptr},
        {"# only a comment", nullptr},
        {"", nullptr},
    };
    std::string text;
    for (const bad_line &b : TABLE)
        text += std::string(b.text) + "\n";
    const std::string path = write_rules("bad-rules", text);
    const proc_result r = run_program({PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port()), "-rules", path});
    EXPECT_EQ(r.status, 1) << r.err;
    std::istringstream in(r.err);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::size_t want = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(TABLE); i++) {
        if (TABLE[i].error == nullptr)
            continue;
        const std::string prefix = path + ":" + std::to_string(i + 1) + ": ";
        std::vector<const char *> errors = {TABLE[i].error};
        errors.insert(errors.end(), TABLE[i].more.begin(), TABLE[i].more.end());
        for (const char *e : errors) {
            want++;
            ASSERT_LT(at, lines.size()) << "no line for " << prefix << e << "\n" << r.err;
            EXPECT_EQ(lines[at].rfind(prefix, 0), 0u) << lines[at];
            EXPECT_NE(lines[at].find(e), std::string::npos) << lines[at];
            at++;
        }
    }
    ASSERT_EQ(at + 1, lines.size()) << r.err;
    EXPECT_EQ(lines[at], "probecollect: the rules file " + path + " has " + std::to_string(want) + " errors");

    // A file that is not there is one error too, and so is a destination without rules.
    const proc_result none = run_program({PROBECOLLECT_BIN, "-rules", temp_file("no-such-rules")});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("cannot be read"), std::string::npos) << none.err;
    const proc_result lone = run_program({PROBECOLLECT_BIN, "-webhook", "http://127.0.0.1:1/"});
    EXPECT_EQ(lone.status, 1);
    EXPECT_NE(lone.err.find("they need -rules"), std::string::npos) << lone.err;
}

// One watch is driven over and under its limits, one report at a time, and its state is asked for
// after each report. The webhook posts, the counters and the history then have to tell the same
// story: a single alert, fired once and resolved once.
TEST(CollectAlerts, FiresOnTheReportThatCompletesForAndResolvesAfterClearForWithHysteresis)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert flood udp:53 > 100M for 3 clear 40M for 2 severity page label team=dns\n")) << c.p.result.err;
    wsender s;
    // Mb/s of udp 53 in each report, and whether the alert fires after it.
    struct step {
        double mbps;
        bool firing;
    };
    const step STEPS[] = {
        {200, false},  // first report: no interval, not judged
        {200, false}, {200, false},  // two over the threshold
        {10, false},                 // the run is broken
        {200, false}, {200, false},
        {250, true},   // the third in a row: fires here
        {60, true},    // between clear and the threshold: still firing
        {30, true},    // one at or below clear
        {60, true},    // the run towards resolving is broken
        {30, true},
        {30, false},   // the second in a row at or below clear: resolved here
        {30, false},
    };
    for (std::size_t i = 0; i < std::size(STEPS); i++) {
        SCOPED_TRACE("report " + std::to_string(i + 1));
        // Report i + 1 is stamped T0 + i, so the seventh step, which fires, is at T0 + 6 and the
        // twelfth, which resolves, at T0 + 11. The tcp 443 record is there as traffic that no rule
        // watches.
        send(c, s, make_report(static_cast<std::uint32_t>(i + 1), T0 + static_cast<std::uint32_t>(i), 1000,
                               {udp(53, STEPS[i].mbps * 1e6), tcp(443, 1e6)}));
        const json f = firing(c);
        ASSERT_EQ(f.size(), STEPS[i].firing ? 1u : 0u) << f.dump();
    }
    ASSERT_TRUE(c.hook.wait_posts(2, 10000));
    // Gives an unwanted third post the time to arrive, so that the exact count below means
    // something.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<json> b = hook_bodies(c.hook);
    ASSERT_EQ(b.size(), 2u);
    const std::string probe = "127.0.0.1:" + std::to_string(s.port());
    EXPECT_EQ(b[0]["status"], "firing");
    EXPECT_EQ(b[0]["rule"], "flood");
    EXPECT_EQ(b[0]["probe"], probe);
    EXPECT_EQ(b[0]["key"], "udp:53");
    EXPECT_EQ(b[0]["label"], "udp 53 domain");
    EXPECT_EQ(b[0]["severity"], "page");
    EXPECT_EQ(b[0]["labels"], json({{"team", "dns"}}));
    EXPECT_DOUBLE_EQ(b[0]["value"].get<double>(), 250e6);
    EXPECT_DOUBLE_EQ(b[0]["threshold"].get<double>(), 100e6);
    // The alert starts with the report that completes the three in a row, T0 + 6, not with the
    // first of them at T0 + 4.
    EXPECT_EQ(b[0]["started"], T0 + 6);
    EXPECT_TRUE(b[0]["ended"].is_null());
    EXPECT_EQ(b[0]["summary"], "udp 53 domain at 250 Mb/s on " + probe + ", over 100 Mb/s for 3 reports");
    EXPECT_EQ(b[1]["status"], "resolved");
    EXPECT_EQ(b[1]["started"], T0 + 6);
    EXPECT_EQ(b[1]["ended"], T0 + 11);
    // The value of a resolved alert is the one that resolved it, 30 Mb/s, while the peak keeps the
    // 250 Mb/s it reached when it fired.
    EXPECT_DOUBLE_EQ(b[1]["value"].get<double>(), 30e6);
    EXPECT_DOUBLE_EQ(b[1]["peak"].get<double>(), 250e6);
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_alert_changes_total{state=\"firing\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_alert_changes_total{state=\"resolved\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_alerts_firing{rule=\"flood\"}"), 0);
    // The first report has no interval before it, so 12 of the 13 steps are judged.
    EXPECT_EQ(metric_value(m, "probecollect_alert_reports_evaluated_total"), std::size(STEPS) - 1);
    // Without the engine the history comes from memory.
    const json all = api(c.http, "/api/alerts?state=all&from=" + std::to_string(T0) + "&to=" + std::to_string(T0 + 100));
    EXPECT_EQ(all["source"], "memory");
    ASSERT_EQ(all["alerts"].size(), 1u) << all.dump();
    EXPECT_EQ(all["alerts"][0]["state"], "resolved");
    EXPECT_EQ(all["alerts"][0]["ended"], T0 + 11);
}

// Ten protocol entries of bps each, none of them tcp 443 or 22.
std::vector<wrec> full_table(double bps)
{
    // Ten entries make the table full. A key missing from it may then have had traffic up to the
    // smallest entry, whereas a key missing from a shorter table had none.
    std::vector<wrec> v;
    for (std::uint32_t i = 0; i < 10; i++)
        v.push_back(udp(1000 + i, bps));
    return v;
}

TEST(CollectAlerts, AnAbsentKeyCountsOnlyWhenItsTableSaysItIsAtOrBelowClear)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert web tcp:443 > 100M clear 50M\n"
                         "alert shell tcp:22 > 100M for 2\n")) << c.p.result.err;
    wsender s;
    std::uint32_t seq = 0;
    auto next = [&](const std::vector<wrec> &recs) {
        seq++;
        send(c, s, make_report(seq, T0 + seq, 1000, recs));
    };
    next({tcp(443, 200e6)});
    next({tcp(443, 200e6), tcp(22, 200e6)});  // web fires; shell one of two
    EXPECT_EQ(firing_set(c), std::set<std::string>({"web tcp:443"}));
    // A full table whose smallest entry is 150 Mb/s: tcp 443 and tcp 22 may
    // be up to that, over their threshold and clear, so nothing is known of
    // them: web stays firing and shell's run goes on (for less than its
    // length: a run still for two reports would expire).
    next(full_table(150e6));
    EXPECT_EQ(firing_set(c), std::set<std::string>({"web tcp:443"}));
    // The second of shell's run, across the report that said nothing;
    // the report has one entry, so all else was 0 and web resolves on it.
    next({tcp(22, 200e6)});
    EXPECT_EQ(firing_set(c), std::set<std::string>({"shell tcp:22"}));
    // Again, now resolved by a full table whose smallest entry is 40 Mb/s, at or below clear.
    next({tcp(443, 200e6), tcp(22, 200e6)});
    EXPECT_EQ(firing_set(c), std::set<std::string>({"shell tcp:22", "web tcp:443"}));
    std::vector<wrec> t = full_table(40e6);
    t[0] = tcp(22, 200e6);
    next(t);
    EXPECT_EQ(firing_set(c), std::set<std::string>({"shell tcp:22"}));
    ASSERT_TRUE(c.hook.wait_posts(5, 10000));
    const std::vector<json> b = hook_bodies(c.hook);
    ASSERT_EQ(b[2]["status"], "resolved");
    EXPECT_EQ(b[2]["rule"], "web");
    EXPECT_EQ(b[2]["ended"], T0 + 4);
    EXPECT_DOUBLE_EQ(b[2]["value"].get<double>(), 0);
    EXPECT_EQ(b[4]["rule"], "web");
    EXPECT_EQ(b[4]["status"], "resolved");
    EXPECT_DOUBLE_EQ(b[4]["value"].get<double>(), 40e6) << "the bound the full table gave";
}

// Ten host entries of bps each, none of them 10.9.9.9.
std::vector<wrec> full_hosts(double bps)
{
    static const char *const OTHERS[] = {"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5",
                                         "10.8.0.6", "10.8.0.7", "10.8.0.8", "10.8.0.9", "10.8.0.10"};
    std::vector<wrec> v;
    for (const char *a : OTHERS)
        v.push_back(host(a, bps));
    return v;
}

TEST(CollectAlerts, AnAbsentKeyWhoseBoundIsAtOrBelowTheThresholdBreaksARunTowardsFiring)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert big host:* > 1M for 3 clear 100k\n")) << c.p.result.err;
    wsender s;
    const wrec loud = host("10.9.9.9", 2e6);
    struct step {
        std::vector<wrec> recs;
        bool firing;
    };
    // A full host table whose smallest entry is 560 kb/s says the absent host
    // was at most that: not over 1 Mb/s, so not a report of the run; one whose
    // smallest is 1.5 Mb/s says nothing, and the run goes on across it.
    const step STEPS[] = {
        {{loud}, false},                   // first report: not judged
        {{loud}, false},                   // one of three
        {full_hosts(560e3), false},        // at most 560 kb/s: the run is broken
        {{loud}, false},                   // one of three again
        {full_hosts(560e3), false},        // broken again
        {{loud}, false},                   // one of three: no fire
        {{loud}, false},                   // two of three
        {full_hosts(1.5e6), false},        // nothing known: neither counts nor breaks
        {{loud}, true},                    // three of three
        {full_hosts(560e3), true},         // firing: 560 kb/s is over clear, nothing known
        {full_hosts(90e3), false},         // at or below clear: resolved
    };
    for (std::size_t i = 0; i < std::size(STEPS); i++) {
        SCOPED_TRACE("report " + std::to_string(i + 1));
        send(c, s, make_report(static_cast<std::uint32_t>(i + 1), T0 + static_cast<std::uint32_t>(i), 1000, STEPS[i].recs));
        std::set<std::string> want;
        if (STEPS[i].firing)
            want.insert("big host:10.9.9.9");
        EXPECT_EQ(firing_set(c), want);
    }
    ASSERT_TRUE(c.hook.wait_posts(2, 10000));
    const std::vector<json> b = hook_bodies(c.hook);
    EXPECT_EQ(b[0]["status"], "firing");
    EXPECT_EQ(b[0]["started"], T0 + 8);
    EXPECT_EQ(b[1]["status"], "resolved");
    EXPECT_DOUBLE_EQ(b[1]["value"].get<double>(), 90e3) << "the bound the full table gave";
}

// Rules that match many keys have to open one alert for each key over the threshold. An address
// matched by two rules gives two alerts, and a rule whose scope leaves out the sending probe gives
// none.
TEST(CollectAlerts, EveryHostOfAPrefixEveryKeyOfATypeIsAnAlertOfItsOwn)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert big-host host:10.0.0.0/8 > 1M\n"
                         "alert lab host:10.2.0.0/16 > 1M on 127.0.0.0/8\n"
                         "alert elsewhere host:10.0.0.0/8 > 1M on 192.0.2.0/24\n"
                         "alert any-udp udp:* > 5M\n"
                         "alert v6 host6:2001:db8::/32 > 1M\n")) << c.p.result.err;
    wsender s;
    in6_addr a6{};
    inet_pton(AF_INET6, "2001:db8::7", &a6);
    wrec h6{130, bytes_for(3e6), {}};
    // Packs the 16 address bytes into four words, the most significant byte first: 2001:db8::7
    // gives 0x20010db8, 0, 0 and 7.
    for (int w = 0; w < 4; w++)
        h6.id[w] = static_cast<std::uint32_t>(a6.s6_addr[4 * w]) << 24 | static_cast<std::uint32_t>(a6.s6_addr[4 * w + 1]) << 16 |
                   static_cast<std::uint32_t>(a6.s6_addr[4 * w + 2]) << 8 | a6.s6_addr[4 * w + 3];
    const std::vector<wrec> recs = {udp(53, 9e6),          udp(123, 6e6),          udp(161, 1e6),
                                    host("10.1.1.1", 2e6), host("10.2.2.2", 3e6),  host("11.0.0.1", 50e6),
                                    host("10.3.3.3", 0.5e6), h6};
    // The first report only starts the interval; the same records in the second one are what gets
    // judged.
    send(c, s, make_report(1, T0, 100, recs));
    send(c, s, make_report(2, T0 + 1, 200, recs));
    EXPECT_EQ(firing_set(c), std::set<std::string>({"any-udp udp:123", "any-udp udp:53", "big-host host:10.1.1.1",
                                                    "big-host host:10.2.2.2", "lab host:10.2.2.2",
                                                    "v6 host6:2001:db8::7"}));
    ASSERT_TRUE(c.hook.wait_posts(6, 10000));
}

TEST(CollectAlerts, PacketsDropsAndRestartOfAProbe)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert busy packets > 1k\n"
                         "alert lossy drops > 5% for 2\n"
                         "alert restarted restart > 0\n")) << c.p.result.err;
    wsender s;
    struct step {
        std::uint32_t seq, recv, drop;
        std::set<std::string> firing;
    };
    // Counts as the capture reports them; packets are the growth of recv a second.
    const step STEPS[] = {
        {1, 1000, 0, {}},
        {2, 1500, 0, {}},                                   // 500 packets/s, no drops
        {3, 3500, 300, {"busy -"}},                         // 2000/s; drops 300 / 2300 = 13 %: one of two
        {4, 5500, 600, {"busy -", "lossy -"}},              // 13 % again: fires
        {5, 6000, 600, {}},                                 // 500/s, 0 %: both resolve
        {6, 9000, 600, {"busy -"}},                         // 3000/s
        {1, 100, 0, {"busy -", "restarted -"}},             // the numbers start again: no interval yet, busy unknown
        {2, 200, 0, {}},                                    // 100/s
    };
    for (std::size_t i = 0; i < std::size(STEPS); i++) {
        SCOPED_TRACE("report " + std::to_string(i + 1));
        whdr h;
        h.seq = STEPS[i].seq;
        h.ts_sec = T0 + static_cast<std::uint32_t>(i);
        h.recv = STEPS[i].recv;
        h.drop = STEPS[i].drop;
        send(c, s, wreport(h, {tcp(80, 1e3)}));
        EXPECT_EQ(firing_set(c), STEPS[i].firing);
    }
    ASSERT_TRUE(c.hook.wait_posts(7, 10000));
    const std::vector<json> b = hook_bodies(c.hook);
    EXPECT_EQ(b[0]["rule"], "busy");
    EXPECT_DOUBLE_EQ(b[0]["value"].get<double>(), 2000);
    EXPECT_TRUE(b[0]["key"].is_null());
    EXPECT_EQ(b[0]["label"], "packets");
    EXPECT_EQ(b[1]["rule"], "lossy");
    EXPECT_NEAR(b[1]["value"].get<double>(), 100.0 * 300 / 2300, 1e-9);
}

// Silence has no report to be judged on, so this test runs on the real clock. The time stamps
// inside the reports play no part in the limits it checks.
TEST(CollectAlerts, SilenceFiresOnTheSecondsAndEndsWithTheNextReport)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert quiet silent > 2s\n")) << c.p.result.err;
    wsender s;
    send(c, s, make_report(1, T0, 100, {tcp(80, 1e3)}));
    // Read after send() has returned, when the report has been taken, so it serves as the time the
    // probe was last heard.
    const double heard = static_cast<double>(wall_seconds());
    EXPECT_TRUE(firing(c).empty());
    ASSERT_TRUE(c.hook.wait_posts(1, 6000)) << "silent for more than two seconds";
    const double fired_at = static_cast<double>(wall_seconds());
    EXPECT_GE(fired_at - heard, 2.0);
    // The upper limit leaves room for the two seconds themselves, for the check that runs once a
    // second and for the delivery to the webhook.
    EXPECT_LE(fired_at - heard, 5.0) << "checked every second";
    const json f = firing(c);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["rule"], "quiet");
    // The alert starts when the silence passed its threshold, two seconds after the last report,
    // and not when the check noticed it. The tolerance covers clocks read in whole seconds.
    EXPECT_NEAR(f[0]["started"].get<double>(), heard + 2, 1.5);
    send(c, s, make_report(2, T0 + 1, 200, {tcp(80, 1e3)}));
    EXPECT_TRUE(firing(c).empty());
    ASSERT_TRUE(c.hook.wait_posts(2, 5000));
    const std::vector<json> b = hook_bodies(c.hook);
    EXPECT_EQ(b[1]["status"], "resolved");
    EXPECT_GE(b[1]["value"].get<double>(), 2.0) << "the length of the silence";
}

// Reloads the rules twice while alerts are firing. A rule that means the same keeps its alert, a
// removed rule ends its own, and a file with any error leaves both the rules and the alerts as
// they were.
TEST(CollectAlerts, SighupKeepsUnchangedRulesResolvesRemovedOnesAndABadFileChangesNothing)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert dns udp:53 > 100M\nalert web tcp:443 > 100M\n")) << c.p.result.err;
    wsender s;
    send(c, s, make_report(1, T0, 100, {udp(53, 200e6), tcp(443, 200e6)}));
    send(c, s, make_report(2, T0 + 1, 200, {udp(53, 200e6), tcp(443, 200e6)}));
    ASSERT_EQ(firing_set(c), std::set<std::string>({"dns udp:53", "web tcp:443"}));
    ASSERT_TRUE(c.hook.wait_posts(2, 5000));
    // Kept for comparing the start time after the reload; a rule that was dropped and made anew
    // would show a later one.
    const json before = firing(c);

    // dns stays as it was; web goes; ntp comes.
    {
        // The inner block closes the stream, so the new text is completely in the file before the
        // signal is sent.
        std::ofstream f(c.rules);
        // The dns rule is written with other spacing, in another place and with 100000k for 100M.
        // It still counts as unchanged, because its meaning is compared and not its text.
        f << "# reordered, with a comment\nalert ntp udp:123 > 1M\nalert dns   udp:53   >   100000k\n";
    }
    kill(c.p.pid, SIGHUP);
    // The signal is handled in another process at its own pace, so the test waits for this line
    // before it looks at the result.
    ASSERT_TRUE(wait_for_output(c.p, "1 unchanged, 1 new or changed, 1 removed", 5000, true)) << c.p.result.err;
    ASSERT_TRUE(c.hook.wait_posts(3, 5000));
    const std::vector<json> b = hook_bodies(c.hook);
    EXPECT_EQ(b[2]["rule"], "web");
    EXPECT_EQ(b[2]["status"], "resolved");
    EXPECT_EQ(b[2]["why"], "rule removed");
    const json after = firing(c);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["rule"], "dns");
    for (const json &a : before) {
        if (a["rule"] == "dns") {
            EXPECT_EQ(after[0]["started"], a["started"]) << "its state was kept";
        }
    }
    // The next report is judged under the new rules.
    send(c, s, make_report(3, T0 + 2, 300, {udp(53, 200e6), udp(123, 2e6)}));
    EXPECT_EQ(firing_set(c), std::set<std::string>({"dns udp:53", "ntp udp:123"}));

    // A bad file: every error said, the rules in force stay.
    {
        std::ofstream f(c.rules);
        f << "alert dns udp:53 > 100M\nalert broken udp:53 >\nalert worse nothing > 1\n";
    }
    kill(c.p.pid, SIGHUP);
    ASSERT_TRUE(wait_for_output(c.p, "the 2 rules in force stay", 5000, true)) << c.p.result.err;
    EXPECT_NE(c.p.result.err.find(c.rules + ":2: "), std::string::npos) << c.p.result.err;
    EXPECT_NE(c.p.result.err.find(c.rules + ":3: "), std::string::npos) << c.p.result.err;
    EXPECT_EQ(firing_set(c), std::set<std::string>({"dns udp:53", "ntp udp:123"}));
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_alert_reloads_total{result=\"ok\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_alert_reloads_total{result=\"failed\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_alert_rules"), 2);
    // Stopping it here yields an exit status to check: a collector that SIGHUP had ended would not
    // give 0.
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << "SIGHUP did not stop it";
}

TEST(CollectAlerts, AWebhookThatIsDownIsTriedAgainThenCounted)
{
    const refused_port refused;
    ASSERT_NE(refused.port, 0);
    const std::uint16_t nobody = refused.port;
    alert_run c;
    ASSERT_TRUE(start(c, "alert dns udp:53 > 100M\n", {"-webhook", "http://127.0.0.1:" + std::to_string(nobody) + "/x"},
                      false))
        << c.p.result.err;
    wsender s;
    send(c, s, make_report(1, T0, 100, {udp(53, 200e6)}));
    send(c, s, make_report(2, T0 + 1, 200, {udp(53, 200e6)}));
    const std::string sample = "probecollect_alert_delivery_given_up_total{destination=\"http://127.0.0.1:" +
                               std::to_string(nobody) + "\",kind=\"webhook\"}";
    // The probe goes on reporting, so that its alert stays firing: one change.
    std::uint32_t seq = 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (metric_value(collector_metrics(c.http), sample) < 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "never given up";
        seq++;
        send(c, s, make_report(seq, T0 + seq, 100 * seq, {udp(53, 200e6)}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(metric_value(collector_metrics(c.http), sample), 1);
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_alert_delivery_failures_total{destination=\"http://127.0.0.1:" +
                                  std::to_string(nobody) + "\",kind=\"webhook\"}"),
              PC_WEBHOOK_TRIES_SEEN);
    EXPECT_EQ(metric_value(m, "probecollect_alert_deliveries_total{destination=\"http://127.0.0.1:" +
                                  std::to_string(nobody) + "\",kind=\"webhook\"}"),
              0);
    EXPECT_TRUE(wait_for_output(c.p, "alerts to http://127.0.0.1:" + std::to_string(nobody) + ": ", 2000, true))
        << c.p.result.err;
    // Meanwhile reports were taken as ever.
    send(c, s, make_report(seq + 1, T0 + seq + 1, 100 * (seq + 1), {udp(53, 200e6)}));
}

TEST(CollectAlerts, TenThousandHostsCrossingAtOnceStayWithinTheBound)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert host-flood host:* > 1M\n", {"-alerts-max", "1000"})) << c.p.result.err;
    constexpr int PROBES = 1000;
    std::vector<std::unique_ptr<wsender>> senders;
    for (int p = 0; p < PROBES; p++)
        senders.push_back(std::make_unique<wsender>());
    for (std::uint32_t seq = 1; seq <= 2; seq++) {
        for (int p = 0; p < PROBES; p++) {
            std::vector<wrec> recs;
            for (std::uint32_t h = 0; h < 10; h++)
                recs.push_back({129, bytes_for(2e6), {0x0a000000u + static_cast<std::uint32_t>(p) * 16 + h, 0, 0, 0}});
            ASSERT_TRUE(senders[static_cast<std::size_t>(p)]->send(make_report(seq, T0 + seq, 100 * seq, recs), c.port));
            c.sent++;
            // In steps the socket's buffer holds whatever its size.
            if (c.sent % 100 == 0) {
                EXPECT_EQ(wait_metric(c.http, "probecollect_datagrams_total", static_cast<double>(c.sent), 10000),
                          static_cast<double>(c.sent));
            }
        }
    }
    EXPECT_EQ(wait_metric(c.http, "probecollect_alert_reports_evaluated_total", PROBES, 20000), PROBES);
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_alerts_tracked"), 1000);
    EXPECT_EQ(metric_value(m, "probecollect_alerts_firing{rule=\"host-flood\"}"), 1000);
    EXPECT_EQ(metric_value(m, "probecollect_alerts_refused_total"), PROBES * 10 - 1000);
    EXPECT_EQ(metric_value(m, "probecollect_socket_drops_total"), 0);
    EXPECT_EQ(api(c.http, "/api/alerts?limit=10000")["alerts"].size(), 1000u);
    // Every change reaches the webhook or is counted.
    const std::string dest = "{destination=\"http://127.0.0.1:" + std::to_string(c.hook.port()) + "\",kind=\"webhook\"}";
    EXPECT_EQ(wait_metric(c.http, "probecollect_alert_deliveries_total" + dest, 1000, 60000), 1000);
    EXPECT_EQ(c.hook.posts().size(), 1000u);
}

TEST(CollectAlerts, AlertmanagerGetsTheAlertAlsoAfterBeingAway)
{
    REQUIRE_ALERTMANAGER();
    hook_server am_hook;
    ASSERT_TRUE(am_hook.start());
    am_server am;
    std::string why;
    ASSERT_TRUE(am_start(am, temp_file("am"), am_hook.url("/am"), &why)) << why;
    const std::uint16_t am_port = am.port;
    alert_run c;
    ASSERT_TRUE(start(c, "alert dns udp:53 > 100M for 2 severity page label team=dns\nalert web tcp:443 > 100M\n",
                      {"-alertmanager", "http://127.0.0.1:" + std::to_string(am_port)}, false))
        << c.p.result.err;
    wsender s;
    send(c, s, make_report(1, T0, 100, {udp(53, 200e6)}));
    send(c, s, make_report(2, T0 + 1, 200, {udp(53, 812e6)}));
    send(c, s, make_report(3, T0 + 2, 300, {udp(53, 812e6)}));  // completes for 2
    ASSERT_TRUE(am_hook.wait_posts(1, 15000)) << "Alertmanager passed nothing on";
    json n = json::parse(am_hook.posts()[0].body);
    ASSERT_EQ(n["alerts"].size(), 1u) << n.dump();
    const std::string probe = "127.0.0.1:" + std::to_string(s.port());
    EXPECT_EQ(n["status"], "firing");
    EXPECT_EQ(n["alerts"][0]["labels"], json({{"alertname", "dns"}, {"probe", probe}, {"key", "udp:53"},
                                              {"severity", "page"}, {"team", "dns"}}));
    EXPECT_EQ(n["alerts"][0]["annotations"]["summary"],
              "udp 53 domain at 812 Mb/s on " + probe + ", over 100 Mb/s for 2 reports");
    EXPECT_EQ(n["alerts"][0]["annotations"]["started"], "2025-12-24T01:33:22.000Z");

    // Alertmanager away: the next alert waits in the collector and arrives once it is back.
    am_stop(am);
    send(c, s, make_report(4, T0 + 3, 400, {udp(53, 812e6), tcp(443, 300e6)}));
    const std::string dest = "{destination=\"http://127.0.0.1:" + std::to_string(am_port) + "\",kind=\"alertmanager\"}";
    // Away long enough that the collector tried again and failed again.
    EXPECT_GE(wait_metric(c.http, "probecollect_alert_delivery_failures_total" + dest, 2, 60000), 2);
    const std::size_t seen = am_hook.posts().size();
    ASSERT_TRUE(am_restart(am, &why)) << why;
    bool web = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!web && std::chrono::steady_clock::now() < until) {
        const std::vector<hook_post> posts = am_hook.posts();
        for (std::size_t i = seen; i < posts.size(); i++) {
            const json n2 = json::parse(posts[i].body);
            for (const json &a : n2["alerts"])
                web = web || a["labels"]["alertname"] == "web";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pump_output(c.p, 0);
    pump_output(*am.p, 0);
    EXPECT_TRUE(web) << am.p->result.err << "\n" << "the alert made while Alertmanager was away did not arrive\n"
                     << c.p.result.err << "\nAlertmanager holds: " << http_request(am_port, "GET", "/api/v2/alerts").body
                     << "\n" << collector_metrics(c.http).substr(collector_metrics(c.http).find("probecollect_alert_deliveries"));
    // Resolved: Alertmanager passes that on too.
    send(c, s, make_report(5, T0 + 4, 500, {udp(53, 1e6), tcp(443, 1e6)}));
    bool resolved = false;
    const auto until2 = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!resolved && std::chrono::steady_clock::now() < until2) {
        for (const hook_post &p : am_hook.posts()) {
            const json j = json::parse(p.body);
            resolved = resolved || (j["status"] == "resolved" && j["alerts"][0]["labels"]["alertname"] == "dns");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(resolved);
    am_stop(am);
}

// A scope may name probes of the -names file; the name goes to the
// destinations, and a renamed probe takes its rule along on SIGHUP.
TEST(CollectAlerts, ARuleScopedByNameFollowsTheNamesFile)
{
    REQUIRE_ALERTMANAGER();
    hook_server am_hook;
    ASSERT_TRUE(am_hook.start());
    am_server am;
    std::string why;
    ASSERT_TRUE(am_start(am, temp_file("am-names"), am_hook.url("/am"), &why)) << why;
    const std::uint16_t am_port = am.port;
    wsender a("127.0.6.1"), b("127.0.6.2");
    const std::string a_at = "127.0.6.1:" + std::to_string(a.port());
    const std::string b_at = "127.0.6.2:" + std::to_string(b.port());
    const std::string names = write_rules("names", "127.0.6.1 edge-a\n" + b_at + " edge-b\n");
    alert_run c;
    ASSERT_TRUE(start(c, "alert dns udp:53 > 100M on edge-a\n",
                      {"-names", names, "-alertmanager", "http://127.0.0.1:" + std::to_string(am_port)}))
        << c.p.result.err;
    for (std::uint32_t seq = 1; seq <= 2; seq++) {
        send(c, a, make_report(seq, T0 + seq, 100 * seq, {udp(53, 200e6)}));
        send(c, b, make_report(seq, T0 + seq, 100 * seq, {udp(53, 200e6)}));
    }
    // Only the named probe is in scope.
    json f = firing(c);
    ASSERT_EQ(f.size(), 1u) << f;
    EXPECT_EQ(f[0]["probe"], a_at);
    EXPECT_EQ(f[0]["name"], "edge-a");
    EXPECT_EQ(f[0]["summary"], "udp 53 domain at 200 Mb/s on edge-a (" + a_at + "), over 100 Mb/s for 1 report");
    EXPECT_EQ(api(c.http, "/api/alerts?probe=edge-a")["alerts"].size(), 1u);
    EXPECT_EQ(api(c.http, "/api/alerts?probe=edge-b")["alerts"].size(), 0u);
    ASSERT_TRUE(c.hook.wait_posts(1, 5000));
    const json hook = hook_bodies(c.hook)[0];
    EXPECT_EQ(hook["probe"], a_at);
    EXPECT_EQ(hook["name"], "edge-a");
    ASSERT_TRUE(am_hook.wait_posts(1, 15000)) << "Alertmanager passed nothing on";
    const json n = json::parse(am_hook.posts()[0].body);
    ASSERT_EQ(n["alerts"].size(), 1u) << n.dump();
    EXPECT_EQ(n["alerts"][0]["labels"],
              json({{"alertname", "dns"}, {"probe", a_at}, {"name", "edge-a"}, {"key", "udp:53"}}));

    // The name moves to the other probe: the names are read before the
    // rules, so the rule now means that probe, and the old alert resolves.
    {
        std::ofstream o(names);
        o << "127.0.6.2 edge-a\n";
    }
    kill(c.p.pid, SIGHUP);
    ASSERT_TRUE(wait_for_output(c.p, "0 unchanged, 1 new or changed, 1 removed", 5000, true)) << c.p.result.err;
    const std::string &err = c.p.result.err;
    EXPECT_LT(err.find("SIGHUP: 1 probe name from"), err.find("SIGHUP: 1 rules from")) << err;
    ASSERT_TRUE(c.hook.wait_posts(2, 5000));
    const json gone = hook_bodies(c.hook)[1];
    EXPECT_EQ(gone["status"], "resolved");
    EXPECT_EQ(gone["probe"], a_at);
    EXPECT_EQ(gone["why"], "rule changed");
    // It resolves under the name it fired with, so Alertmanager ends that very alert.
    EXPECT_EQ(gone["name"], "edge-a");
    bool resolved = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!resolved && std::chrono::steady_clock::now() < until) {
        for (const hook_post &p : am_hook.posts()) {
            const json j = json::parse(p.body);
            resolved = resolved || (j["status"] == "resolved" && j["alerts"][0]["labels"]["probe"] == a_at &&
                                    j["alerts"][0]["labels"]["name"] == "edge-a");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(resolved) << "Alertmanager did not end the alert of " << a_at;
    send(c, a, make_report(3, T0 + 3, 300, {udp(53, 200e6)}));
    send(c, b, make_report(3, T0 + 3, 300, {udp(53, 200e6)}));
    f = firing(c);
    ASSERT_EQ(f.size(), 1u) << f;
    EXPECT_EQ(f[0]["probe"], b_at);
    EXPECT_EQ(f[0]["name"], "edge-a");
    am_stop(am);
}

// With room for one alert, dns takes it and web is refused. The test then checks that the engine
// holds exactly the two changes of dns and one event for the refusal, and that the history of the
// API is read from there.
TEST(CollectAlerts, ChangesAreStoredOnceInTheEngineAndReadBack)
{
    REQUIRE_PROGRAM_ENGINE();
    alert_run c;
    ASSERT_TRUE(start(c, "alert dns udp:53 > 100M\nalert web tcp:443 > 1M\n", {"-alerts-max", "1"}, true, "t_alerts"))
        << c.p.result.err;
    wsender s;
    send(c, s, make_report(1, T0, 100, {udp(53, 200e6)}));
    send(c, s, make_report(2, T0 + 1, 200, {udp(53, 200e6), tcp(443, 5e6)}));  // dns fires; web finds no room
    send(c, s, make_report(3, T0 + 2, 300, {udp(53, 10e6)}));                   // dns resolves
    const std::string probe = "127.0.0.1:" + std::to_string(s.port());
    // The tabs follow the column order of the query below. Both rows carry the start T0 + 1, and
    // the resolved one keeps the peak of 200000000 next to its own value of 10000000.
    const std::string rows = std::to_string(T0 + 1) + "\t" + probe + "\tdns\tudp:53\tfiring\t200000000\t200000000\t" +
                             "100000000\t" + std::to_string(T0 + 1) + "\n" + std::to_string(T0 + 2) + "\t" + probe +
                             "\tdns\tudp:53\tresolved\t10000000\t200000000\t100000000\t" + std::to_string(T0 + 1);
    // Rows reach the engine some time after the report was taken, so the query is repeated until
    // the answer matches. The second comparison shows the difference if it never does.
    EXPECT_EQ(wait_answer(ch_http,
                          "SELECT toUnixTimestamp(time), probe, rule, key, state, value, peak, threshold, "
                          "toUnixTimestamp(started) FROM t_alerts.alerts ORDER BY time FORMAT TSV",
                          rows),
              rows);
    EXPECT_EQ(wait_answer(ch_http, "SELECT count(), sum(count) FROM t_alerts.events WHERE kind = 'alerts_full' FORMAT TSV",
                          "1\t1"),
              "1\t1");
    EXPECT_EQ(metric_value(collector_metrics(c.http), "probecollect_alerts_refused_total"), 1);
    // The history comes back from the engine, the probe parsed first.
    const json all = api(c.http, "/api/alerts?state=all&probe=127.0.0.1:" + std::to_string(s.port()) +
                                     "&from=" + std::to_string(T0) + "&to=" + std::to_string(T0 + 60));
    EXPECT_EQ(all["source"], "clickhouse");
    ASSERT_EQ(all["alerts"].size(), 1u) << all.dump();
    EXPECT_EQ(all["alerts"][0]["rule"], "dns");
    EXPECT_EQ(all["alerts"][0]["label"], "udp 53 domain");
    EXPECT_EQ(all["alerts"][0]["ended"], T0 + 2);
    // Flipping the lowest bit gives a valid port other than the sender's, so an empty list shows
    // that the history is filtered by probe.
    EXPECT_EQ(api(c.http, "/api/alerts?state=all&probe=127.0.0.1:" + std::to_string(s.port() ^ 1) +
                              "&from=" + std::to_string(T0) + "&to=" + std::to_string(T0 + 60))["alerts"]
                  .size(),
              0u);
    // Something that is not a probe's address is refused with 400 instead of being passed on into
    // a query.
    EXPECT_EQ(api(c.http, "/api/alerts?probe=x'or'1")["status"], 400);
    EXPECT_EQ(api(c.http, "/api/alerts?state=some")["status"], 400);
}

// Replays captures through the real probe and feeds its reports to the collector. What should fire
// is worked out separately from the captures' totals, so the test finds both keys that are missing
// and keys that should not be there.
TEST(CollectAlerts, RealProbesReplayingCapturesFireOnTheirKeysAndNoOthers)
{
    REQUIRE_SHARED_PCAPS();
    const char *FILES[] = {"ssh.pcap", "200722_tcp_anon.pcapng", "test_loopback.pcap", "dns-badcookie.pcap"};
    // Each capture's reports come to the collector from a sender of its own,
    // so that a rule's scope can name it.
    std::vector<std::unique_ptr<wsender>> senders;
    for (std::size_t i = 0; i < std::size(FILES); i++)
        senders.push_back(std::make_unique<wsender>());
    std::string rules;
    const char *TYPES[] = {"eth", "ip", "tcp", "udp", "ip6", "udp6", "tcp6", "host", "host6"};
    for (std::size_t i = 0; i < std::size(FILES); i++) {
        const std::string on = " on 127.0.0.1:" + std::to_string(senders[i]->port()) + "\n";
        // With a threshold of 0, any traffic on a key fires. The file's index in the rule name and
        // the scope tie each rule to one capture, so equal keys in two files stay apart.
        for (const char *t : TYPES)
            rules += "alert c" + std::to_string(i) + "-" + t + " " + t + ":* > 0" + on;
        // Keys none of these captures has.
        rules += "alert c" + std::to_string(i) + "-ntp udp:123 > 0" + on;
        rules += "alert c" + std::to_string(i) + "-ten host:10.0.0.0/8 > 0" + on;
    }
    alert_run c;
    ASSERT_TRUE(start(c, rules)) << c.p.result.err;
    std::set<std::string> want;
    for (std::size_t i = 0; i < std::size(FILES); i++) {
        udp_receiver rx;
        // The probe reports to this socket, and the bytes are then sent on unchanged through the
        // sender of that capture. The collector sees the sender's port as the probe, the one the
        // scope names.
        ASSERT_TRUE(udp_open(rx));
        bg_process probe;
        ASSERT_TRUE(start_program(probe, {PROBE_BIN, "-read", std::string(SHARED_PCAPS_DIR) + "/" + FILES[i],
                                          "-interface", "lo", "-interval", "100", "-port", std::to_string(rx.port),
                                          "127.0.0.1"}));
        const std::vector<udp_datagram> got = udp_recv_while(rx, probe, 200, 60000);
        ASSERT_TRUE(wait_program(probe, 10000));
        ASSERT_GE(got.size(), 2u) << FILES[i] << ": a single report is never judged";
        std::set<std::string> in_later;  // keys of the reports after the first, as the test reads the wire
        for (std::size_t k = 0; k < got.size(); k++) {
            report r;
            std::string why;
            ASSERT_TRUE(parse_report(got[k].bytes, &r, &why)) << why;
            // The first report is not judged, so a key seen only there could not fire; the check
            // on in_later below would name it. Each entry ends in its count, which is cut off at
            // the last space.
            if (k > 0)
                for (const std::string &e : report_entries(r))
                    in_later.insert(e.substr(0, e.rfind(' ')));
            ASSERT_TRUE(senders[i]->send(got[k].bytes, c.port));
            c.sent++;
        }
        // Every key of the capture's totals, each an alert of the rule for its type.
        for (const auto &[key, bytes] : pcap_totals_of(FILES[i])) {
            ASSERT_GT(bytes, 0);
            ASSERT_EQ(in_later.count(key), 1u) << FILES[i] << ": " << key << " only in the first report";
            const std::string type = key.substr(0, key.find(' '));
            // Turns a key such as "tcp 22" of the first file into "c0-tcp tcp:22", the form in
            // which the fired alerts are collected from the webhook.
            want.insert("c" + std::to_string(i) + "-" + type + " " + type + ":" + key.substr(key.find(' ') + 1));
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The reports above did not go through send(), so the wait for them to be judged is done here,
    // once for all captures.
    while (reports_judged_or_taken(c.http) < static_cast<double>(c.sent) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each fired once at least (a key absent from a later report with fewer
    // than ten entries was 0 there, and resolved); what fired, the webhook got.
    ASSERT_TRUE(c.hook.wait_posts(want.size(), 10000));
    // Leaves time for alerts beyond the expected number, which the comparison of the two sets
    // would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::set<std::string> fired;
    for (const json &b : hook_bodies(c.hook))
        if (b["status"] == "firing")
            fired.insert(b["rule"].get<std::string>() + " " + b["key"].get<std::string>());
    EXPECT_EQ(fired, want);
    const std::string m = collector_metrics(c.http);
    // The set hides repeats, so this counter adds that no alert fired a second time.
    EXPECT_EQ(metric_value(m, "probecollect_alert_changes_total{state=\"firing\"}"), want.size());
}

TEST(CollectAlerts, ThePageShowsFiringAlertsAboveTheFleetAndMarksTheirProbes)
{
    REQUIRE_CHROMIUM();
    alert_run c;
    ASSERT_TRUE(start(c, "alert flood udp:53 > 100M severity page\n")) << c.p.result.err;
    wsender loud, quiet;
    for (std::uint32_t seq = 1; seq <= 2; seq++) {
        send(c, loud, make_report(seq, T0 + seq, 100 * seq, {udp(53, 300e6)}));
        send(c, quiet, make_report(seq, T0 + seq, 100 * seq, {udp(53, 1e6)}));
    }
    const std::string lp = "127.0.0.1:" + std::to_string(loud.port());
    const std::string qp = "127.0.0.1:" + std::to_string(quiet.port());
    browser b;
    std::string why;
    ASSERT_TRUE(browser_start(b, 1280, 900, &why)) << why;
    ASSERT_TRUE(browser_open(b, "http://127.0.0.1:" + std::to_string(c.http) + "/", &why)) << why;
    ASSERT_TRUE(browser_wait(b,
                             "return document.querySelectorAll('#alerts-firing tr[data-rule=\"flood\"]').length === 1 && "
                             "document.querySelectorAll('#fleet-table tr[data-probe]').length === 2;",
                             10000, &why))
        << why;
    // Above the fleet, with a link to the probe's view over the alert's time.
    EXPECT_EQ(browser_eval(b, "return document.querySelector('#view').firstElementChild.id;"), "alerts");
    EXPECT_EQ(browser_eval(b, "return document.querySelector('#alerts-firing tr[data-rule] a').getAttribute('href');"),
              "#/probe/" + std::string("127.0.0.1%3A") + std::to_string(loud.port()) + "?from=" +
                  std::to_string(T0 + 2 - 60) + "&to=" + std::to_string(T0 + 2 + 60));
    const std::string mark = "return document.querySelector('#fleet-table tr[data-probe=\"%s\"] .badge.alert') !== null;";
    auto marked = [&](const std::string &probe) {
        std::string js = mark;
        js.replace(js.find("%s"), 2, probe);
        return browser_eval(b, js);
    };
    EXPECT_EQ(marked(lp), true);
    EXPECT_EQ(marked(qp), false);
    browser_screenshot(b, artifact_path("alerts-fleet.png"), &why);
    // Resolved: off the firing list, into the history.
    send(c, loud, make_report(3, T0 + 3, 300, {udp(53, 1e6)}));
    EXPECT_TRUE(browser_wait(b, "return document.querySelectorAll('#alerts-firing tr[data-rule]').length === 0;", 10000,
                             &why))
        << why;
    EXPECT_TRUE(browser_wait(
        b, "return document.querySelectorAll('#alerts-history-table tr[data-state=\"resolved\"]').length === 1;", 20000,
        &why))
        << why;
    EXPECT_EQ(marked(lp), false);

    // Without rules the page has no alerts at all.
    bg_process plain;
    std::uint16_t port = free_udp_port();
    std::uint16_t http = free_tcp_port();
    ASSERT_TRUE(start_collector(plain, {"-port", std::to_string(port), "-http", "127.0.0.1:" + std::to_string(http)},
                                false, &port, &http));
    ASSERT_TRUE(browser_open(b, "http://127.0.0.1:" + std::to_string(http) + "/", &why)) << why;
    ASSERT_TRUE(browser_wait(b, "return document.querySelector('#fleet-count') && "
                                "document.querySelector('#fleet-count').textContent !== '';",
                             10000, &why))
        << why;
    // Two answers of /api/alerts taken by the page: the alerts were looked at, and found to have no rules.
    ASSERT_TRUE(browser_wait(b, "return performance.getEntriesByType('resource').filter(e => "
                                "e.name.includes('/api/alerts') && e.responseEnd > 0).length >= 2;",
                             60000, &why))
        << why;
    EXPECT_EQ(browser_eval(b, "return document.querySelector('#alerts') === null;"), true);
    EXPECT_EQ(api(http, "/api/alerts")["rules"], 0);
}

TEST(CollectAlerts, FiringAlertsGoToAlertmanagerAgainEveryMinuteAndEndWhenResolved)
{
    // The test's own receiver on Alertmanager's path, to see every POST and when it came.
    hook_server am;
    ASSERT_TRUE(am.start());
    alert_run c;
    ASSERT_TRUE(start(c, "alert dns udp:53 > 100M\n", {"-alertmanager", am.url("/")}, false)) << c.p.result.err;
    wsender s;
    send(c, s, make_report(1, T0, 100, {udp(53, 200e6)}));
    send(c, s, make_report(2, T0 + 1, 200, {udp(53, 200e6)}));
    ASSERT_TRUE(am.wait_posts(1, 5000));
    // The probe goes on reporting (a silent one's key alerts have no data):
    // the alert fires on, and no report changes it.
    std::uint32_t seq = 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(70);
    while (!am.wait_posts(2, 500)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "not sent again within a minute";
        seq++;
        send(c, s, make_report(seq, T0 + seq, 100 * seq, {udp(53, 200e6)}));
    }
    const std::vector<hook_post> p = am.posts();
    EXPECT_EQ(p[0].path, "/api/v2/alerts");
    const double gap = std::chrono::duration<double>(p[1].when - p[0].when).count();
    EXPECT_GT(gap, 59.0);
    EXPECT_LT(gap, 63.0);
    for (const hook_post &h : p) {
        const json b = json::parse(h.body);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0]["labels"]["alertname"], "dns");
        EXPECT_EQ(b[0]["annotations"]["started"], "2025-12-24T01:33:21.000Z");
        // A firing alert ends by itself only if it is not sent again for four minutes.
        EXPECT_GT(b[0]["endsAt"].get<std::string>(), "2026");
    }
    seq++;
    send(c, s, make_report(seq, T0 + seq, 100 * seq, {udp(53, 1e6)}));
    ASSERT_TRUE(am.wait_posts(3, 5000));
    const json r = json::parse(am.posts()[2].body);
    EXPECT_EQ(r[0]["annotations"]["ended"], pc_rfc3339(T0 + seq)) << "resolved at the report that cleared it";
    EXPECT_LE(r[0]["endsAt"].get<std::string>(), pc_rfc3339(static_cast<double>(wall_seconds()) + 1))
        << "ended on the collector's clock";
}

} // namespace

namespace {

// "rule probe key" of every alert Alertmanager holds active.
std::set<std::string> am_active(std::uint16_t am_port)
{
    std::set<std::string> s;
    const http_answer a = http_request(am_port, "GET", "/api/v2/alerts?active=true&silenced=true&inhibited=true", "",
                                       30000);
    const json j = json::parse(a.body, nullptr, false);
    if (!j.is_array())
        return {"unreadable: " + a.body.substr(0, 200)};
    for (const json &x : j)
        s.insert(x["labels"]["alertname"].get<std::string>() + " " + x["labels"]["probe"].get<std::string>() + " " +
                 x["labels"].value("key", "-"));
    return s;
}

// The same of the collector's firing alerts.
std::set<std::string> collector_active(const alert_run &c)
{
    std::set<std::string> s;
    const json j = api(c.http, "/api/alerts?state=firing");
    if (!j.contains("alerts"))
        return {"unreadable: " + j.dump().substr(0, 300)};
    for (const json &a : j["alerts"])
        s.insert(a["rule"].get<std::string>() + " " + a["probe"].get<std::string>() + " " +
                 (a["key"].is_null() ? "-" : a["key"].get<std::string>()));
    return s;
}

// Waits until Alertmanager holds what the collector holds, up to timeout_ms.
bool am_matches(const alert_run &c, std::uint16_t am_port, int timeout_ms, std::string *why)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::set<std::string> want = collector_active(c);
        const std::set<std::string> got = am_active(am_port);
        if (got == want)
            return true;
        if (std::chrono::steady_clock::now() >= until) {
            std::vector<std::string> only_am, only_c;
            std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(only_am));
            std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(only_c));
            *why = "collector " + std::to_string(want.size()) + ", Alertmanager " + std::to_string(got.size()) +
                   "; only at Alertmanager: " + std::to_string(only_am.size()) + " (" +
                   (only_am.empty() ? "" : only_am[0]) + "), only at the collector: " + std::to_string(only_c.size()) +
                   " (" + (only_c.empty() ? "" : only_c[0]) + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// Sends one report from each sender; waits in steps so that the socket's buffer holds them.
void send_round(alert_run &c, std::vector<std::unique_ptr<wsender>> &senders, std::uint32_t seq,
                const std::function<std::vector<wrec>(std::size_t)> &recs, const std::function<void(std::size_t)> &between = {})
{
    for (std::size_t p = 0; p < senders.size(); p++) {
        if (between)
            between(p);
        ASSERT_TRUE(senders[p]->send(make_report(seq, T0 + seq, 100 * seq, recs(p)), c.port));
        c.sent++;
        if (c.sent % 100 == 0) {
            ASSERT_EQ(wait_metric(c.http, "probecollect_datagrams_total", static_cast<double>(c.sent), 20000),
                      static_cast<double>(c.sent));
        }
    }
    ASSERT_EQ(wait_metric(c.http, "probecollect_datagrams_total", static_cast<double>(c.sent), 20000),
              static_cast<double>(c.sent));
}

// Ten hosts of probe p at bps each.
std::vector<wrec> ten_hosts(std::size_t p, double bps)
{
    std::vector<wrec> recs;
    for (std::uint32_t h = 0; h < 10; h++)
        recs.push_back({129, bytes_for(bps), {0x0a000000u + static_cast<std::uint32_t>(p) * 16 + h, 0, 0, 0}});
    return recs;
}

struct am_run {
    hook_server hook;  // Alertmanager's own receiver
    am_server am;
    std::uint16_t port = 0;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

bool am_up(am_run &a, const std::string &dir, std::string *why)
{
    if (!a.hook.start()) {
        *why = "no receiver for Alertmanager";
        return false;
    }
    // On a port the kernel hands it.
    const bool up = am_start(a.am, temp_file(dir), a.hook.url("/am"), why);
    a.port = a.am.port;
    return up;
}

TEST(CollectAlerts, EveryDestinationGetsTheChangesOfEachAlertInTheOrderTheyHappenedAcrossASighup)
{
    REQUIRE_ALERTMANAGER();
    am_run am;
    std::string why;
    ASSERT_TRUE(am_up(am, "am-order", &why)) << why;
    alert_run c;
    ASSERT_TRUE(start(c, "alert big host:* > 1M\n", {"-alerts-max", "10000", "-alertmanager", am.url()}))
        << c.p.result.err;
    constexpr std::size_t PROBES = 200;
    std::vector<std::unique_ptr<wsender>> senders;
    for (std::size_t p = 0; p < PROBES; p++)
        senders.push_back(std::make_unique<wsender>());
    const auto loud = [](std::size_t p) { return ten_hosts(p, 2e6); };
    send_round(c, senders, 1, loud);
    send_round(c, senders, 2, loud);
    ASSERT_TRUE(c.hook.wait_posts(PROBES * 10, 60000));
    ASSERT_TRUE(am_matches(c, am.port, 30000, &why)) << why;

    // The rule changes under its name: each alert resolves on the SIGHUP and
    // fires again on its probe's next report, while reports keep coming.
    {
        std::ofstream f(c.rules);
        f << "alert big host:* > 1.5M\n";
    }
    std::uint32_t seq = 3;
    send_round(c, senders, seq, loud, [&](std::size_t p) {
        if (p == PROBES / 4)
            kill(c.p.pid, SIGHUP);
    });
    while (!wait_for_output(c.p, "0 unchanged, 1 new or changed, 1 removed", 20, true)) {
        ASSERT_LT(seq, 200u) << c.p.result.err;
        send_round(c, senders, ++seq, loud);
    }
    send_round(c, senders, ++seq, loud);
    ASSERT_EQ(collector_active(c).size(), PROBES * 10);
    ASSERT_TRUE(c.hook.wait_posts(PROBES * 10 * 3, 120000)) << c.hook.posts().size();
    std::map<std::string, std::string> seen;  // alert -> its changes as the webhook got them
    for (const json &b : hook_bodies(c.hook))
        seen[b["probe"].get<std::string>() + " " + b["key"].get<std::string>()] +=
            b["status"].get<std::string>() + (b.contains("why") ? "(" + b["why"].get<std::string>() + ")" : "") + " ";
    std::size_t out_of_order = 0;
    std::string example;
    for (const auto &[id, changes] : seen) {
        if (changes != "firing resolved(rule changed) firing ") {
            out_of_order++;
            example = id + ": " + changes;
        }
    }
    EXPECT_EQ(seen.size(), PROBES * 10);
    EXPECT_EQ(out_of_order, 0u) << example;
    EXPECT_TRUE(am_matches(c, am.port, 30000, &why)) << why;
    am_stop(am.am);
}

TEST(CollectAlerts, AFullQueueCoalescesByAlertSoNoResolveIsLostWhileAlertmanagerStalls)
{
    REQUIRE_ALERTMANAGER();
    am_run am;
    std::string why;
    ASSERT_TRUE(am_up(am, "am-stall", &why)) << why;
    alert_run c;
    ASSERT_TRUE(start(c, "alert big host:* > 1M\n", {"-alerts-max", "30000", "-alertmanager", am.url()}, false))
        << c.p.result.err;
    constexpr std::size_t PROBES = 2500;
    std::vector<std::unique_ptr<wsender>> senders;
    for (std::size_t p = 0; p < PROBES; p++)
        senders.push_back(std::make_unique<wsender>());
    send_round(c, senders, 1, [](std::size_t p) { return ten_hosts(p, 2e6); });
    send_round(c, senders, 2, [](std::size_t p) { return ten_hosts(p, 2e6); });
    ASSERT_EQ(collector_active(c).size(), PROBES * 10);
    ASSERT_TRUE(am_matches(c, am.port, 60000, &why)) << why;
    const std::string dest = "{destination=\"" + am.url() + "\",kind=\"alertmanager\"}";
    const double failed = metric_value(collector_metrics(c.http), "probecollect_alert_delivery_failures_total" + dest);

    // Alertmanager stalls: it takes connections and answers nothing. Every
    // alert resolves meanwhile, fires and resolves again: more changes than
    // the queue holds, several of each alert.
    ASSERT_EQ(kill(am.am.p->pid, SIGSTOP), 0);
    send_round(c, senders, 3, [](std::size_t p) { return ten_hosts(p, 1e3); });
    send_round(c, senders, 4, [](std::size_t p) { return ten_hosts(p, 2e6); });
    send_round(c, senders, 5, [](std::size_t p) { return ten_hosts(p, 1e3); });
    EXPECT_EQ(wait_metric(c.http, "probecollect_alert_changes_total{state=\"resolved\"}", PROBES * 20, 20000),
              PROBES * 20);
    EXPECT_GE(wait_metric(c.http, "probecollect_alert_delivery_failures_total" + dest, failed + 1, 30000), failed + 1)
        << "the stalled Alertmanager never timed out";
    ASSERT_EQ(kill(am.am.p->pid, SIGCONT), 0);
    EXPECT_TRUE(collector_active(c).empty());
    EXPECT_TRUE(am_matches(c, am.port, 40000, &why)) << why;
    // Whether the queue filled (and coalesced) depends on how fast the
    // collector takes the reports; either way no resolve may be lost.
    EXPECT_GE(metric_value(collector_metrics(c.http), "probecollect_alert_delivery_coalesced_total" + dest), 0)
        << "no such counter";
    am_stop(am.am);
}

TEST(CollectAlerts, AnAlertThatFiredAndResolvedWhileAlertmanagerWasAwayArrivesAsFiringThenResolved)
{
    REQUIRE_ALERTMANAGER();
    am_run am;
    std::string why;
    ASSERT_TRUE(am_up(am, "am-away", &why)) << why;
    alert_run c;
    ASSERT_TRUE(start(c, "alert dns udp:53 > 100M\n", {"-alertmanager", am.url()}, false)) << c.p.result.err;
    am_stop(am.am);
    wsender s;
    send(c, s, make_report(1, T0, 100, {udp(53, 200e6)}));
    send(c, s, make_report(2, T0 + 1, 200, {udp(53, 200e6)}));  // fires
    send(c, s, make_report(3, T0 + 2, 300, {udp(53, 1e6)}));    // resolves
    const std::string dest = "{destination=\"" + am.url() + "\",kind=\"alertmanager\"}";
    EXPECT_GE(wait_metric(c.http, "probecollect_alert_delivery_failures_total" + dest, 1, 10000), 1);
    ASSERT_TRUE(am_restart(am.am, &why)) << why;
    // Alertmanager pages for the firing alert, then says it resolved.
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (got.find("resolved") == std::string::npos && std::chrono::steady_clock::now() < until) {
        got.clear();
        for (const hook_post &p : am.hook.posts())
            got += json::parse(p.body)["status"].get<std::string>() + " ";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got, "firing resolved ");
    EXPECT_TRUE(am_active(am.port).empty());
    am_stop(am.am);
}

TEST(CollectAlerts, AlertmanagerTimesAreTheCollectorsClockAndTheProbesStayInTheAnnotations)
{
    REQUIRE_ALERTMANAGER();
    am_run am;
    std::string why;
    ASSERT_TRUE(am_up(am, "am-clock", &why)) << why;
    alert_run c;
    ASSERT_TRUE(start(c, "alert dns udp:53 > 100M\n", {"-alertmanager", am.url()})) << c.p.result.err;
    // A probe whose clock is ten minutes ahead.
    const std::uint32_t ahead = wall_seconds() + 600;
    wsender s;
    send(c, s, make_report(1, ahead, 100, {udp(53, 200e6)}));
    const double before = static_cast<double>(wall_seconds());
    send(c, s, make_report(2, ahead + 1, 200, {udp(53, 200e6)}));
    std::string where = "127.0.0.1:" + std::to_string(s.port());
    ASSERT_TRUE(am_matches(c, am.port, 20000, &why)) << why;
    const json held = json::parse(http_request(am.port, "GET", "/api/v2/alerts", "", 10000).body, nullptr, false);
    ASSERT_EQ(held.size(), 1u) << held.dump();
    EXPECT_LT(held[0]["startsAt"].get<std::string>(), pc_rfc3339(before + 60)) << "the collector's clock";
    EXPECT_GE(held[0]["startsAt"].get<std::string>(), pc_rfc3339(before - 1)) << "the collector's clock";
    EXPECT_EQ(held[0]["annotations"]["started"], pc_rfc3339(ahead + 1)) << "the probe's time stamp";
    send(c, s, make_report(3, ahead + 2, 300, {udp(53, 1e6)}));
    EXPECT_TRUE(am_matches(c, am.port, 20000, &why)) << "the resolved alert stays active: " << why;
    // The webhook and the history keep the probe's time stamps; the history
    // over the last minutes, on the collector's clock, holds the alert.
    ASSERT_TRUE(c.hook.wait_posts(2, 5000));
    EXPECT_EQ(hook_bodies(c.hook)[1]["ended"], ahead + 2);
    const json all = api(c.http, "/api/alerts?state=all");
    ASSERT_EQ(all["alerts"].size(), 1u) << all.dump();
    EXPECT_EQ(all["alerts"][0]["ended"], ahead + 2);
    am_stop(am.am);
}

} // namespace

namespace {

// The collector's health of one probe from /api/probes.
json probe_health(const alert_run &c, const wsender &s)
{
    const std::string who = "127.0.0.1:" + std::to_string(s.port());
    const json all = api(c.http, "/api/probes");
    for (const json &p : all.value("probes", json::array()))
        if (p["probe"] == who)
            return p;
    return json{{"not found", all}};
}

std::vector<std::string> webhook_changes(const hook_server &h)
{
    std::vector<std::string> v;
    for (const json &b : hook_bodies(h))
        v.push_back(b["rule"].get<std::string>() + " " + b["status"].get<std::string>());
    return v;
}

TEST(CollectAlerts, ARestartedProbeIsJudgedAtItsNewIntervalAndEveryRestartFires)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert flood udp:53 > 100M\nalert restarted restart > 0\n")) << c.p.result.err;
    wsender s;
    struct step {
        std::uint32_t seq, ts;
        double bytes;  // of udp 53
        std::set<std::string> firing;
    };
    // A probe at 1 s, 40 Mb/s, restarted at 30 s; then crash-looping, one
    // report per life, never living long enough to have an interval.
    const step STEPS[] = {
        {1, T0, 5e6, {}},
        {2, T0 + 1, 5e6, {}},                                   // 40 Mb/s
        {1, T0 + 100, 150e6, {"restarted -"}},                  // 30 s of 40 Mb/s: no interval yet, so no rate
        {2, T0 + 130, 150e6, {}},                               // 40 Mb/s over 30 s
        {3, T0 + 160, 150e6, {}},
        {1, T0 + 200, 1e3, {"restarted -"}},                    // started over
        {1, T0 + 210, 1e3, {"restarted -"}},                    // and again, and again
        {1, T0 + 220, 1e3, {"restarted -"}},
    };
    for (std::size_t i = 0; i < std::size(STEPS); i++) {
        SCOPED_TRACE("report " + std::to_string(i + 1));
        send(c, s, make_report(STEPS[i].seq, STEPS[i].ts, 100, {{17, static_cast<std::uint32_t>(STEPS[i].bytes), {53, 0, 0, 0}}}));
        EXPECT_EQ(firing_set(c), STEPS[i].firing);
    }
    ASSERT_TRUE(c.hook.wait_posts(3, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(webhook_changes(c.hook),
              std::vector<std::string>({"restarted firing", "restarted resolved", "restarted firing"}));
    EXPECT_EQ(probe_health(c, s)["restarts"], 4);

    // A probe that crash-loops from its first start has never had an interval.
    wsender looping;
    for (std::uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE("life " + std::to_string(i + 1));
        send(c, looping, make_report(1, T0 + 10 * i, 100, {udp(53, 1e3)}));
        std::set<std::string> want;
        const json got = api(c.http, "/api/alerts?probe=127.0.0.1:" + std::to_string(looping.port()));
        for (const json &a : got["alerts"])
            want.insert(a["rule"].get<std::string>());
        SCOPED_TRACE(got.dump() + " " + probe_health(c, looping).dump());
        EXPECT_EQ(want, i == 0 ? std::set<std::string>{} : std::set<std::string>{"restarted"});
    }
}

TEST(CollectAlerts, AStragglerOfTheEarlierLifeIsLateAndAReusedNumberKeepsTheRate)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert flood udp:53 > 100M\nalert busy packets > 1500\n")) << c.p.result.err;
    wsender s;
    // The earlier life: 69 reports a second, 1,000 packets a second.
    for (std::uint32_t seq = 1; seq <= 69; seq++)
        send(c, s, make_report(seq, T0 + seq, 1000 * seq, {udp(53, 1e6)}));
    // Started over; then report 70 of the earlier life arrives, last.
    send(c, s, make_report(1, T0 + 200, 1000, {udp(53, 1e6)}));
    send(c, s, make_report(2, T0 + 201, 2000, {udp(53, 1e6)}));
    send(c, s, make_report(70, T0 + 70, 70000, {udp(53, 1e6)}));
    send(c, s, make_report(3, T0 + 202, 3000, {udp(53, 150e6)}));  // flood fires
    json h = probe_health(c, s);
    EXPECT_EQ(h["late"], 1) << h.dump();
    EXPECT_EQ(h["lost"], 0) << h.dump();
    EXPECT_EQ(h["restarts"], 1) << h.dump();
    EXPECT_EQ(firing_set(c), std::set<std::string>({"flood udp:53"}));
    // The send at T0 + 203 failed: the next report carries its number again,
    // with one interval's traffic, two seconds after the one before.
    send(c, s, make_report(4, T0 + 204, 5000, {udp(53, 150e6)}));
    EXPECT_EQ(firing_set(c), std::set<std::string>({"flood udp:53"})) << "150 Mb/s read over two seconds";
    send(c, s, make_report(5, T0 + 205, 6000, {udp(53, 150e6)}));
    EXPECT_EQ(firing_set(c), std::set<std::string>({"flood udp:53"}));
    h = probe_health(c, s);
    EXPECT_EQ(h["interval"], 1.0) << h.dump();
    EXPECT_EQ(h["restarts"], 1) << h.dump();
    ASSERT_TRUE(c.hook.wait_posts(1, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(webhook_changes(c.hook), std::vector<std::string>({"flood firing"}));
}

} // namespace

namespace {

TEST(CollectAlerts, RunsThatStopMovingExpireSoAFullTableStillTakesANewAlertAndSaysWhenItCannot)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert big host:* > 1M for 3\n", {"-alerts-max", "25"})) << c.p.result.err;
    wsender busy, other;
    // The busy probe shows ten new hosts at 2 Mb/s in every report: each a
    // run of one that its later full tables say nothing about. Runs that
    // have not moved for three reports expire, yet three reports' worth
    // are more than the table holds.
    for (std::uint32_t seq = 1; seq <= 12; seq++)
        send(c, busy, make_report(seq, T0 + seq, 100 * seq, ten_hosts(seq, 2e6)));
    EXPECT_EQ(metric_value(collector_metrics(c.http), "probecollect_alerts_refused_total"), 0)
        << "runs make room for runs";
    EXPECT_LE(metric_value(collector_metrics(c.http), "probecollect_alerts_tracked"), 25);
    // Afterwards a host of another probe over the threshold takes the place
    // of the oldest runs, and fires.
    for (std::uint32_t seq = 1; seq <= 4; seq++)
        send(c, other, make_report(seq, T0 + seq, 100 * seq, {host("10.99.0.1", 100e6)}));
    EXPECT_EQ(firing_set(c), std::set<std::string>({"big host:10.99.0.1"}));
    EXPECT_LE(metric_value(collector_metrics(c.http), "probecollect_alerts_tracked"), 25);

    // A table full of firing alerts refuses, and says so on standard error.
    alert_run f;
    ASSERT_TRUE(start(f, "alert big host:* > 1M\n", {"-alerts-max", "10"})) << f.p.result.err;
    wsender loud;
    send(f, loud, make_report(1, T0, 100, ten_hosts(1, 2e6)));
    send(f, loud, make_report(2, T0 + 1, 200, ten_hosts(1, 2e6)));
    std::vector<wrec> more = ten_hosts(1, 2e6);
    more[0] = host("10.99.0.2", 5e6);
    send(f, loud, make_report(3, T0 + 2, 300, more));
    EXPECT_EQ(metric_value(collector_metrics(f.http), "probecollect_alerts_refused_total"), 1);
    EXPECT_TRUE(wait_for_output(f.p, "not tracked: the table of -alerts-max 10 alerts is full", 5000, true))
        << f.p.result.err;
}

TEST(CollectAlerts, AFiringKeyAlertWithNoDataResolvesAndSoDoThoseOfAProbeThatFallsSilent)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert web tcp:443 > 100M clear 50M\nalert dns udp:53 > 100M\n")) << c.p.result.err;
    wsender s, quiet;
    send(c, s, make_report(1, T0, 100, {tcp(443, 200e6)}));
    send(c, s, make_report(2, T0 + 1, 200, {tcp(443, 200e6)}));
    ASSERT_EQ(firing_set(c), std::set<std::string>({"web tcp:443"}));
    // Full tables whose smallest entry is over clear say nothing of tcp 443.
    std::uint32_t seq = 2;
    for (std::uint32_t i = 1; i < PC_ALERT_NO_DATA_REPORTS_SEEN; i++) {
        seq++;
        send(c, s, make_report(seq, T0 + seq, 100 * seq, full_table(150e6)));
        ASSERT_EQ(firing_set(c), std::set<std::string>({"web tcp:443"})) << "report " << seq;
    }
    seq++;
    send(c, s, make_report(seq, T0 + seq, 100 * seq, full_table(150e6)));
    EXPECT_EQ(firing_set(c), std::set<std::string>{}) << "no data for " << PC_ALERT_NO_DATA_REPORTS_SEEN << " reports";
    ASSERT_TRUE(c.hook.wait_posts(2, 5000));
    json b = hook_bodies(c.hook)[1];
    EXPECT_EQ(b["status"], "resolved");
    EXPECT_EQ(b["why"], "no data");

    // A probe that falls silent: its key alerts resolve once its silence
    // passes its allowance of three intervals.
    send(c, quiet, make_report(1, T0, 100, {udp(53, 200e6)}));
    send(c, quiet, make_report(2, T0 + 1, 200, {udp(53, 200e6)}));
    ASSERT_EQ(firing_set(c).count("dns udp:53"), 1u);
    const auto heard = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.hook.wait_posts(4, 15000)) << "the silent probe's alert never resolved";
    EXPECT_GE(std::chrono::steady_clock::now() - heard, std::chrono::seconds(3));
    b = hook_bodies(c.hook)[3];
    EXPECT_EQ(b["rule"], "dns");
    EXPECT_EQ(b["status"], "resolved");
    EXPECT_EQ(b["why"], "no data");
}

} // namespace

namespace {

TEST(CollectAlerts, AProbeReplacedByANewSenderOfItsAddressIsForgottenAndItsAlertsResolveAsGone)
{
    alert_run c;
    ASSERT_TRUE(start(c, "alert quiet silent > 1s\nalert dns udp:53 > 100M\n")) << c.p.result.err;
    auto old = std::make_unique<wsender>();
    const std::string old_at = "127.0.0.1:" + std::to_string(old->port());
    send(c, *old, make_report(1, T0, 100, {udp(53, 200e6)}));
    send(c, *old, make_report(2, T0 + 1, 200, {udp(53, 200e6)}));
    // dns fires; the probe stops: silent fires, dns has no data.
    ASSERT_TRUE(c.hook.wait_posts(3, 15000));
    old.reset();
    // Started again with the system's choice of source port: a new sender.
    wsender fresh;
    send(c, fresh, make_report(1, T0 + 100, 100, {udp(53, 1e6)}));
    ASSERT_TRUE(c.hook.wait_posts(4, 5000));
    const json b = hook_bodies(c.hook)[3];
    EXPECT_EQ(b["probe"], old_at);
    EXPECT_EQ(b["rule"], "quiet");
    EXPECT_EQ(b["status"], "resolved");
    EXPECT_EQ(b["why"], "gone");
    for (const json &a : firing(c))
        EXPECT_NE(a["probe"], old_at) << a.dump();
}

} // namespace

namespace {

constexpr const char *FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

TEST(CollectAlerts, AStepOfTheWallClockFiresNoSilence)
{
    if (access(FAKETIME_LIB, R_OK) != 0) {
        if (running_in_ci())
            FAIL() << "libfaketime is missing, and CI=true";
        GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps.sh installs it)";
    }
    // The collector alone is given a wall clock the test can step; its
    // monotonic clock is the real one.
    const std::string stamp = temp_file("clock-offset");
    std::ofstream(stamp) << "+0\n";
    alert_run c;
    c.port = free_udp_port();
    c.http = free_tcp_port();
    c.rules = write_rules("rules", "alert quiet silent > 30s\n");
    ASSERT_TRUE(c.hook.start());
    // A sanitized build's runtime would refuse a library preloaded ahead of it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
        "verify_asan_link_order=0";
    ASSERT_TRUE(start_program(c.p, {"setpriv", "--pdeathsig", "KILL", "env", asan_options,
                                    std::string("LD_PRELOAD=") + FAKETIME_LIB,
                                    "FAKETIME_TIMESTAMP_FILE=" + stamp, "FAKETIME_NO_CACHE=1",
                                    "FAKETIME_DONT_FAKE_MONOTONIC=1", PROBECOLLECT_BIN, "-port", std::to_string(c.port),
                                    "-http", "127.0.0.1:" + std::to_string(c.http), "-rules", c.rules, "-webhook",
                                    c.hook.url("/hook")}));
    ASSERT_TRUE(wait_for_output(c.p, "probecollect: receiving on", 10000, true)) << c.p.result.err;
    wsender s;
    send(c, s, make_report(1, T0, 100, {tcp(80, 1e3)}));
    send(c, s, make_report(2, T0 + 1, 200, {tcp(80, 1e3)}));
    // Ten minutes ahead at once, as after a resumed virtual machine.
    std::ofstream(stamp) << "+600\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (api(c.http, "/api/probes").value("now", 0.0) < static_cast<double>(wall_seconds()) + 500) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the collector's wall clock did not step";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The silence checks go on every second; the probe has been silent for
    // a few seconds, not ten minutes.
    EXPECT_FALSE(c.hook.wait_posts(1, 4000)) << c.hook.posts()[0].body;
    EXPECT_TRUE(firing(c).empty());
}

} // namespace

namespace {

TEST(CollectAlerts, AlertsFiringBeforeARestartOfTheCollectorGoOnFiringAfterIt)
{
    REQUIRE_ALERTMANAGER();
    am_run am;
    std::string why;
    ASSERT_TRUE(am_up(am, "am-state", &why)) << why;
    const std::string dir = temp_file("state");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string rules = "alert web tcp:443 > 100M clear 50M\n"
                              "alert quiet silent > 2s\n"
                              "alert slow tcp:22 > 100M for 1000\n";
    const std::vector<std::string> args = {"-state", dir, "-alertmanager", am.url()};
    auto c = std::make_unique<alert_run>();
    ASSERT_TRUE(start(*c, rules, args)) << c->p.result.err;
    wsender live, dead;
    std::uint32_t seq = 0;
    auto report = [&](alert_run &to, double web) {
        seq++;
        send(to, live, make_report(seq, T0 + seq, 100 * seq, {tcp(443, web), tcp(22, 200e6)}));
    };
    report(*c, 200e6);
    report(*c, 200e6);  // web fires
    report(*c, 70e6);   // between clear and the threshold: it stays firing, which no report can fire again
    send(*c, dead, make_report(1, T0, 100, {tcp(80, 1e3)}));
    send(*c, dead, make_report(2, T0 + 1, 200, {tcp(80, 1e3)}));
    // The dead probe's silence fires; the live one goes on reporting.
    const std::string dead_at = "127.0.0.1:" + std::to_string(dead.port());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (collector_active(*c).count("quiet " + dead_at + " -") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        report(*c, 70e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::set<std::string> before = collector_active(*c);
    ASSERT_EQ(before.size(), 2u);
    const double tracked = metric_value(collector_metrics(c->http), "probecollect_alerts_tracked");
    ASSERT_EQ(tracked, 3) << "web, quiet and slow's run";
    ASSERT_TRUE(am_matches(*c, am.port, 20000, &why)) << why;

    stop_program(c->p);
    ASSERT_EQ(c->p.result.status, 0) << c->p.result.err;
    c = std::make_unique<alert_run>();
    ASSERT_TRUE(start(*c, rules, args)) << c->p.result.err;
    report(*c, 70e6);
    EXPECT_TRUE(wait_for_output(c->p, "3 alerts taken up from " + dir + "/alerts.state, 2 of them firing", 2000, true))
        << c->p.result.err;
    EXPECT_EQ(collector_active(*c), before);
    EXPECT_EQ(metric_value(collector_metrics(c->http), "probecollect_alerts_tracked"), tracked);
    for (int i = 0; i < 5; i++) {
        report(*c, 70e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(collector_active(*c), before);
    EXPECT_TRUE(am_matches(*c, am.port, 20000, &why)) << why;
    EXPECT_TRUE(c->hook.posts().empty()) << "sent again as new, or resolved: " << c->hook.posts()[0].body;
    // It resolves once the traffic says so, as any alert.
    report(*c, 1e6);
    ASSERT_TRUE(c->hook.wait_posts(1, 5000));
    const json b = hook_bodies(c->hook)[0];
    EXPECT_EQ(b["rule"], "web");
    EXPECT_EQ(b["status"], "resolved");
    EXPECT_EQ(b["started"], T0 + 2) << "when it fired, before the restart";
    am_stop(am.am);
}

} // namespace
