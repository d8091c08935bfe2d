// Several real probes into the full-screen view in tmux at 80 x 24 and 200 x 50: the keys, the fleet list,
// scrolling, resizing, and every figure on the screen against the viewer's own JSON of the same reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "test_probeview_wire.h"
#include "proc.h"
#include "tmux.h"
#include "viewer.h"

namespace {

struct capture {
    const char *file;
    std::vector<std::string> extra;
};

// Two short sessions and a LAN mix replayed as one long interval, whose
// report has ten protocol and nine host entries: taller than 24 lines.
const capture CAPTURES[] = {
    {"ssh.pcap", {}},
    {"200722_tcp_anon.pcapng", {}},
    {"eapon1.pcap", {"-interval", "1000000"}},
};
constexpr std::size_t NPROBES = sizeof CAPTURES / sizeof CAPTURES[0];

// One record of a report as the JSON viewer wrote it.
struct json_record {
    int type = 0;
    std::string type_name, key, name;
    long long bytes = 0;
};

// The newest report of a probe as the JSON viewer wrote it.
struct json_report {
    std::string localnet, seq, lost, restarts, bad, received, dropped, received_delta, dropped_delta;
    double interval = 0;
    std::vector<json_record> proto, host;
};

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> v;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        v.push_back(cur);
    if (!s.empty() && s.back() == sep)
        v.emplace_back();
    return v;
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        v.push_back(w);
    return v;
}

json_report newest(const std::string &json, const std::string &who)
{
    const std::vector<std::string> lines =
        jq(json, {"-r", "-s", "--arg", "p", who,
                  "map(select(.probe == $p)) | last | \"\\(.localnet)|\\(.seq)|\\(.interval)|\\(.received)|"
                  "\\(.dropped)|\\(.received_delta)|\\(.dropped_delta)|\\(.lost)|\\(.restarts)|\\(.bad)\", "
                  "(.records[] | \"\\(.type)|\\(.type_name)|\\(.key)|\\(.name // \"\")|\\(.bytes)\")"});
    json_report r;
    if (lines.empty()) {
        ADD_FAILURE() << "no report of " << who << " in the JSON";
        return r;
    }
    const std::vector<std::string> h = split(lines[0], '|');
    EXPECT_EQ(h.size(), 10u) << lines[0];
    if (h.size() < 10)
        return r;
    r.localnet = h[0];
    r.seq = h[1];
    r.interval = h[2] == "null" ? 0 : std::stod(h[2]);
    r.received = h[3];
    r.dropped = h[4];
    r.received_delta = h[5];
    r.dropped_delta = h[6];
    r.lost = h[7];
    r.restarts = h[8];
    r.bad = h[9];
    for (std::size_t i = 1; i < lines.size(); i++) {
        const std::vector<std::string> f = split(lines[i], '|');
        EXPECT_EQ(f.size(), 5u) << lines[i];
        if (f.size() < 5)
            continue;
        json_record rec{std::stoi(f[0]), f[1], f[2], f[3], std::stoll(f[4])};
        (rec.type < 128 ? r.proto : r.host).push_back(rec);
    }
    return r;
}

// Three significant figures with a decimal prefix, worked out with printf's
// %g rather than the viewer's own thresholds: 11507 B is "11.5 kB".
std::string three_figures(double v, const char *unit)
{
    static const char *const PREFIX[] = {"", "k", "M", "G", "T"};
    int p = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    while (std::stod(buf) >= 1000 && p < 4) {
        v /= 1000;
        p++;
        std::snprintf(buf, sizeof buf, "%#.3g", v);
    }
    std::string s = buf;
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s + " " + PREFIX[p] + unit;
}

std::string entry_label(const json_record &r)
{
    if (r.type >= 128)
        return r.key;
    return r.name.empty() ? r.key : r.key + " " + r.name;
}

std::string fleet_interval(double iv)
{
    char buf[32];
    if (!(iv > 0))
        return "?";
    std::snprintf(buf, sizeof buf, iv < 9.995 ? "%.2fs" : iv < 99.95 ? "%.1fs" : "%.0fs", iv);
    return buf;
}

