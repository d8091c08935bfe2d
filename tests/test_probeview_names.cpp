// Names of probes in the viewer: the -names file at start-up and on SIGHUP, in the JSON lines, in -from, on the screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pcapwrite.h"
#include "proc.h"
#include "tmux.h"
#include "test_probeview_wire.h"
#include "viewer.h"

namespace {

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// A sender of reports from a loopback address of its own, numbering them itself.
struct probe_sock {
    std::unique_ptr<wsender> s;
    std::string who;  // "a.b.c.d:port"
    std::uint32_t seq = 0;
    std::vector<wrec> recs;

    probe_sock(const char *from, std::vector<wrec> r) : s(std::make_unique<wsender>(from)), recs(std::move(r))
    {
        who = std::string(from) + ":" + std::to_string(s->port());
    }
    bool send(std::uint16_t to)
    {
        whdr h;
        h.seq = ++seq;
        h.ts_sec = 1700000000 + seq;
        h.recv = 1000 * seq;
        return s->send(wreport(h, recs), to);
    }
};

const std::vector<wrec> SMALL = {{1, 900, {0x0800, 0, 0, 0}}, {129, 900, {0xc0000201, 0, 0, 0}}};

// Waits until the JSON viewer has written n lines in all, up to a minute.
bool wait_lines(bg_process &v, std::size_t n)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pump_output(v, 50);
        if (static_cast<std::size_t>(std::count(v.result.out.begin(), v.result.out.end(), '\n')) >= n)
            return true;
    }
    return false;
}

