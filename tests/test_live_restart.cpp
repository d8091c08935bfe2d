// A live probe stopped and started again, as a service manager restarts it: what the viewer and the collector make of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chromium.h"
#include "collector.h"
#include "engine.h"
#include "netns.h"
#include "proc.h"
#include "viewer.h"

namespace {

using nlohmann::json;

// Ports inside the test's own namespace, where nothing else runs.
constexpr std::uint16_t REPORT_PORT = 7288;
constexpr std::uint16_t HTTP_PORT = 8080;
constexpr std::uint16_t SOURCE_PORT = 7301;
constexpr int REPORTS_PER_RUN = 3;

enum receiver_kind {
    VIEWER,    // probeview -json
    COLLECTOR, // probecollect's /api/probes
    PAGE       // the same, and the fleet table of its page in a real browser
};

struct restart_case {
    const char *name;
    receiver_kind rx;
    bool fixed; // both runs of the probe with -source-port SOURCE_PORT
};

void PrintTo(const restart_case &c, std::ostream *os)
{
    *os << c.name;
}

const restart_case CASES[] = {
    {"viewer_sees_one_probe_restart", VIEWER, true},
    {"viewer_without_a_fixed_port_sees_two_probes", VIEWER, false},
    {"collector_sees_one_probe_restart", COLLECTOR, true},
    {"collector_without_a_fixed_port_sees_two_probes", COLLECTOR, false},
    {"page_shows_one_probe_restart", PAGE, true},
    {"page_without_a_fixed_port_shows_two_probes", PAGE, false},
};

// What a receiver knows of one probe.
struct heard {
    long long reports = 0;
    long long restarts = 0;
    long long restart_events = 0; // reports marked as a restart; the viewer's only
};

using fleet = std::map<std::string, heard>; // by "address:port"

// The viewer's JSON lines, grouped by probe with jq: its newest restart count
// and how many of its reports were the first after a restart.
fleet viewer_fleet(const std::string &out)
{
    fleet f;
    if (out.empty())
        return f;
    for (const std::string &l :
         jq(out, {"-s", "-r",
                  "group_by(.probe)[] | \"\\(.[0].probe) \\(length) \\(last.restarts) "
                  "\\([.[] | select(.event == \"restart\")] | length)\""})) {
        char name[64] = "";
        heard h;
        if (std::sscanf(l.c_str(), "%63s %lld %lld %lld", name, &h.reports, &h.restarts, &h.restart_events) == 4)
            f[name] = h;
    }
    return f;
}

// The collector's fleet as /api/probes gives it; asked from inside ns,
// where its HTTP port is.
fleet collector_fleet(const netns &ns, std::string *text)
{
    netns_enter in(ns);
    fleet f;
    if (!in.ok)
        return f;
    const http_answer a = http_request(HTTP_PORT, "GET", "/api/probes", "", 5000);
    *text = a.body;
    const json j = json::parse(a.body, nullptr, false);
    if (a.status != 200 || !j.is_object() || !j.contains("probes"))
        return f;
    for (const json &p : j["probes"]) {
        heard h;
        h.reports = p.value("reports", 0LL);
        h.restarts = p.value("restarts", 0LL);
        f[p.value("probe", "")] = h;
    }
    return f;
}

long long reports_of(const fleet &f)
{
    long long n = 0;
    for (const auto &[name, h] : f)
        n += h.reports;
    return n;
}

class LiveRestart : public ::testing::TestWithParam<restart_case> {
protected:
    netns ns;
    bg_process rx;

    void SetUp() override
    {
        REQUIRE_ROOT();
        if (GetParam().rx == VIEWER) {
            REQUIRE_JQ();
        }
        if (GetParam().rx == PAGE) {
            REQUIRE_CHROMIUM();
        }
        std::string why;
        ASSERT_TRUE(netns_create(ns, "restart", &why)) << why;
        if (GetParam().rx == VIEWER) {
            std::uint16_t port = REPORT_PORT;
            ASSERT_TRUE(start_viewer(rx, port, {}, &ns)) << rx.result.err;
        } else {
            // Started from a thread inside the namespace, the collector lives there.
            netns_enter in(ns);
            ASSERT_TRUE(in.ok);
            ASSERT_TRUE(start_collector(rx,
                                        {"-port", std::to_string(REPORT_PORT), "-http",
                                         "127.0.0.1:" + std::to_string(HTTP_PORT)},
                                        false))
                << rx.result.err;
        }
    }