// The whole set-up: probes replayed into sockets of the test, the reports
// passed on from them to a JSON viewer and to the viewer on the screen.
struct fleet_run {
    std::vector<std::unique_ptr<relayed_probe>> probes;  // by source port, which is address order here
    std::vector<std::string> names;                      // "127.0.0.1:port" of each
    bg_process json_viewer;
    std::string json;
    tmux_server t;
    int cols = 0;
    std::size_t reports = 0;

    std::string pane() const { return t.pane(); }
    // The screen after a key, once its title says what is wanted.
    std::string after(const std::vector<std::string> &keys, const std::string &want)
    {
        EXPECT_TRUE(t.keys(keys));
        EXPECT_TRUE(t.wait_for(want, 5000)) << "no \"" << want << "\" after the keys; screen:\n" << t.pane();
        return t.pane();
    }
};

// Starts everything at cols x lines; the reports go on newest probe first, a
// second apart, so that the order by last report differs from the order by address.
void start_fleet(fleet_run &f, int cols, int lines)
{
    f.cols = cols;
    for (std::size_t i = 0; i < NPROBES; i++) {
        f.probes.push_back(std::make_unique<relayed_probe>());
        ASSERT_TRUE(udp_open(f.probes.back()->rx));
    }
    std::sort(f.probes.begin(), f.probes.end(), [](const auto &a, const auto &b) { return a->rx.port < b->rx.port; });
    for (std::size_t i = 0; i < NPROBES; i++) {
        relayed_probe &p = *f.probes[i];
        p.file = std::string(SHARED_PCAPS_DIR) + "/" + CAPTURES[i].file;
        p.extra = CAPTURES[i].extra;
        ASSERT_TRUE(collect_reports(p)) << p.file;
        f.names.push_back("127.0.0.1:" + std::to_string(p.rx.port));
        f.reports += p.sent.size();
    }
    std::uint16_t json_port = free_udp_port();
    ASSERT_TRUE(start_viewer(f.json_viewer, json_port, {}));
    std::uint16_t screen_port = 0;
    ASSERT_TRUE(start_viewer_screen(f.t, cols, lines, [](std::uint16_t p) {
        return "LANG=C.UTF-8 LC_ALL=C.UTF-8 " + std::string(PROBEVIEW_BIN) + " -port " + std::to_string(p) +
               "; echo VIEWER-EXITED $?; sleep 60";
    }, &screen_port)) << f.t.pane();
    for (std::size_t i = NPROBES; i-- > 0;) {
        ASSERT_TRUE(forward_reports(*f.probes[i], {json_port, screen_port}));
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    const std::string all = "reports " + std::to_string(f.reports) + " ";
    ASSERT_TRUE(f.t.wait_for(all, 10000)) << f.t.pane();
    for (int waited = 0; waited < 10000; waited += 100) {
        pump_output(f.json_viewer, 100);
        if (static_cast<std::size_t>(std::count(f.json_viewer.result.out.begin(), f.json_viewer.result.out.end(),
                                                '\n')) >= f.reports)
            break;
    }
    f.json = f.json_viewer.result.out;
    ASSERT_EQ(jq(f.json, {"-s", "length"}).at(0), std::to_string(f.reports));
}

// Everything a test of the fleet needs, or a skip; then the fleet at cols x lines.
#define START_FLEET(f, cols, lines)    \
    do {                               \
        REQUIRE_TMUX();                \
        REQUIRE_JQ();                  \
        REQUIRE_SHARED_PCAPS();        \
        start_fleet(f, cols, lines);   \
        if (HasFatalFailure())         \
            return;                    \
    } while (0)

// Quits with key; the shell behind the viewer says how it ended.
void quit_with(const fleet_run &f, const char *key)
{
    ASSERT_TRUE(f.t.keys({key}));
    ASSERT_TRUE(f.t.wait_for("VIEWER-EXITED 0", 5000)) << f.pane();
}

// No line of the screen is wider than the terminal, nor wrapped onto the next.
void expect_fits(const fleet_run &f)
{
    const std::vector<std::string> plain = pane_lines(f.t.pane());
    const std::vector<std::string> joined = pane_lines(f.t.pane_joined());
    EXPECT_EQ(plain.size(), joined.size()) << "a line was wrapped:\n" << f.t.pane_joined();
    for (const std::string &l : joined)
        EXPECT_LE(text_cols(l), f.cols) << l;
}

const std::string *line_with(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos)
            return &l;
    return nullptr;
}