// "probe name" of every JSON line from the line numbered from on, as jq reads them.
std::vector<std::string> probe_names(const std::string &json, std::size_t from)
{
    const std::vector<std::string> all = jq(json, {"-r", "\"\\(.probe) \\(.name)\""});
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

TEST(ProbeviewProbeNames, BadStartsEndWithEveryErrorListed)
{
    const std::string file = temp_file("names-bad.txt");
    const std::string good = temp_file("names-good.txt");
    write_text(good, "# the lab\n10.3.0.1:40000 uplink-3\n10.3.0.2 core\n");
    const std::string port = std::to_string(free_udp_port());
    struct {
        std::string text;                 // of file
        std::vector<std::string> args;
        std::vector<std::string> errors;  // standard error's lines, in order
    } cases[] = {
        {"10.3.0.1:40000 uplink-3\n10.3.0.300 edge\n# fine\n10.3.0.4:0 spare\n10.3.0.5 uplink-3\n",
         {"-names", file},
         {"probeview: " + file + ":2: '10.3.0.300' is not an IPv4 address (a.b.c.d)",
          "probeview: " + file + ":4: '0' in '10.3.0.4:0' is not a port from 1 to 65535",
          "probeview: " + file + ":5: name 'uplink-3' is used already on line 1"}},
        {"", {"-names", file + ".missing"},
         {"probeview: " + file + ".missing: cannot be read: No such file or directory"}},
        {"", {"-names", good, "-from", "uplink-9", "-from", "edge"},
         {"probeview: " + good + ": no probe named 'uplink-9', which -from asks for",
          "probeview: " + good + ": no probe named 'edge', which -from asks for"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        write_text(file, c.text);
        std::vector<std::string> argv = {PROBEVIEW_BIN, "-json", "-port", port};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const proc_result r = run_program(argv, 10000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(pane_lines(r.err), c.errors);
        EXPECT_EQ(r.out, "");
    }

    // Mistakes on the command line itself: the usage follows the message.
    struct {
        std::vector<std::string> args;
        std::string error;
    } usage[] = {
        {{"-from", "uplink-3"}, "probeview: -from uplink-3: a probe's name needs -names file"},
        {{"-names", good, "-from", "up!link"},
         "probeview: -from needs a network a.b.c.d/len, an address or a probe's name: name 'up!link': letters, "
         "digits, '-', '_' and '.' only"},
        {{"-names"}, "probeview: -names needs a file"},
    };
    for (const auto &u : usage) {
        std::vector<std::string> argv = {PROBEVIEW_BIN, "-json", "-port", port};
        argv.insert(argv.end(), u.args.begin(), u.args.end());
        const proc_result r = run_program(argv, 10000);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> l = pane_lines(r.err);
        ASSERT_GE(l.size(), 2u) << r.err;
        EXPECT_EQ(l[0], u.error);
        EXPECT_EQ(l[1], "usage: probeview [options]");
    }
}

TEST(ProbeviewProbeNames, JsonCarriesNamesAndSighupReadsThemAgain)
{
    REQUIRE_JQ();
    probe_sock named("127.0.0.1", SMALL);
    probe_sock whole("127.0.0.2", SMALL);
    probe_sock other("127.0.0.3", SMALL);
    const std::string file = temp_file("names.txt");
    write_text(file, "# ADDRESS[:PORT] NAME\n" + named.who + " uplink-3\n127.0.0.2 core  # every port\n");
    std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-names", file}));
    for (probe_sock *p : {&named, &whole, &other})
        ASSERT_TRUE(p->send(port));
    ASSERT_TRUE(wait_lines(v, 3)) << v.result.out << v.result.err;
    EXPECT_EQ(probe_names(v.result.out, 0), (std::vector<std::string>{named.who + " uplink-3", whole.who + " core",
                                                                       other.who + " null"}));

    // A changed file, read again on SIGHUP: the next reports carry the new names.
    write_text(file, named.who + " uplink-4\n127.0.0.3 edge\n");
    ASSERT_EQ(kill(v.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for_output(v, "probeview: " + file + ": 2 names read again", 5000, true)) << v.result.err;
    for (probe_sock *p : {&named, &whole, &other})
        ASSERT_TRUE(p->send(port));
    ASSERT_TRUE(wait_lines(v, 6)) << v.result.out << v.result.err;
    EXPECT_EQ(probe_names(v.result.out, 3), (std::vector<std::string>{named.who + " uplink-4", whole.who + " null",
                                                                       other.who + " edge"}));

    // A bad file: every error said, the names in force kept, the viewer still running.
    write_text(file, named.who + " uplink-5\n127.0.0.3\n127.0.0.4 x.y z\n");
    ASSERT_EQ(kill(v.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for_output(v, "the old names are kept", 5000, true)) << v.result.err;
    const std::vector<std::string> err = pane_lines(v.result.err);
    const std::vector<std::string> want = {
        "probeview: " + file + ":2: '127.0.0.3' has no name: give ADDRESS[:PORT] NAME",
        "probeview: " + file + ":3: 'z' after the name: one probe a line, ADDRESS[:PORT] NAME, names without blanks",
        "probeview: " + file + ": the old names are kept"};
    ASSERT_GE(err.size(), want.size()) << v.result.err;
    EXPECT_EQ(std::vector<std::string>(err.end() - static_cast<std::ptrdiff_t>(want.size()), err.end()), want);
    for (probe_sock *p : {&named, &whole, &other})
        ASSERT_TRUE(p->send(port));
    ASSERT_TRUE(wait_lines(v, 9)) << v.result.out << v.result.err;
    EXPECT_EQ(probe_names(v.result.out, 6), (std::vector<std::string>{named.who + " uplink-4", whole.who + " null",
                                                                       other.who + " edge"}));
    EXPECT_FALSE(v.ended);
    stop_program(v);
    EXPECT_EQ(v.result.status, 0) << v.result.err;
}

TEST(ProbeviewProbeNames, FromTakesNamesBesideNetworks)
{
    REQUIRE_JQ();
    probe_sock named("127.0.0.1", SMALL);
    probe_sock same_host("127.0.0.1", SMALL);  // another port of the named probe's address
    probe_sock whole_a("127.0.0.2", SMALL);
    probe_sock whole_b("127.0.0.2", SMALL);
    probe_sock by_net("127.0.9.9", SMALL);
    probe_sock other("127.0.0.3", SMALL);
    const std::string file = temp_file("names-from.txt");
    // whole_b has a name of its own, which keeps it out of "core".
    write_text(file, named.who + " uplink-3\n127.0.0.2 core\n" + whole_b.who + " core-b\n127.0.0.3 edge\n");
    std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-names", file, "-from", "uplink-3", "-from", "core", "-from", "127.0.9.0/24"}));
    // The last one through is one that must come through, so the others had their chance.
    for (probe_sock *p : {&other, &same_host, &named, &whole_a, &whole_b, &by_net})
        ASSERT_TRUE(p->send(port));
    ASSERT_TRUE(wait_lines(v, 3)) << v.result.out << v.result.err;
    pump_output(v, 300);
    std::vector<std::string> got = probe_names(v.result.out, 0);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {named.who + " uplink-3", whole_a.who + " core", by_net.who + " null"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "only the named probes and the -from network";
    stop_program(v);
    EXPECT_NE(v.result.err.find("came from outside the -from networks"), std::string::npos) << v.result.err;
}

// The full-screen view with names: the fleet list, the probe's header and
// title, and SIGHUP with a bad file and then a good one, said on the status line.
TEST(ProbeviewProbeNames, ScreenShowsNamesAndReloads)
{
    REQUIRE_TMUX();
    const std::string v6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    probe_sock a("127.0.0.1", {{17, 9000, {137, 0, 0, 0}}, {130, 9000, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}}});
    probe_sock b("127.255.255.254", {{1, 9000, {0x0800, 0, 0, 0}}, {129, 9000, {0xffffffff, 0, 0, 0}}});
    probe_sock c("127.200.200.200", SMALL);
    const std::string long_name = "the-far-end-of-the-second-campus-uplink";  // 39 characters
    const std::string file = temp_file("names-screen.txt");
    write_text(file, a.who + " uplink-3\n127.255.255.254 " + long_name + "\n");
    const std::string pidfile = temp_file("viewer.pid");
    std::uint16_t port = 0;
    tmux_server t;
    ASSERT_TRUE(start_viewer_screen(t, 200, 50, [&](std::uint16_t p) {
        return "LANG=C.UTF-8 LC_ALL=C.UTF-8 sh -c 'echo $$ > " + pidfile + "; exec " + std::string(PROBEVIEW_BIN) +
               " -names " + file + " -port " + std::to_string(p) + "'; echo VIEWER-EXITED $?; sleep 60";
    }, &port)) << t.pane();
    for (int i = 0; i < 2; i++)
        for (probe_sock *p : {&a, &b, &c})
            ASSERT_TRUE(p->send(port));
    ASSERT_TRUE(t.wait_for("reports 6 ", 5000)) << t.pane();

    // Every probe shown: each header names the probe and gives its address.
    std::string s = t.pane();
    EXPECT_NE(s.find("\nprobe uplink-3 " + a.who + "  net "), std::string::npos) << s;
    EXPECT_NE(s.find("\nprobe " + long_name + " " + b.who + "  net "), std::string::npos) << s;
    EXPECT_NE(s.find("\nprobe " + c.who + "  net "), std::string::npos) << s;
    // One at a time, by address: the title names a named probe, the header gives both.
    ASSERT_TRUE(t.keys({"Tab"}));
    ASSERT_TRUE(t.wait_for("probe 2 of 3: " + c.who + " ", 5000)) << t.pane();
    ASSERT_TRUE(t.keys({"Tab"}));
    ASSERT_TRUE(t.wait_for("probe 3 of 3: " + long_name + " ", 5000)) << t.pane();
    EXPECT_NE(t.pane().find("\nprobe " + long_name + " " + b.who + "  net "), std::string::npos) << t.pane();
    ASSERT_TRUE(t.keys({"Tab"}));
    ASSERT_TRUE(t.wait_for("probe 1 of 3: uplink-3 ", 5000)) << t.pane();

    // The fleet list: names with their addresses when there is room, and
    // never an address cut, down to 80 columns.
    ASSERT_TRUE(t.keys({"f"}));
    ASSERT_TRUE(t.wait_for("fleet of 3", 5000)) << t.pane();
    // Worked out by hand: the long name and its address take 61 columns, and
    // the full IPv6 host 40; from 143 columns up the addresses stay beside the
    // names, below that they give way. At 80 even the counters are gone and
    // the long name keeps 31 of its characters and the ellipsis, the room of
    // the widest address (21) and what the host leaves over.
    for (const int cols : {200, 160, 132, 100, 80}) {
        SCOPED_TRACE("width " + std::to_string(cols));
        ASSERT_TRUE(viewer_resized(t, cols, 24)) << t.pane();
        ASSERT_TRUE(t.wait_fits(cols, 5000, &s)) << s;
        std::vector<std::string> l = pane_lines(s);
        // Cells the screen library blanked may come back as trailing blanks.
        for (std::string &x : l)
            x.erase(x.find_last_not_of(' ') + 1);
        const auto line_of = [&l](const std::string &text) -> std::string {
            for (const std::string &x : l)
                if (x.find(text) != std::string::npos)
                    return x;
            return "";
        };
        const std::string la = line_of(" uplink-3 ");
        const std::string lb = line_of(" " + long_name.substr(0, 20));
        const std::string lc = line_of(" " + c.who + " ");
        ASSERT_FALSE(la.empty() || lb.empty() || lc.empty()) << s;
        EXPECT_EQ(la.substr(la.size() - v6.size() - 1), " " + v6) << la;
        EXPECT_EQ(lb.substr(lb.size() - 16), " 255.255.255.255") << lb;
        const std::string shown = cols > 80 ? long_name : long_name.substr(0, 31) + "\u2026";
        EXPECT_NE(lb.find(" " + shown + " "), std::string::npos) << lb;
        // A name goes with its whole address or alone; a piece of an address never shows.
        for (const auto &[line, who] : {std::pair{la, a.who}, std::pair{lb, b.who}}) {
            const bool with_addr = line.find(" " + who + " ") != std::string::npos;
            EXPECT_EQ(with_addr, cols >= 143) << line;
            EXPECT_TRUE(with_addr || line.find(who.substr(0, 9)) == std::string::npos) << line;
        }
        // Only the protocol, just before the host, may be shortened besides.
        for (const auto &[line, host] : {std::pair{la, v6}, std::pair{lc, std::string("192.0.2.1")}}) {
            const std::size_t e = line.find("\u2026");
            EXPECT_TRUE(e == std::string::npos || line.compare(e, std::string::npos, "\u2026 " + host) == 0) << line;
        }
    }

    // SIGHUP with a bad file: the names stay, the status line says why.
    ASSERT_TRUE(viewer_resized(t, 200, 24)) << t.pane();
    std::ifstream pf(pidfile);
    pid_t pid = 0;
    pf >> pid;
    ASSERT_GT(pid, 0);
    write_text(file, a.who + " uplink-5\n127.255.255.254 core!\n127.0.0.77:99999 x\n");
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(t.wait_for("old names kept, 2 errors: " + file + ":2: name 'core!'", 5000)) << t.pane();
    EXPECT_NE(t.pane().find(" uplink-3 "), std::string::npos) << t.pane();

    // And with a good one: the new names at once.
    write_text(file, a.who + " uplink-5\n127.200.200.200 edge\n");
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(t.wait_for(file + ": 2 names read again", 5000)) << t.pane();
    ASSERT_TRUE(t.wait_for(" edge " + c.who + " ", 5000)) << t.pane();
    s = t.pane();
    EXPECT_NE(s.find(" uplink-5 "), std::string::npos) << s;
    EXPECT_EQ(s.find(long_name), std::string::npos) << s;
    EXPECT_EQ(s.find(" uplink-3 "), std::string::npos) << s;

    ASSERT_TRUE(t.keys({"q"}));
    ASSERT_TRUE(t.wait_for("VIEWER-EXITED 0", 5000)) << t.pane();
}

} // namespace
