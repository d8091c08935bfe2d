// Reports over IPv6: the real probe, viewer and collector in a namespace whose only way between them is IPv6.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "engine.h"
#include "frames.h"
#include "netns.h"
#include "pcap_totals.h"
#include "pcapwrite.h"
#include "proc.h"
#include "tmux.h"
#include "viewer.h"

namespace {

constexpr const char *PROBE6 = "2001:db8::1";  // the probe's address, and the viewer's: one host
constexpr int N = 40;                          // frames injected
constexpr int PAYLOAD = 100;
constexpr long long WIRE = 14 + 40 + 8 + PAYLOAD;

// v6b is where the probes capture; frames the test sends out of v6a to a
// neighbour that is not there arrive at v6b. Loopback has IPv4 taken off,
// and no interface has an IPv4 address, so reports can only go over IPv6.
class Ipv6Live : public ::testing::Test {
protected:
    netns ns;

    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_JQ();
        std::string why;
        ASSERT_TRUE(netns_create(ns, "v6", &why)) << why;
        ASSERT_TRUE(netns_add_veth(ns, "v6a", "v6b", "", &why)) << why;
        // fd00::5 is a sender outside 2001:db8::/32.
        ASSERT_TRUE(netns_ipv6_only(ns, {std::string(PROBE6) + "/64 dev v6a", "fd00::5/128 dev lo"}, &why)) << why;
        ASSERT_TRUE(netns_cmd(ns, {"ip", "-6", "neigh", "add", "2001:db8::99", "lladdr", "02:00:00:00:00:99", "dev",
                                   "v6a", "nud", "permanent"},
                              &why))
            << why;
        const proc_result r = netns_run(ns, {"ip", "-4", "route", "show", "table", "all"});
        ASSERT_EQ(r.out.find("dev v6"), std::string::npos) << "an IPv4 route left: " << r.out;
    }

    void start_probe(bg_process &p, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {PROBE_BIN, "-interface", "v6b", "-interval", "200"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(start_program(p, netns_argv(ns, argv)));
        ASSERT_TRUE(wait_for_output(p, "probe started", 10000)) << p.result.out << p.result.err;
    }

    // N UDP datagrams from [2001:db8::1]:8888 to [2001:db8::99]:9999, out of v6a.
    void send_frames()
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        const sockaddr_in6 from = addr6(PROBE6, 8888);
        const sockaddr_in6 to = addr6("2001:db8::99", 9999);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from), 0) << std::strerror(errno);
        const std::vector<char> payload(PAYLOAD, 'x');
        for (int i = 0; i < N; i++)
            ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                      PAYLOAD)
                << std::strerror(errno);
        close(fd);
    }

    // A well-formed report with no records, from source to [dest]:port: the
    // only thing that can keep it out of a receiver is -from.
    void send_report_from(const char *source, const char *dest, std::uint16_t port)
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        const sockaddr_in6 from = addr6(source, 0);
        const sockaddr_in6 to = addr6(dest, port);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from), 0) << std::strerror(errno);
        std::uint8_t rep[32] = {0x38, 0x45, 0x01, 0x06};
        rep[19] = 1;  // seq_no
        EXPECT_EQ(sendto(fd, rep, sizeof rep, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof rep));
        close(fd);
    }

    static sockaddr_in6 addr6(const char *a, std::uint16_t port)
    {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, a, &s.sin6_addr), 1) << a;
        return s;
    }
};

// The viewer's totals once the frames' bytes have shown up under udp6 9999.
std::map<std::string, long long> wait_totals(bg_process &v, std::vector<bg_process *> others)
{
    std::map<std::string, long long> t;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pump_output(v, 100);
        for (bg_process *o : others)
            pump_output(*o, 0);
        t = json_totals(v.result.out);
        if (t["udp6 9999"] >= N * WIRE)
            break;
    }
    return t;
}