// The probe's header and table rows on the screen hold the figures of its newest report.
void expect_probe_figures(const std::vector<std::string> &screen, const std::string &who, const json_report &r,
                          bool whole)
{
    // The probe's own rows: from its header to the next probe's.
    std::vector<std::string> lines;
    for (const std::string &l : screen) {
        if (!lines.empty() && l.rfind("probe ", 0) == 0)
            break;
        if (!lines.empty() || l.rfind("probe " + who + "  ", 0) == 0)
            lines.push_back(l);
    }
    // Scrolled down, the header is off the screen and the rows start at the top.
    if (lines.empty() && !whole)
        lines.assign(screen.begin() + 1, screen.end());
    ASSERT_FALSE(lines.empty()) << who;
    const bool have_head = lines[0].rfind("probe " + who + "  ", 0) == 0;
    // The header may fold; its fields stand whole on one line or the next.
    std::string header = lines[0];
    if (lines.size() > 1 && lines[1].rfind("  ", 0) == 0)
        header += "\n" + lines[1];
    char interval[32];
    std::snprintf(interval, sizeof interval, "interval %.2f s", r.interval);
    for (const std::string &want : !have_head ? std::vector<std::string>{} : std::vector<std::string>{
         "net " + r.localnet + "  ", std::string(interval), "rx " + r.received + " (+" + r.received_delta + ")",
          "drop " + r.dropped + " (+" + r.dropped_delta + ")", "seq " + r.seq, "lost " + r.lost,
          "restarts " + r.restarts, "bad " + r.bad})
        EXPECT_NE(header.find(want), std::string::npos) << "\"" << want << "\" not whole in\n" << header;

    for (const std::vector<json_record> *table : {&r.proto, &r.host}) {
        long long total = 0;
        for (const json_record &rec : *table)
            total += rec.bytes;
        for (const json_record &rec : *table) {
            std::string kind = rec.type_name;
            kind.resize(5, ' ');
            const std::string *row = line_with(lines, kind + " " + entry_label(rec) + " ");
            if (row == nullptr && !whole)
                continue;  // scrolled off
            ASSERT_NE(row, nullptr) << kind << entry_label(rec) << " missing";
            EXPECT_NE(row->find(" " + three_figures(static_cast<double>(rec.bytes), "B") + " "), std::string::npos)
                << *row;
            if (r.interval > 0) {
                const std::string rate = three_figures(static_cast<double>(rec.bytes) * 8 / r.interval, "b/s");
                EXPECT_NE(row->find(" " + rate + " "), std::string::npos) << rate << " in " << *row;
            }
            char pct[16];
            std::snprintf(pct, sizeof pct, " %3.0f%%", 100.0 * static_cast<double>(rec.bytes) / static_cast<double>(total));
            EXPECT_NE(row->find(pct), std::string::npos) << pct << " in " << *row;
        }
    }
}

// The fleet list's column headings, as shown.
std::vector<std::string> fleet_headings(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines)
        if (l.rfind("  PROBE ", 0) == 0)
            return words(l);
    ADD_FAILURE() << "no heading of the fleet list";
    return {};
}

