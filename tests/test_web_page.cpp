// The web page in a real headless chromium: real probes' reports into the collector, with the engine and without, checked in the rendered page.
#include <signal.h>

#include <fstream>
#include <set>

#include "chromium.h"
#include "engine_env.h"
#include "frames.h"
#include "pcapwrite.h"
#include "test_web_common.h"

using nlohmann::json;

namespace {

const auto *const env = add_program_engine("America/Caracas");

// The captures, and how many probes send each: two send the same one, so
// that the fleet's top keys are seen on two probes. A direct one is the real
// probe sending straight to the collector; the others' datagrams pass
// through a socket of the test's, which gives them names the test knows.
struct capture_use {
    const char *file;
    int probes;
    bool direct;
};
constexpr capture_use CAPTURES[] = {
    {"ssh.pcap", 2, false},
    {"test_loopback.pcap", 1, true},
    {"200722_tcp_anon.pcapng", 1, false},
    {"dns-badcookie.pcap", 1, false},
};

// The probe that appeared in the fleet since known was taken.
std::string new_probe(std::uint16_t http, const std::set<std::string> &known)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const web_answer a = web_get(http, "/api/probes");
        for (const json &p : a.body["probes"])
            if (!known.count(p["probe"].get<std::string>()))
                return p["probe"].get<std::string>();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// Names the page must give, from the system's services list and the
// EtherType table, known to the test without the collector's code.
const std::map<std::string, std::string> LABELS = {
    {"tcp:22", "tcp 22 ssh"},         {"eth:0x0800", "eth 0x0800 ip"}, {"udp:53", "udp 53 domain"},
    {"host6:::1", "host6 ::1"},       {"host:202.108.87.165", "host 202.108.87.165"},
};

// A capture of known, steady rates: every second the same frames, spread
// over it. The link is their sum, what each chart may draw at most.
struct steady_frame {
    int per_second;
    std::uint32_t size;  // on the wire, Ethernet header included
    bool v6, tcp;
};
constexpr steady_frame STEADY[] = {
    {10, 1000, false, false},  // udp 7777 -> 40000
    {5, 500, false, true},     // tcp 443 -> 50000
    {4, 800, true, false},     // udp6 123 -> 123
};
constexpr int STEADY_SECONDS = 40;
constexpr std::uint32_t STEADY_T0 = 1767000000;

double steady_link_bps()
{
    double bytes = 0;
    for (const steady_frame &f : STEADY)
        bytes += f.per_second * static_cast<double>(f.size);
    return bytes * 8;
}

frame steady_bytes(const steady_frame &f)
{
    if (f.v6)
        return ether(0x86dd, ipv6(17, "2001:db8::1", "2001:db8::2", udp(123, 123, f.size - 62)));
    if (f.tcp)
        return ether(0x0800, ipv4(6, "10.0.0.1", "10.0.0.3", tcp(443, 50000, f.size - 54)));
    return ether(0x0800, ipv4(17, "10.0.0.1", "10.0.0.2", udp(7777, 40000, f.size - 42)));
}

bool write_steady(const std::string &path)
{
    std::vector<std::pair<std::int64_t, frame>> at;  // microseconds from the start
    for (const steady_frame &f : STEADY)
        for (int s = 0; s < STEADY_SECONDS; s++)
            for (int k = 0; k < f.per_second; k++)
                at.emplace_back(s * 1000000LL + (k * 1000000LL + 500000) / f.per_second, steady_bytes(f));
    // A replay's report ends at the first frame a second after the one
    // before, 0.05 s into each second here, and a report counts in the
    // second of its time stamp. The capture ends on such a frame, then two
    // frames in the second after: its last report is a second of its own,
    // not a part of one laid over the second before.
    constexpr std::int64_t END = STEADY_SECONDS * 1000000LL;
    at.emplace_back(END + 50000, steady_bytes(STEADY[0]));
    at.emplace_back(END + 900000, steady_bytes(STEADY[1]));
    at.emplace_back(END + 1000000, steady_bytes(STEADY[0]));
    std::stable_sort(at.begin(), at.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<pcap_record> recs;
    for (const auto &[us, fr] : at)
        recs.push_back({fr, 0, STEADY_T0 + us / 1000000, static_cast<std::int32_t>(us % 1000000)});
    return write_pcap(path, DLT_EN10MB, recs);
}

// The page's text, hidden parts opened, holds no value a script failed to
// find or to word.
void check_text(browser &b, const std::string &where)
{
    const json t = browser_eval(b, "for (const d of document.querySelectorAll('details')) d.open = true;"
                                   "return document.body.innerText;");
    ASSERT_TRUE(t.is_string()) << where;
    for (const char *bad : {"[object Object]", "undefined", "NaN"})
        EXPECT_EQ(t.get<std::string>().find(bad), std::string::npos) << where << " shows " << bad << ":\n" << t;
}

// The highest value each chart draws at each of its steps: the top of its
// stack or its highest line, read back from where Chart.js put the points.
std::vector<double> drawn_tops(browser &b, const std::string &fig)
{
    const json tops = browser_eval(b, "const c = Chart.getChart(document.querySelector('" + fig + " canvas'));"
                                      "const tops = [];"
                                      "c.data.datasets.forEach((d, i) => c.getDatasetMeta(i).data.forEach((p, k) => {"
                                      "  tops[k] = Math.max(tops[k] || 0, c.scales.y.getValueForPixel(p.y)); }));"
                                      "return tops;");
    std::vector<double> v;
    for (const json &t : tops)
        v.push_back(t.is_number() ? t.get<double>() : -1);
    return v;
}

struct page_setup {
    bool engine;
    const char *db;
    const char *tag;  // screenshot names
};

std::pair<std::uint32_t, std::uint32_t> span_of(const fed_probe &p)
{
    std::uint32_t lo = 0xffffffffu, hi = 0;
    for (const report &r : p.reports) {
        lo = std::min(lo, r.ts_sec);
        hi = std::max(hi, r.ts_sec);
    }
    return {lo, hi + 1};
}

// The biggest n of one table in totals, as the page ranks them.
std::map<std::string, long long> top_of(const std::map<std::string, long long> &totals, bool hosts, std::size_t n)
{
    std::vector<std::pair<long long, std::string>> v;
    for (const auto &[k, b] : totals)
        if (is_host_entry(k) == hosts && b > 0)
            v.emplace_back(b, k);
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::map<std::string, long long> out;
    for (std::size_t i = 0; i < v.size() && i < n; i++)
        out[page_key(v[i].second)] = v[i].first;
    return out;
}

// key -> bytes of the rows (or legend items) matching selector.
std::map<std::string, long long> shown(browser &b, const std::string &selector)
{
    const json rows = browser_eval(
        b, "return [...document.querySelectorAll('" + selector + "')].map(e => [e.dataset.key, Number(e.dataset.bytes)]);");
    std::map<std::string, long long> m;
    for (const json &r : rows)
        m[r[0].get<std::string>()] = r[1].get<long long>();
    return m;
}

// The labels the page shows for keys, from a table's first cell or a legend item's text.
std::map<std::string, std::string> labels(browser &b, const std::string &selector)
{
    const json rows = browser_eval(b, "return [...document.querySelectorAll('" + selector +
                                          "')].map(e => [e.dataset.key, (e.cells ? e.cells[0].textContent : "
                                          "e.firstChild.nextSibling.textContent).trim()]);");
    std::map<std::string, std::string> m;
    for (const json &r : rows)
        m[r[0].get<std::string>()] = r[1].get<std::string>();
    return m;
}

void check_labels(const std::map<std::string, std::string> &got)
{
    for (const auto &[k, label] : got) {
        const auto it = LABELS.find(k);
        if (it != LABELS.end()) {
            EXPECT_EQ(label, it->second) << k;
        }
    }
}

// Bytes of each chart series as Chart.js holds it: rate times step over 8.
std::map<std::string, long long> chart_bytes(browser &b, const std::string &fig)
{
    const json sets = browser_eval(b, "const box = document.querySelector('" + fig + " > div');"
                                      "const c = Chart.getChart(box.querySelector('canvas'));"
                                      "const step = Number(box.dataset.step);"
                                      "return c.data.datasets.map(d => [d.label, d.data.reduce((s, p) => s + p.y, 0) * step / 8]);");
    std::map<std::string, long long> m;
    for (const json &s : sets)
        m[s[0].get<std::string>()] = std::llround(s[1].get<double>());
    return m;
}

void check_probe_view(browser &b, const page_setup &ps, const std::string &base, const fed_probe &p)
{
    std::string why;
    const auto [from, to] = span_of(p);
    ASSERT_TRUE(browser_open(b, base + "#/probe/" + p.name + "?from=" + std::to_string(from) + "&to=" + std::to_string(to),
                             &why))
        << why;
    ASSERT_TRUE(browser_wait(b,
                             "const s = document.getElementById('probe');"
                             "return !!s && s.dataset.probe === '" + p.name + "' &&"
                             "document.querySelector('#proto-chart > div').dataset.series !== undefined &&"
                             "document.querySelector('#host-chart > div').dataset.series !== undefined &&"
                             "document.querySelectorAll('#proto-table tbody tr').length > 0;",
                             15000, &why))
        << why;
    const std::map<std::string, long long> totals = totals_in({&p}, from, to);
    for (const bool hosts : {false, true}) {
        const std::string fig = hosts ? "#host-chart" : "#proto-chart";
        SCOPED_TRACE(p.capture + " " + fig);
        const std::map<std::string, long long> want = top_of(totals, hosts, 8);
        EXPECT_EQ(shown(b, fig + " .legend li"), want);
        check_labels(labels(b, fig + " .legend li"));
        const json src = browser_eval(b, "return document.querySelector('" + fig + " > div').dataset.source;");
        EXPECT_EQ(src, ps.engine ? "raw" : "memory");
        // The chart's own data add up to the same bytes, under the same labels.
        std::map<std::string, long long> by_label;
        const std::map<std::string, std::string> names = labels(b, fig + " .legend li");
        for (const auto &[k, bytes] : want)
            by_label[names.count(k) ? names.at(k) : k] = bytes;
        EXPECT_EQ(chart_bytes(b, fig), by_label);
    }
    // The live tables: the newest report's records, biggest first.
    const report &last = p.reports.back();
    for (const bool hosts : {false, true}) {
        std::map<std::string, long long> want;
        for (const report_record &r : last.records)
            if ((r.type >= 128) == hosts)
                want[page_key(key_name(r.type, r.id))] += r.size;
        const std::string table = hosts ? "#host-table" : "#proto-table";
        EXPECT_EQ(shown(b, table + " tbody tr[data-key]"), want) << p.capture << " " << table;
        check_labels(labels(b, table + " tbody tr[data-key]"));
    }
}

void run_page(const page_setup &ps)
{
    REQUIRE_CHROMIUM();
    REQUIRE_PCAPS();
    if (ps.engine) {
        REQUIRE_PROGRAM_ENGINE();
    }
    web_collector c;
    const std::string names_path = temp_file(std::string("names-") + ps.tag);
    std::ofstream(names_path) << "# none yet\n";
    // A rule that only the steady capture sets off, so that the alerts show.
    const std::string rules_path = temp_file(std::string("rules-") + ps.tag);
    std::ofstream(rules_path) << "alert steady-udp udp:7777 > 1k\n";
    ASSERT_TRUE(web_start(c, ps.engine ? ch_url(*program_engine()) : "", ps.engine ? ps.db : "",
                          {"-names", names_path, "-rules", rules_path}))
        << c.p.result.err;

    std::vector<std::unique_ptr<fed_probe>> probes;
    std::vector<const fed_probe *> all;
    std::size_t records = 0;
    for (const capture_use &cu : CAPTURES) {
        fed_probe rec;
        std::string why;
        ASSERT_TRUE(record_capture(rec, cu.file, &why)) << why;
        for (int i = 0; i < cu.probes; i++) {
            probes.push_back(std::make_unique<fed_probe>());
            fed_probe &fp = *probes.back();
            if (cu.direct) {
                std::set<std::string> known;
                for (const fed_probe *o : all)
                    known.insert(o->name);
                // The same file gives the same reports: the recorded ones are what it sends now.
                const proc_result pr = run_program({PROBE_BIN, "-read", std::string(SHARED_PCAPS_DIR) + "/" + cu.file,
                                                    "-interface", "lo", "-port", std::to_string(c.port), "127.0.0.1"});
                ASSERT_EQ(pr.status, 0) << pr.err;
                fp.capture = rec.capture;
                fp.reports = rec.reports;
                fp.name = new_probe(c.http, known);
                ASSERT_FALSE(fp.name.empty()) << "the direct probe of " << cu.file << " never showed: " << pr.out
                                               << pr.err << web_get(c.http, "/api/probes").text;
            } else {
                ASSERT_TRUE(feed(fp, rec, c.port));
            }
            all.push_back(&fp);
            for (const report &r : rec.reports)
                records += r.records.size();
        }
    }
    ASSERT_TRUE(wait_taken(c.http, all)) << c.p.result.err;
    // One probe gets a name once its address is known, as an operator would give it.
    const fed_probe &named = *all[1];
    std::ofstream(names_path) << named.name << " edge-two\n";
    kill(c.p.pid, SIGHUP);
    ASSERT_TRUE(wait_for_output(c.p, "SIGHUP: 1 probe name from", 5000, true)) << c.p.result.err;
    if (ps.engine) {
        ASSERT_EQ(wait_answer(program_engine_http(), std::string("SELECT count() FROM ") + ps.db + ".records", std::to_string(records)),
                  std::to_string(records));
    }

    browser b;
    std::string why;
    ASSERT_TRUE(browser_start(b, 1280, 1000, &why)) << why;
    const std::string base = "http://127.0.0.1:" + std::to_string(c.http) + "/";
    const fed_probe &a = *all[0];
    const fed_probe &a2 = *all[1];
    const auto [from, to] = span_of(a);

    // The fleet: every probe, each gone silent once its reports stopped.
    ASSERT_TRUE(browser_open(b, base + "#/?from=" + std::to_string(from) + "&to=" + std::to_string(to), &why)) << why;
    ASSERT_TRUE(browser_wait(b, "return document.querySelectorAll('#fleet-table tbody tr[data-probe]').length === " +
                                    std::to_string(all.size()) + ";",
                             15000, &why))
        << why;
    const json names = browser_eval(b, "return [...document.querySelectorAll('#fleet-table tbody tr[data-probe]')].map(r => r.dataset.probe);");
    std::set<std::string> want_names, got_names;
    for (const fed_probe *p : all)
        want_names.insert(p->name);
    for (const json &n : names)
        got_names.insert(n.get<std::string>());
    EXPECT_EQ(got_names, want_names);
    // The named probe's row shows its name with its address beside it; the others their address alone.
    EXPECT_TRUE(browser_wait(b, "const r = [...document.querySelectorAll('#fleet-table tbody tr[data-probe]')];"
                                "const named = r.filter(x => x.querySelector('td .pname'));"
                                "return named.length === 1 && named[0].dataset.probe === '" + named.name + "' &&"
                                "named[0].querySelector('td .pname').textContent === 'edge-two' &&"
                                "named[0].querySelector('td .addr').textContent === '" + named.name + "';",
                             10000, &why))
        << why;
    EXPECT_TRUE(browser_wait(b, "return document.querySelectorAll('#fleet-table tbody tr.silent .badge:not(.alert)').length === " +
                                    std::to_string(all.size()) + ";",
                             15000, &why))
        << why;
    const json storage = browser_eval(b, "return document.getElementById('storage').textContent;");
    EXPECT_EQ(storage, ps.engine ? "stored in ClickHouse" : "memory only");
    const json notice = browser_eval(b, "const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent;");
    if (ps.engine) {
        EXPECT_EQ(notice, "");
    } else {
        EXPECT_NE(notice.get<std::string>().find("No ClickHouse: charts come from memory, the last 3,600 reports"),
                  std::string::npos)
            << notice;
    }

    // The fleet's top keys over the range, with the probes they were seen on.
    ASSERT_TRUE(browser_wait(b, "return document.querySelectorAll('#fleet-top-proto tbody tr[data-key]').length > 0;",
                             15000, &why))
        << why;
    const std::map<std::string, long long> fleet = totals_in(all, from, to);
    EXPECT_EQ(shown(b, "#fleet-top-proto tbody tr[data-key]"), top_of(fleet, false, 10));
    EXPECT_EQ(shown(b, "#fleet-top-host tbody tr[data-key]"), top_of(fleet, true, 10));
    // Each probe there by its name, where it has one, with its address.
    const json seen = browser_eval(b, "return [...document.querySelectorAll('#fleet-top-proto tbody tr[data-key] td.probes')]"
                                      ".map(td => [...td.querySelectorAll('a')].map(x => {"
                                      "  const n = x.querySelector('.pname'), at = x.querySelector('.addr');"
                                      "  return (n ? n.textContent + ' ' : '') + (at ? at.textContent : x.textContent);"
                                      "}).sort().join(' | '));");
    const std::string first = a.name, second = "edge-two " + a2.name;
    const std::string pair = std::min(first, second) + " | " + std::max(first, second);
    for (const json &s : seen)
        EXPECT_EQ(s, pair);
    check_labels(labels(b, "#fleet-top-proto tbody tr[data-key]"));
    check_text(b, "the fleet");
    ASSERT_TRUE(browser_screenshot(b, artifact_path(std::string("web/fleet-") + ps.tag + ".png"), &why)) << why;

    // The search box keeps the probes whose address matches.
    const fed_probe &other = *all[2];
    browser_eval(b, "const s = document.getElementById('search'); s.value = '" + other.name +
                        "'; s.dispatchEvent(new Event('input')); return true;");
    EXPECT_TRUE(browser_wait(b, "const r = document.querySelectorAll('#fleet-table tbody tr[data-probe]');"
                                "return r.length === 1 && r[0].dataset.probe === '" + other.name + "';",
                             5000, &why))
        << why;

    // A phone-width window: nothing wider than the screen, the minor columns gone.
    ASSERT_TRUE(browser_resize(b, 390, 844, &why)) << why;
    EXPECT_TRUE(browser_wait(b, "return document.documentElement.scrollWidth <= window.innerWidth &&"
                                "getComputedStyle(document.querySelector('#fleet-table th.narrow')).display === 'none';",
                             5000, &why))
        << why;
    ASSERT_TRUE(browser_screenshot(b, artifact_path(std::string("web/fleet-phone-") + ps.tag + ".png"), &why)) << why;
    ASSERT_TRUE(browser_resize(b, 1280, 1000, &why)) << why;

    // One probe each of IPv4 and IPv6 traffic.
    check_probe_view(b, ps, base, a);
    check_text(b, "the probe " + a.capture);
    ASSERT_TRUE(browser_screenshot(b, artifact_path(std::string("web/probe-") + ps.tag + ".png"), &why)) << why;
    check_probe_view(b, ps, base, *all[2]);
    check_text(b, "the probe " + all[2]->capture);
    // The probe at phone width: one column, nothing wider than the screen.
    ASSERT_TRUE(browser_resize(b, 390, 844, &why)) << why;
    EXPECT_TRUE(browser_wait(b, "const c = [...document.querySelectorAll('#probe-charts .pair > *')];"
                                "return document.documentElement.scrollWidth <= window.innerWidth && c.length === 2 &&"
                                "c[0].getBoundingClientRect().bottom <= c[1].getBoundingClientRect().top;",
                             5000, &why))
        << why;
    ASSERT_TRUE(browser_screenshot(b, artifact_path(std::string("web/probe-phone-") + ps.tag + ".png"), &why)) << why;
    ASSERT_TRUE(browser_resize(b, 1280, 1000, &why)) << why;

    // Dark or light as the system prefers.
    for (const auto &[scheme, bg] : {std::pair{"dark", "rgb(21, 25, 29)"}, std::pair{"light", "rgb(255, 255, 255)"}}) {
        ASSERT_TRUE(browser_color_scheme(b, scheme, &why)) << why;
        EXPECT_EQ(browser_eval(b, "return getComputedStyle(document.body).backgroundColor;"), bg) << scheme;
        if (std::string(scheme) == "dark") {
            ASSERT_TRUE(browser_screenshot(b, artifact_path(std::string("web/probe-dark-") + ps.tag + ".png"), &why))
                << why;
        }
    }

    // A range picked by dragging across a chart becomes the page's range;
    // the longest capture leaves room to pick a part of it.
    const fed_probe &d = *all[3];
    const auto [dfrom, dto] = span_of(d);
    check_probe_view(b, ps, base, d);
    const json rect = browser_eval(b, "const r = document.querySelector('#proto-chart canvas').getBoundingClientRect();"
                                      "return [r.left, r.top, r.width, r.height];");
    const int x0 = static_cast<int>(rect[0].get<double>() + rect[2].get<double>() * 0.3);
    const int x1 = static_cast<int>(rect[0].get<double>() + rect[2].get<double>() * 0.9);
    const int y = static_cast<int>(rect[1].get<double>() + rect[3].get<double>() / 2);
    ASSERT_TRUE(browser_drag(b, x0, y, x1, y, &why)) << why;
    ASSERT_TRUE(browser_wait(b, "const h = new URLSearchParams(location.hash.split('?')[1]);"
                                "const box = document.querySelector('#proto-chart > div');"
                                "return Number(h.get('from')) > " + std::to_string(dfrom) +
                                    " && Number(h.get('to')) <= " + std::to_string(dto + 1) +
                                    " && Number(box.dataset.from) === Math.floor(Number(h.get('from')) / Number(box.dataset.step)) * Number(box.dataset.step);",
                             10000, &why))
        << why;
    const json picked = browser_eval(b, "const box = document.querySelector('#proto-chart > div');"
                                        "return [Number(box.dataset.from), Number(box.dataset.to)];");
    // The chart's totals: reports spread over their intervals, cut at the range's ends.
    const std::map<std::string, long long> part =
        spread_totals_in({&d}, picked[0].get<std::uint32_t>(), picked[1].get<std::uint32_t>());
    EXPECT_EQ(shown(b, "#proto-chart .legend li"), top_of(part, false, 8));

    // A day: in the engine, from the per-minute roll-up; the sums are the same.
    ASSERT_TRUE(browser_open(b, base + "#/probe/" + a.name + "?span=86400", &why)) << why;
    ASSERT_TRUE(browser_wait(b, "const box = document.querySelector('#proto-chart > div');"
                                "return box.dataset.step !== undefined && Number(box.dataset.to) - Number(box.dataset.from) >= 86400;",
                             15000, &why))
        << why;
    EXPECT_EQ(browser_eval(b, "return document.querySelector('#proto-chart > div').dataset.source;"),
              ps.engine ? "rollup" : "memory");
    EXPECT_EQ(shown(b, "#proto-chart .legend li"), top_of(totals_in({&a}, 0, 0xffffffffu), false, 8));

    // The probe's view reached by its name: the title has the name and the address.
    ASSERT_TRUE(browser_open(b, base + "#/probe/edge-two?span=86400", &why)) << why;
    EXPECT_TRUE(browser_wait(b, "const t = document.getElementById('probe-title');"
                                "return !!t && !!t.querySelector('.pname') && t.querySelector('.pname').textContent === 'edge-two' &&"
                                "t.querySelector('.addr').textContent === '" + named.name + "' &&"
                                "document.querySelectorAll('#proto-table tbody tr[data-key]').length > 0;",
                             15000, &why))
        << why;
    check_text(b, "the probe by its name");

    // Any address leaves a page that says what is wrong, never one loading for good.
    ASSERT_TRUE(browser_open(b, base + "#/probe/%E0%A4%A", &why)) << why;
    EXPECT_TRUE(browser_wait(b, "const e = document.getElementById('error');"
                                "return !!document.getElementById('probe') && !e.hidden && e.textContent.length > 0 &&"
                                "!document.querySelector('#view .loading');",
                             10000, &why))
        << why;

    // The steady capture: each chart draws at most the link, and its stack
    // of EtherTypes draws the link itself.
    fed_probe steady_rec;
    const std::string steady_path = temp_file(std::string("steady-") + ps.tag + ".pcap");
    ASSERT_TRUE(write_steady(steady_path));
    ASSERT_TRUE(record_capture(steady_rec, steady_path, &why)) << why;
    fed_probe steady;
    ASSERT_TRUE(feed(steady, steady_rec, c.port));
    ASSERT_TRUE(wait_taken(c.http, {&steady})) << c.p.result.err;
    if (ps.engine) {
        std::size_t more = records;
        for (const report &r : steady.reports)
            more += r.records.size();
        ASSERT_EQ(wait_answer(program_engine_http(), std::string("SELECT count() FROM ") + ps.db + ".records", std::to_string(more)),
                  std::to_string(more));
    }
    const auto [sfrom, sto] = span_of(steady);
    ASSERT_TRUE(browser_open(b, base + "#/probe/" + steady.name + "?from=" + std::to_string(sfrom) + "&to=" +
                                    std::to_string(sto), &why))
        << why;
    ASSERT_TRUE(browser_wait(b, "const p = document.querySelector('#proto-chart > div'), h = document.querySelector('#host-chart > div');"
                                "return !!document.getElementById('probe') && document.getElementById('probe').dataset.probe === '" +
                                    steady.name + "' && Number(p.dataset.series) > 0 && Number(h.dataset.series) > 0 &&"
                                "!!document.querySelector('#alerts-firing tbody tr[data-rule]');",
                             15000, &why))
        << why;
    const double link = steady_link_bps();
    for (const char *fig : {"#proto-chart", "#host-chart"}) {
        const std::vector<double> tops = drawn_tops(b, fig);
        ASSERT_GE(tops.size(), static_cast<std::size_t>(STEADY_SECONDS / 2)) << fig;
        // One frame more in a step is the most a report's edges may move.
        for (std::size_t k = 0; k < tops.size(); k++)
            EXPECT_LE(tops[k], link * 1.1) << fig << " step " << k << " of " << tops.size() << ": the link is " << link;
        if (std::string(fig) == "#proto-chart") {
            // Away from the ends, the stack reaches the link.
            for (std::size_t k = 2; k + 2 < tops.size(); k++)
                EXPECT_GE(tops[k], link * 0.9) << fig << " step " << k;
        }
    }
    // What the legend and the axis say of it.
    EXPECT_EQ(browser_eval(b, "return [...document.querySelectorAll('#proto-chart .legend li')].filter(l => l.dataset.drawn === 'stacked')"
                              ".map(l => l.dataset.key).sort().join(' ');"),
              "eth:0x0800 eth:0x86dd");
    EXPECT_EQ(browser_eval(b, "return document.querySelectorAll('#host-chart .legend li[data-drawn=\"stacked\"]').length;"), 0);
    EXPECT_NE(browser_eval(b, "return document.querySelector('#proto-chart > div').dataset.axis;").get<std::string>().find("EtherTypes stacked"),
              std::string::npos);
    // The share of the link in the newest report: its udp port over its EtherTypes.
    long long port_bytes = 0, eth_bytes = 0;
    for (const report_record &r : steady.reports.back().records) {
        eth_bytes += r.type == 1 ? r.size : 0;
        port_bytes += key_name(r.type, r.id) == "udp 7777" ? r.size : 0;
    }
    ASSERT_GT(eth_bytes, 0);
    EXPECT_TRUE(browser_wait(b, "const r = document.querySelector('#proto-table tr[data-key=\"udp:7777\"] td.share');"
                                "return !!r && r.textContent.trim() === '" +
                                    std::to_string(std::llround(100.0 * static_cast<double>(port_bytes) / static_cast<double>(eth_bytes))) + " %';",
                             5000, &why))
        << why << browser_eval(b, "return document.getElementById('proto-table').innerText;");
    check_text(b, "the steady probe, with its alert");
    browser_eval(b, "document.getElementById('probe-charts').scrollIntoView(); return true;");
    ASSERT_TRUE(browser_screenshot(b, artifact_path(std::string("web/probe-steady-") + ps.tag + ".png"), &why)) << why;
    ASSERT_TRUE(browser_open(b, base + "#/", &why)) << why;
    ASSERT_TRUE(browser_wait(b, "return !!document.querySelector('#alerts-firing tbody tr[data-rule]') &&"
                                "document.querySelectorAll('#fleet-table tbody tr[data-probe]').length > 0;",
                             15000, &why))
        << why;
    check_text(b, "the fleet, with an alert");

    browser_stop(b);
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
}

TEST(WebPage, WithoutTheEngine)
{
    run_page({false, "", "memory"});
}

TEST(WebPage, WithTheEngine)
{
    run_page({true, "web_page", "clickhouse"});
}

} // namespace