void expect_frames(const std::map<std::string, long long> &t, const std::string &who)
{
    SCOPED_TRACE(who);
    const auto at = [&](const char *k) { return t.count(k) != 0 ? t.at(k) : 0; };
    EXPECT_EQ(at("udp6 9999"), N * WIRE);
    EXPECT_EQ(at("udp6 8888"), N * WIRE);
    EXPECT_EQ(at("host6 2001:db8::99"), N * WIRE);
    EXPECT_GE(at("host6 2001:db8::1"), N * WIRE);
}

// A probe on v6b says once that it has no IPv4 network to report, and nothing else.
void expect_only_the_network_warning(const bg_process &p)
{
    EXPECT_EQ(p.result.err.rfind("warning: no IPv4 network on v6b", 0), 0u) << p.result.err;
    EXPECT_EQ(std::count(p.result.err.begin(), p.result.err.end(), '\n'), 1) << p.result.err;
}

// Every sender the viewer named in its JSON lines.
std::vector<std::string> senders(const std::string &json)
{
    std::vector<std::string> s = jq(json, {"-s", "-r", "map(.probe) | unique | .[]"});
    return s;
}

TEST_F(Ipv6Live, ProbeReportsToAViewerAndACollectorOverUnicast)
{
    std::uint16_t pv = free_udp_port();
    const std::uint16_t pc = static_cast<std::uint16_t>(pv == 65535 ? 65534 : pv + 1);
    const std::uint16_t http = free_tcp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, pv, {"-from", "2001:db8::/32"}, &ns)) << v.result.err;
    // Inside the namespace the collector goes through ip netns exec, not start_collector.
    const std::vector<std::string> cargv = netns_argv(ns, {PROBECOLLECT_BIN, "-port", std::to_string(pc), "-http",
                                                           "[::1]:" + std::to_string(http), "-from",
                                                           "2001:db8::/32"});
    bg_process col;
    ASSERT_TRUE(start_program(col, cargv));
    ASSERT_TRUE(wait_for_output(col, "probecollect: receiving on port", 10000, true)) << col.result.err;
    // The page, the API and /metrics are served on IPv6 loopback alone.
    const std::string page = "http://[::1]:" + std::to_string(http);
    EXPECT_TRUE(wait_for_output(col, "probecollect: web page at " + page + "/, metrics at " + page + "/metrics\n",
                                5000, true))
        << col.result.err;

    bg_process p1, p2;
    start_probe(p1, {"-port", std::to_string(pv), "-source-port", "40001", PROBE6});
    start_probe(p2, {"-6", "-port", std::to_string(pc), "-source-port", "40000", PROBE6});
    EXPECT_NE(p1.result.out.find("probe started. sending to [2001:db8::1]:" + std::to_string(pv) + " ....\n"),
              std::string::npos)
        << p1.result.out;
    send_report_from("fd00::5", PROBE6, pv);
    send_report_from("fd00::5", PROBE6, pc);
    send_frames();
    const std::map<std::string, long long> t = wait_totals(v, {&p1, &p2, &col});
    expect_frames(t, "viewer");
    EXPECT_EQ(senders(v.result.out), std::vector<std::string>{"[2001:db8::1]:40001"});

    // The collector names the probe the same way in /metrics and in its API,
    // and takes the name back, brackets written plainly or percent-encoded.
    std::string metrics;
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        EXPECT_GE(wait_metric(http, "probecollect_probe_last_seq{probe=\"[2001:db8::1]:40000\"}", 1, 10000, "::1"), 1);
        EXPECT_GE(wait_metric(http, "probecollect_foreign_datagrams_total", 1, 5000, "::1"), 1);
        const http_answer a = http_request_at("::1", http, "GET", "/api/probe?probe=[2001:db8::1]:40000", "", 5000);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_NE(a.body.find("\"probe\":\"[2001:db8::1]:40000\""), std::string::npos) << a.body;
        const http_answer e = http_request_at("::1", http, "GET", "/api/probe?probe=%5B2001%3Adb8%3A%3A1%5D%3A40000", "", 5000);
        EXPECT_EQ(e.status, 200) << e.body;
        const http_answer bare = http_request_at("::1", http, "GET", "/api/probe?probe=2001:db8::1:40000", "", 5000);
        EXPECT_EQ(bare.status, 400) << bare.body;
        EXPECT_NE(bare.body.find("[2001:db8::7]:40123"), std::string::npos) << bare.body;
        const http_answer list = http_request_at("::1", http, "GET", "/api/probes", "", 5000);
        EXPECT_NE(list.body.find("\"probe\":\"[2001:db8::1]:40000\""), std::string::npos) << list.body;
        EXPECT_EQ(list.body.find("fd00::5"), std::string::npos) << "-from keeps the other sender out: " << list.body;
        EXPECT_EQ(http_request_at("127.0.0.1", http, "GET", "/healthz", "", 2000).status, 0);
    }
    stop_program(p1);
    stop_program(p2);
    stop_program(v);
    stop_program(col);
    EXPECT_NE(v.result.err.find("probeview: 1 datagrams came from outside the -from networks"), std::string::npos)
        << v.result.err;
    expect_only_the_network_warning(p1);
    expect_only_the_network_warning(p2);
}