// Every probe's fleet line, word by word under the headings shown, against
// its newest report. Hosts stay whole at any width; the protocol may be
// shortened on a small screen, with an ellipsis.
void expect_fleet_figures(const fleet_run &f, const std::vector<std::string> &lines, bool names_whole)
{
    const std::vector<std::string> head = fleet_headings(lines);
    for (std::size_t i = 0; i < NPROBES; i++) {
        SCOPED_TRACE(f.names[i]);
        const json_report r = newest(f.json, f.names[i]);
        const std::string *l = line_with(lines, " " + f.names[i] + " ");
        ASSERT_NE(l, nullptr) << "no fleet line";
        std::vector<std::string> w = words(*l);
        if (!w.empty() && w[0] == ">")
            w.erase(w.begin());
        ASSERT_FALSE(r.proto.empty());
        ASSERT_FALSE(r.host.empty());
        const bool has_proto = std::find(head.begin(), head.end(), "PROTOCOL") != head.end();
        ASSERT_EQ(w.size(), head.size() + (has_proto ? 1 : 0)) << *l;
        std::size_t k = 0;
        for (const std::string &h : head) {
            const std::string &got = w[k++];
            if (h == "PROBE") {
                EXPECT_EQ(got, f.names[i]);
            } else if (h == "NET") {
                EXPECT_EQ(got, r.localnet);
            } else if (h == "INT") {
                EXPECT_EQ(got, fleet_interval(r.interval));
            } else if (h == "HEARD") {
                const std::size_t d = got.find_first_not_of("0123456789");
                EXPECT_TRUE(d == got.size() - 1 || d == got.size() - 2) << "last heard: " << got;
            } else if (h == "RX") {
                EXPECT_EQ(got, r.received_delta);
            } else if (h == "DROP") {
                EXPECT_EQ(got, r.dropped_delta);
            } else if (h == "LOST") {
                EXPECT_EQ(got, r.lost);
            } else if (h == "RST") {
                EXPECT_EQ(got, r.restarts);
            } else if (h == "BAD") {
                EXPECT_EQ(got, r.bad);
            } else if (h == "PROTOCOL") {
                EXPECT_EQ(got, r.proto[0].type_name);
                const std::string want = r.proto[0].name.empty() ? r.proto[0].key : r.proto[0].name;
                const std::string &name = w[k++];
                const std::size_t e = name.find("\u2026");
                if (names_whole || e == std::string::npos)
                    EXPECT_EQ(name, want);
                else
                    EXPECT_EQ(want.rfind(name.substr(0, e), 0), 0u) << name;
            } else if (h == "HOST") {
                EXPECT_EQ(got, r.host[0].key);
            } else {
                ADD_FAILURE() << "unknown heading " << h;
            }
        }
    }
}

// The probes' fleet lines from the top of the list down.
std::vector<std::string> fleet_order(const fleet_run &f, const std::string &pane)
{
    std::vector<std::pair<std::size_t, std::string>> at;
    for (const std::string &n : f.names)
        at.emplace_back(pane.find(" " + n + " "), n);
    std::sort(at.begin(), at.end());
    std::vector<std::string> order;
    for (const auto &a : at)
        order.push_back(a.second);
    return order;
}

std::string title_of(const std::string &pane)
{
    return pane.substr(0, pane.find('\n'));
}

std::string status_of(const std::string &pane)
{
    const std::vector<std::string> l = pane_lines(pane);
    return l.empty() ? "" : l.back();
}