    fleet now(std::string *text)
    {
        pump_output(rx, 0);
        if (GetParam().rx == VIEWER) {
            *text = rx.result.out;
            return viewer_fleet(rx.result.out);
        }
        return collector_fleet(ns, text);
    }

    // Runs the probe on the namespace's loopback until the receiver has
    // taken want reports in all, then stops it as systemctl stop would.
    void run_probe(long long want)
    {
        std::vector<std::string> argv = {PROBE_BIN, "-interface", "lo", "-interval", "200",
                                         "-port", std::to_string(REPORT_PORT)};
        if (GetParam().fixed)
            argv.insert(argv.end(), {"-source-port", std::to_string(SOURCE_PORT)});
        argv.push_back("127.0.0.1");
        bg_process p;
        ASSERT_TRUE(start_program(p, netns_argv(ns, argv)));
        ASSERT_TRUE(wait_for_output(p, "probe started", 10000)) << p.result.out << p.result.err;
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (reports_of(now(&text)) < want && std::chrono::steady_clock::now() < until) {
            pump_output(p, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop_program(p);
        EXPECT_EQ(p.result.term_signal, 15) << p.result.err;
        EXPECT_EQ(p.result.err, "");
        ASSERT_GE(reports_of(now(&text)), want) << text;
    }

    // The page's fleet table: a row per probe, with the restarts the API gave.
    void expect_page_shows(const fleet &f)
    {
        // The driver, the browser and the page's requests all in ns, where the collector is.
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        browser b;
        std::string why;
        ASSERT_TRUE(browser_start(b, 1280, 800, &why)) << why;
        ASSERT_TRUE(browser_open(b, "http://127.0.0.1:" + std::to_string(HTTP_PORT) + "/", &why)) << why;
        const std::string rows = "document.querySelectorAll('#fleet-table tbody tr[data-probe]')";
        ASSERT_TRUE(browser_wait(b, "return " + rows + ".length === " + std::to_string(f.size()) + ";", 15000, &why))
            << why << " " << browser_eval(b, "return " + rows + ".length;");
        const json shown = browser_eval(
            b, "return Object.fromEntries([..." + rows +
                   "].map(r => [r.dataset.probe, r.querySelector('td[data-col=\"restarts\"]').textContent.trim()]));",
            &why);
        ASSERT_TRUE(shown.is_object()) << why;
        std::map<std::string, std::string> want, got;
        for (const auto &[name, h] : f)
            want[name] = std::to_string(h.restarts);
        for (const auto &[name, restarts] : shown.items())
            got[name] = restarts.get<std::string>();
        EXPECT_EQ(got, want);
    }
};

TEST_P(LiveRestart, OneProbeOrTwo)
{
    const restart_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(run_probe(REPORTS_PER_RUN));
    std::string text;
    const fleet first = now(&text);
    ASSERT_EQ(first.size(), 1u) << text;
    const std::string first_name = first.begin()->first;
    if (c.fixed) {
        EXPECT_EQ(first_name, "127.0.0.1:" + std::to_string(SOURCE_PORT));
    }
    ASSERT_NO_FATAL_FAILURE(run_probe(2 * REPORTS_PER_RUN));

    // Reports still under way when the probe stopped may add to the counts;
    // the restarts are what matters.
    const fleet f = now(&text);
    if (c.fixed) {
        ASSERT_EQ(f.size(), 1u) << text;
        ASSERT_EQ(f.begin()->first, first_name);
        EXPECT_EQ(f.begin()->second.restarts, 1) << text;
        if (c.rx == VIEWER) {
            EXPECT_EQ(f.begin()->second.restart_events, 1) << text;
        }
    } else {
        // The system picked another port for the second run: a new probe,
        // and the first never heard from again.
        ASSERT_EQ(f.size(), 2u) << text;
        ASSERT_EQ(f.count(first_name), 1u) << text;
        for (const auto &[name, h] : f)
            EXPECT_EQ(h.restarts, 0) << name << ": " << text;
    }
    if (c.rx == PAGE)
        expect_page_shows(f);
    stop_program(rx);
    EXPECT_EQ(rx.result.status, 0) << rx.result.err;
}

INSTANTIATE_TEST_SUITE_P(Table, LiveRestart, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<restart_case> &i) { return std::string(i.param.name); });

} // namespace