TEST_F(Ipv6Live, GroupReachesTwoReceiversWithTheHopLimitAsked)
{
    std::uint16_t port = free_udp_port();
    bg_process v1, v2;
    ASSERT_TRUE(start_viewer(v1, port, {"-group6", "ff05::7288%v6a"}, &ns)) << v1.result.err;
    ASSERT_TRUE(start_viewer(v2, port, {"-group6", "ff05::7288%v6a"}, &ns)) << v2.result.err;
    EXPECT_NE(v1.result.err.find("receiving on group ff05::7288%v6a port " + std::to_string(port)), std::string::npos)
        << v1.result.err;
    // A third member reads the hop limit the datagrams were sent with.
    int fd = -1;
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        fd = socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        const int one = 1;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
        ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one), 0);
        const sockaddr_in6 a = addr6("ff05::7288", port);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
        ipv6_mreq mr{};
        mr.ipv6mr_multiaddr = a.sin6_addr;
        mr.ipv6mr_interface = if_nametoindex("v6a");
        ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr), 0) << std::strerror(errno);
    }
    bg_process p;
    start_probe(p, {"-group6", "ff05::7288%v6a", "-ttl", "3", "-port", std::to_string(port)});
    EXPECT_NE(p.result.out.find("probe started. sending to [ff05::7288]:" + std::to_string(port) + " ....\n"),
              std::string::npos)
        << p.result.out;
    send_frames();
    expect_frames(wait_totals(v1, {&p, &v2}), "first receiver");
    expect_frames(wait_totals(v2, {&p, &v1}), "second receiver");

    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 2000), 1);
    std::uint8_t buf[512];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ASSERT_GE(recvmsg(fd, &mh, 0), 32);
    int hops = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
            std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
    EXPECT_EQ(hops, 3);
    close(fd);
    stop_program(p);
    stop_program(v1);
    stop_program(v2);
    EXPECT_EQ(senders(v1.result.out), senders(v2.result.out));
    expect_only_the_network_warning(p);
}