TEST(ProbeviewFleet, SmallTerminalKeysFleetAndScrolling)
{
    fleet_run f;
    START_FLEET(f, 80, 24);

    // Three probes do not fit on 24 lines: the fleet list comes first.
    std::string s = f.pane();
    EXPECT_NE(title_of(s).find("fleet of 3 by address"), std::string::npos) << s;
    EXPECT_EQ(fleet_order(f, s), f.names);
    expect_fleet_figures(f, pane_lines(s), false);
    expect_fits(f);
    EXPECT_NE(line_with(pane_lines(s), "> " + f.names[0] + " "), nullptr) << "the cursor starts on the first:\n" << s;

    // Tab goes to the next probe, which fills the screen alone.
    s = f.after({"Tab"}, "probe 2 of 3: " + f.names[1]);
    expect_probe_figures(pane_lines(s), f.names[1], newest(f.json, f.names[1]), true);
    EXPECT_EQ(s.find("probe " + f.names[0]), std::string::npos);
    expect_fits(f);

    // The third probe's hosts, and its last host line only after scrolling.
    s = f.after({"Tab"}, "probe 3 of 3: " + f.names[2]);
    const json_report third = newest(f.json, f.names[2]);
    ASSERT_EQ(third.host.size(), 9u);
    const std::string first_host = "host  " + third.host.front().key + " ";
    const std::string last_host = "host  " + third.host.back().key + " ";
    EXPECT_NE(s.find(first_host), std::string::npos) << s;
    EXPECT_EQ(s.find(last_host), std::string::npos) << "the view is taller than the screen:\n" << s;
    EXPECT_NE(status_of(s).find("rows 1-22 of 23"), std::string::npos) << status_of(s);
    expect_probe_figures(pane_lines(s), f.names[2], third, false);
    // The header folds onto a second line rather than losing its end.
    const std::vector<std::string> top = pane_lines(s);
    EXPECT_EQ(top.at(1).rfind("probe " + f.names[2], 0), 0u);
    EXPECT_EQ(top.at(2).rfind("  seq ", 0), 0u) << top.at(2);
    expect_fits(f);

    s = f.after({"End"}, "rows 2-23 of 23");
    EXPECT_NE(s.find(last_host), std::string::npos) << s;
    expect_probe_figures(pane_lines(s), f.names[2], third, false);
    s = f.after({"Home"}, "rows 1-22 of 23");
    EXPECT_NE(s.find("probe " + f.names[2] + "  net"), std::string::npos);
    s = f.after({"Down"}, "rows 2-23 of 23");
    s = f.after({"Up"}, "rows 1-22 of 23");
    s = f.after({"PgDn"}, "rows 2-23 of 23");
    EXPECT_NE(s.find(last_host), std::string::npos);
    s = f.after({"PgUp"}, "rows 1-22 of 23");
    EXPECT_EQ(s.find(last_host), std::string::npos);

    // Round the ring both ways, with either key.
    f.after({"Tab"}, "probe 1 of 3: " + f.names[0]);
    expect_probe_figures(pane_lines(f.pane()), f.names[0], newest(f.json, f.names[0]), true);
    f.after({"BTab"}, "probe 3 of 3: " + f.names[2]);
    f.after({"p"}, "probe 2 of 3: " + f.names[1]);
    f.after({"n"}, "probe 3 of 3: " + f.names[2]);

    // The fleet list with the cursor on the probe shown; Enter opens the one under it.
    s = f.after({"f"}, "fleet of 3");
    EXPECT_NE(line_with(pane_lines(s), "> " + f.names[2] + " "), nullptr) << s;
    s = f.after({"Up"}, "> " + f.names[1] + " ");
    f.after({"Enter"}, "probe 2 of 3: " + f.names[1]);
    f.after({"f"}, "fleet of 3");
    f.after({"f"}, "probe 2 of 3: " + f.names[1]);

    // The sorts. Received and dropped per interval are nought in every
    // report of a file, so those two fall back to the address; the reports
    // went on third probe first, so by last heard the third leads.
    s = f.after({"f"}, "fleet of 3");
    s = f.after({"s"}, "by traffic");
    std::vector<std::string> want = f.names;
    std::stable_sort(want.begin(), want.end(), [&f](const std::string &a, const std::string &b) {
        return std::stoll(newest(f.json, a).received_delta) > std::stoll(newest(f.json, b).received_delta);
    });
    EXPECT_EQ(fleet_order(f, s), want);
    s = f.after({"s"}, "by drops");
    want = f.names;
    std::stable_sort(want.begin(), want.end(), [&f](const std::string &a, const std::string &b) {
        return std::stoll(newest(f.json, a).dropped_delta) > std::stoll(newest(f.json, b).dropped_delta);
    });
    EXPECT_EQ(fleet_order(f, s), want);
    s = f.after({"s"}, "by last heard");
    EXPECT_EQ(fleet_order(f, s), (std::vector<std::string>{f.names[2], f.names[1], f.names[0]})) << s;
    expect_fleet_figures(f, pane_lines(s), false);
    s = f.after({"s"}, "by address");
    EXPECT_EQ(fleet_order(f, s), f.names);

    // Silent probes: the session's reports stopped more than three of its
    // intervals ago; the long capture's interval is over a minute.
    ASSERT_TRUE(f.t.wait_for(", 2 silent", 5000)) << f.pane();
    const std::vector<std::string> shown = pane_lines(f.pane());
    const std::vector<std::string> head = fleet_headings(shown);
    const std::size_t heard = static_cast<std::size_t>(std::find(head.begin(), head.end(), "HEARD") - head.begin());
    ASSERT_LT(heard, head.size()) << "the silent mark's column is always shown";
    for (std::size_t i = 0; i < NPROBES; i++) {
        const std::string *l = line_with(shown, " " + f.names[i] + " ");
        ASSERT_NE(l, nullptr);
        const std::vector<std::string> w = words(*l);
        const bool silent = newest(f.json, f.names[i]).interval < 10;
        EXPECT_EQ(w.at(w[0] == ">" ? heard + 1 : heard).back() == '!', silent) << *l;
    }

    // The keys on the status line, and gone again.
    s = f.after({"?"}, "Enter open");
    for (const char *k : {"Tab/S-Tab n/p probe", "PgUp/Dn", "Home/End", "f fleet", "s sort", "q quit"})
        EXPECT_NE(status_of(s).find(k), std::string::npos) << k << " in " << status_of(s);
    expect_fits(f);
    f.t.keys({"?"});
    EXPECT_TRUE(f.t.wait_gone("Enter open", 5000));

    quit_with(f, "q");
}

TEST(ProbeviewFleet, LargeTerminalShowsEveryProbeThenOneAtATime)
{
    fleet_run f;
    START_FLEET(f, 200, 50);

    // All three fit on 50 lines, each with all its figures.
    std::string s = f.pane();
    EXPECT_NE(title_of(s).find("probes 3"), std::string::npos) << s;
    for (std::size_t i = 0; i < NPROBES; i++)
        expect_probe_figures(pane_lines(s), f.names[i], newest(f.json, f.names[i]), true);
    EXPECT_NE(s.find("LAST MINUTE"), std::string::npos);
    expect_fits(f);

    s = f.after({"Tab"}, "probe 2 of 3: " + f.names[1]);
    EXPECT_EQ(s.find("probe " + f.names[2]), std::string::npos);
    s = f.after({"Tab"}, "probe 3 of 3: " + f.names[2]);
    expect_probe_figures(pane_lines(s), f.names[2], newest(f.json, f.names[2]), true);
    EXPECT_EQ(status_of(s).find("rows"), std::string::npos) << "nothing to scroll: " << status_of(s);
    expect_fits(f);

    f.after({"BTab"}, "probe 2 of 3: " + f.names[1]);
    f.after({"p"}, "probe 1 of 3: " + f.names[0]);
    f.after({"n"}, "probe 2 of 3: " + f.names[1]);
    f.after({"n"}, "probe 3 of 3: " + f.names[2]);

    s = f.after({"f"}, "fleet of 3");
    expect_fleet_figures(f, pane_lines(s), true);
    expect_fits(f);
    s = f.after({"s"}, "by traffic");
    s = f.after({"s"}, "by drops");
    s = f.after({"s"}, "by last heard");
    EXPECT_EQ(fleet_order(f, s), (std::vector<std::string>{f.names[2], f.names[1], f.names[0]})) << s;
    s = f.after({"s"}, "by address");
    EXPECT_EQ(fleet_order(f, s), f.names);
    s = f.after({"?"}, "Enter open");
    EXPECT_NE(status_of(s).find("q quit"), std::string::npos) << status_of(s);
    s = f.after({"Home"}, "> " + f.names[0] + " ");
    EXPECT_EQ(s.find("Enter open"), std::string::npos) << "any key takes the keys away";
    s = f.after({"Down"}, "> " + f.names[1] + " ");
    s = f.after({"End"}, "> " + f.names[2] + " ");
    f.after({"Enter"}, "probe 3 of 3: " + f.names[2]);

    quit_with(f, "C-c");
}

TEST(ProbeviewFleet, ResizingRedrawsAtOnce)
{
    fleet_run f;
    START_FLEET(f, 200, 50);
    ASSERT_NE(title_of(f.pane()).find("probes 3"), std::string::npos) << f.pane();

    // Smaller: the probes no longer fit, and the start view becomes the list.
    ASSERT_TRUE(f.t.resize(80, 24));
    f.cols = 80;
    ASSERT_TRUE(f.t.wait_for("fleet of 3", 3000)) << f.pane();
    expect_fleet_figures(f, pane_lines(f.pane()), false);
    expect_fits(f);
    ASSERT_TRUE(f.t.resize(200, 50));
    f.cols = 200;
    ASSERT_TRUE(f.t.wait_for("probes 3", 3000)) << f.pane();
    expect_fits(f);

    // A probe chosen on the large screen keeps its place; its header folds when narrow.
    std::string s = f.after({"Tab"}, "probe 2 of 3: " + f.names[1]);
    EXPECT_NE(pane_lines(s).at(1).find("  seq "), std::string::npos) << "one header line at 200 columns";
    ASSERT_TRUE(f.t.resize(80, 24));
    f.cols = 80;
    ASSERT_TRUE(f.t.wait_for("\n  seq ", 3000)) << f.pane();
    s = f.pane();
    EXPECT_NE(title_of(s).find("probe 2 of 3: " + f.names[1]), std::string::npos) << s;
    expect_probe_figures(pane_lines(s), f.names[1], newest(f.json, f.names[1]), true);
    expect_fits(f);

    quit_with(f, "q");
}