// The longest IPv6 probe address beside the longest IPv6 host does not fit
// one line of 80 columns: on the viewer's screen the host goes to a line of
// its own, both whole; on a wide terminal they share a line again.
TEST_F(Ipv6Live, TheFleetListOf80ColumnsKeepsALongProbeAndItsHostWhole)
{
    REQUIRE_TMUX();
    const std::string probe = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff";
    const std::string host = "2001:db8:aaaa:1111:2222:3333:4444:5555";
    std::string why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "-6", "addr", "add", probe + "/128", "dev", "lo", "nodad"}, &why)) << why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "-6", "addr", "add", host + "/128", "dev", "v6a", "nodad"}, &why)) << why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "-6", "neigh", "add", "2001:db8::98", "lladdr", "02:00:00:00:00:98", "dev", "v6a",
                               "nud", "permanent"},
                          &why))
        << why;
    const std::uint16_t port = free_udp_port();
    tmux_server t;
    ASSERT_TRUE(t.start(80, 24, "ip netns exec " + ns.name + " " + PROBEVIEW_BIN + " -port " + std::to_string(port)));
    bg_process p;
    // The report goes to an address of this host, and so comes from it.
    start_probe(p, {"-port", std::to_string(port), "-source-port", "65535", probe});
    const std::string sender = "[" + probe + "]:65535";

    // Frames from the long host to two neighbours, so that it is the biggest
    // host of every report while the test looks.
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        netns_enter in(ns);
        if (!in.ok)
            return;
        const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        const sockaddr_in6 from = addr6(host.c_str(), 8888);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0)
            return;
        const sockaddr_in6 to[] = {addr6("2001:db8::99", 9999), addr6("2001:db8::98", 9999)};
        const std::vector<char> payload(PAYLOAD, 'x');
        while (!stop) {
            for (const sockaddr_in6 &a : to)
                sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
            usleep(10000);
        }
        close(fd);
    });
    struct stopper {
        std::atomic<bool> &stop;
        std::thread &traffic;
        ~stopper()
        {
            stop = true;
            traffic.join();
        }
    } stops{stop, traffic};

    ASSERT_TRUE(t.wait_for(sender, 10000)) << t.pane();
    ASSERT_TRUE(t.keys({"f"}));
    ASSERT_TRUE(t.wait_for("    host " + host, 10000)) << t.pane();
    std::string screen;
    ASSERT_TRUE(t.wait_fits(80, 5000, &screen)) << screen;
    const std::vector<std::string> lines = pane_lines(screen);
    const auto row = std::find_if(lines.begin(), lines.end(),
                                  [&](const std::string &l) { return l.rfind("> " + sender + " ", 0) == 0; });
    ASSERT_NE(row, lines.end()) << screen;
    ASSERT_NE(row + 1, lines.end()) << screen;
    // The cursor's reverse video runs on to the end of its lines.
    EXPECT_EQ(row[1].substr(0, row[1].find_last_not_of(' ') + 1), "    host " + host) << screen;
    EXPECT_EQ(lines.at(1).find("HOST"), std::string::npos) << "the heading has no host column:\n" << screen;

    ASSERT_TRUE(viewer_resized(t, 120, 24)) << t.pane();
    ASSERT_TRUE(t.wait_gone("    host ", 5000)) << t.pane();
    screen = t.pane();
    const std::vector<std::string> wide = pane_lines(screen);
    const auto one = std::find_if(wide.begin(), wide.end(),
                                  [&](const std::string &l) { return l.rfind("> " + sender + " ", 0) == 0; });
    ASSERT_NE(one, wide.end()) << screen;
    const std::string line = one->substr(0, one->find_last_not_of(' ') + 1);
    EXPECT_EQ(line.substr(line.size() - host.size() - 1), " " + host) << screen;
    EXPECT_NE(wide.at(1).find(" HOST"), std::string::npos) << screen;
}

// The same capture replayed over IPv6 in the namespace and over IPv4 on the
// host's loopback: the viewers see the same reports, and the totals the
// capture is known to hold.
TEST_F(Ipv6Live, ReplayOverIpv6GivesTheFiguresOfIpv4)
{
    REQUIRE_SHARED_PCAPS();
    const std::string file = shared_pcap("ssh.pcap");
    // What of each report is the capture's: its number, network and records.
    const std::vector<std::string> shape = {"-c", "[.seq, [.records[] | [.type, .key, .bytes]]]"};
    std::map<std::string, std::string> json;
    for (const bool v6 : {true, false}) {
        std::uint16_t port = free_udp_port();
        bg_process v;
        ASSERT_TRUE(start_viewer(v, port, {}, v6 ? &ns : nullptr)) << v.result.err;
        std::vector<std::string> argv = {PROBE_BIN, "-read", file, "-port", std::to_string(port),
                                         v6 ? PROBE6 : "127.0.0.1"};
        const proc_result r = run_program(v6 ? netns_argv(ns, argv) : argv, 60000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        pump_until_drained(v, port, 300);
        stop_program(v);
        json[v6 ? "ipv6" : "ipv4"] = v.result.out;
        const std::vector<std::string> who = senders(v.result.out);
        ASSERT_EQ(who.size(), 1u);
        EXPECT_EQ(who[0].rfind(v6 ? "[2001:db8::1]:" : "127.0.0.1:", 0), 0u) << who[0];
    }
    EXPECT_EQ(json_totals(json["ipv6"]), pcap_totals_of("ssh.pcap"));
    // The header's network stays the capture interface's IPv4 one, of which
    // the namespace has none.
    EXPECT_EQ(jq(json["ipv6"], {"-s", "-r", "map(.localnet) | unique | .[]"}), std::vector<std::string>{"0.0.0.0"});
    EXPECT_EQ(jq(json["ipv6"], shape), jq(json["ipv4"], shape));
    EXPECT_GT(jq(json["ipv6"], shape).size(), 1u);
}

// A hosts file of the namespace's own, which ip netns exec mounts over /etc/hosts.
struct ns_hosts {
    std::filesystem::path dir;
    bool made_parent = false;

    ns_hosts(const netns &ns, const std::string &text)
    {
        const std::filesystem::path parent = "/etc/netns";
        made_parent = !std::filesystem::exists(parent);
        dir = parent / ns.name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "hosts") << text;
    }
    ~ns_hosts()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (made_parent)
            std::filesystem::remove("/etc/netns", ec);
    }
};