// Probes from the longest loopback addresses with the longest hosts: whatever
// the width from 80 columns up, every address on the fleet list stays whole.
TEST(ProbeviewFleet, LongAddressesStayWholeAtEveryWidth)
{
    REQUIRE_TMUX();
    const std::string v6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    struct sender {
        const char *from;
        wrec proto;
        wrec host;
        std::string host_text;
    } senders[] = {
        {"127.255.255.254", {17, 9000, {137, 0, 0, 0}}, {130, 9000, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}}, v6},
        {"127.0.0.1", {1, 9000, {0x0800, 0, 0, 0}}, {129, 9000, {0xffffffff, 0, 0, 0}}, "255.255.255.255"},
        {"127.200.200.200", {16, 9000, {443, 0, 0, 0}}, {130, 9000, {0x20010db8, 0, 0, 1}}, "2001:db8::1"},
    };
    std::uint16_t port = 0;
    tmux_server t;
    ASSERT_TRUE(start_viewer_screen(t, 80, 24, [](std::uint16_t p) {
        return "LANG=C.UTF-8 LC_ALL=C.UTF-8 " + std::string(PROBEVIEW_BIN) + " -port " + std::to_string(p) +
               "; echo VIEWER-EXITED $?; sleep 60";
    }, &port)) << t.pane();
    std::vector<std::unique_ptr<wsender>> socks;
    std::vector<std::string> who;
    for (const sender &s : senders) {
        socks.push_back(std::make_unique<wsender>(s.from));
        ASSERT_GE(socks.back()->fd, 0);
        who.push_back(std::string(s.from) + ":" + std::to_string(socks.back()->port()));
        for (std::uint32_t seq = 1; seq <= 2; seq++) {
            whdr h;
            h.seq = seq;
            h.ts_sec = 1700000000 + seq;
            h.recv = 4000000000u / 2 * seq;
            h.drop = 123456 * seq;
            ASSERT_TRUE(socks.back()->send(wreport(h, {s.proto, s.host}), port));
        }
    }
    ASSERT_TRUE(t.wait_for("reports 6 ", 5000)) << t.pane();
    // Whether the three start as a list depends on their height; f makes it
    // so, and Home keeps it so at any width.
    if (title_of(t.pane()).find("fleet of 3") == std::string::npos) {
        ASSERT_TRUE(t.keys({"f"}));
    }
    ASSERT_TRUE(t.keys({"Home"}));
    ASSERT_TRUE(t.wait_for("fleet of 3", 5000)) << t.pane();

    for (const int cols : {80, 81, 90, 100, 120, 132, 160, 200}) {
        SCOPED_TRACE("width " + std::to_string(cols));
        ASSERT_TRUE(viewer_resized(t, cols, 24)) << t.pane();
        std::string screen;
        ASSERT_TRUE(t.wait_fits(cols, 5000, &screen)) << "no line may be wider than the terminal:\n" << screen;
        std::vector<std::string> lines = pane_lines(screen);
        // Cells the screen library blanked may come back as trailing blanks.
        for (std::string &x : lines)
            x.erase(x.find_last_not_of(' ') + 1);
        for (std::size_t i = 0; i < who.size(); i++) {
            const std::string *l = line_with(lines, " " + who[i] + " ");
            ASSERT_NE(l, nullptr) << who[i] << " not whole in\n" << screen;
            const std::string tail = " " + senders[i].host_text;
            EXPECT_EQ(l->substr(l->size() - std::min(l->size(), tail.size())), tail) << "host cut in " << *l;
        }
        if (cols >= 160) {
            // The wide look keeps every column.
            EXPECT_EQ(words(*line_with(lines, "  PROBE ")),
                      (std::vector<std::string>{"PROBE", "NET", "INT", "HEARD", "RX", "DROP", "LOST", "RST", "BAD",
                                                "PROTOCOL", "HOST"}));
        }
    }
    ASSERT_TRUE(t.keys({"q"}));
    ASSERT_TRUE(t.wait_for("VIEWER-EXITED 0", 5000)) << t.pane();
}

} // namespace