TEST_F(Ipv6Live, NamesPreferIpv4UnlessTheFamilyIsForced)
{
    // IPv4 on loopback again, so that a name with both families has both to choose from.
    std::string why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "addr", "add", "127.0.0.1/8", "dev", "lo"}, &why)) << why;
    const ns_hosts hosts(ns, "127.0.0.1 both.test\n2001:db8::1 both.test\n2001:db8::1 only6.test\n"
                             "127.0.0.1 only4.test\n");
    const std::string file = temp_file("one-frame.pcap");
    ASSERT_TRUE(write_pcap(file, DLT_EN10MB,
                           {{ether(0x86dd, ipv6(17, "2001:db8::5", "2001:db8::6", udp(1000, 2000, 20))), 0, 0, 0}}));
    std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {}, &ns)) << v.result.err;

    struct name_case {
        std::vector<std::string> args;
        const char *to;      // the start line's destination, "" for a start-up error
        const char *sender;  // how the viewer names the probe, or the error
    };
    const std::string P = std::to_string(port);
    const name_case cases[] = {
        {{"both.test"}, "127.0.0.1", "127.0.0.1"},
        {{"-6", "both.test"}, "[2001:db8::1]", "[2001:db8::1]"},
        {{"-6", "-4", "both.test"}, "127.0.0.1", "127.0.0.1"},
        {{"only6.test"}, "[2001:db8::1]", "[2001:db8::1]"},
        {{"-6", "only6.test"}, "[2001:db8::1]", "[2001:db8::1]"},
        {{"-4", "only6.test"}, "", "can't get viewer's address! only6.test has no IPv4 address"},
        {{"-6", "only4.test"}, "", "can't get viewer's address! only4.test has no IPv6 address"},
        {{"-6", "127.0.0.1"}, "", "can't get viewer's address! 127.0.0.1 has no IPv6 address"},
        {{"-4", "2001:db8::1"}, "", "can't get viewer's address! 2001:db8::1 has no IPv4 address"},
    };
    int sport = 41000;
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.args.back() + (c.args.size() > 1 ? " after " + c.args[0] : ""));
        std::vector<std::string> argv = {PROBE_BIN, "-read", file, "-port", P, "-source-port", std::to_string(++sport)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const proc_result r = netns_run(ns, argv);
        if (c.to[0] == '\0') {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("fatal_error: ") + c.sender + "\n");
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("probe started. sending to ") + c.to + ":" + P + " ....\n"), std::string::npos)
            << r.out;
        const std::string want = std::string(c.sender) + ":" + std::to_string(sport);
        bool seen = false;
        for (int tries = 0; tries < 30 && !seen; tries++) {
            pump_output(v, 100);
            seen = v.result.out.find("\"probe\":\"" + want + "\"") != std::string::npos;
        }
        EXPECT_TRUE(seen) << want << " in " << v.result.out;
    }
    stop_program(v);
}

} // namespace
