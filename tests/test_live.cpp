// Live capture by the real probe program inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <pwd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "live.h"
#include "netns.h"
#include "proc.h"
#include "reports.h"
#include "udp.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using totals = std::map<std::string, long long>;

// The probe captures on cap0 (192.0.2.1/24); the test injects frames on
// its peer inj0. Frames go to a MAC address that is not cap0's, so the
// namespace's own stack drops them and answers nothing: what the probe
// counts is exactly what the test sent.
class LiveTest : public ::testing::Test {
protected:
    netns ns;
    udp_receiver rx; // 127.0.0.1 inside the namespace
    pcap_t *inj = nullptr;

    void SetUp() override
    {
        REQUIRE_ROOT();
        std::string why;
        ASSERT_TRUE(netns_create(ns, "live", &why)) << why;
        ASSERT_TRUE(netns_add_veth(ns, "cap0", "inj0", "192.0.2.1/24", &why)) << why;
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        ASSERT_TRUE(udp_open(rx, "127.0.0.1", 0));
        char eb[PCAP_ERRBUF_SIZE];
        inj = pcap_open_live("inj0", 128, 0, 10, eb);
        ASSERT_NE(inj, nullptr) << eb;
    }
    void TearDown() override
    {
        if (inj != nullptr)
            pcap_close(inj);
    }

    // Starts the probe in the namespace and waits for its start line.
    void start(bg_process &p, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {PROBE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(start_program(p, netns_argv(ns, argv)));
        ASSERT_TRUE(wait_for_output(p, "probe started", 10000))
            << "out: " << p.result.out << "\nerr: " << p.result.err;
    }
    void inject(const frame &f)
    {
        ASSERT_EQ(pcap_inject(inj, f.data(), f.size()), static_cast<int>(f.size())) << pcap_geterr(inj);
    }
};

void expect_sequence(const std::vector<timed_report> &v)
{
    for (std::size_t i = 0; i < v.size(); i++)
        ASSERT_EQ(v[i].r.seq_no, i + 1) << "report " << i;
}

// Fields of /proc/<pid>/status: "Uid" -> "65534 65534 65534 65534".
std::map<std::string, std::string> proc_status(pid_t pid)
{
    std::map<std::string, std::string> m;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        std::size_t c = line.find(':');
        if (c == std::string::npos)
            continue;
        std::string v = line.substr(c + 1);
        std::istringstream words(v);
        std::string w, joined;
        while (words >> w)
            joined += (joined.empty() ? "" : " ") + w;
        m[line.substr(0, c)] = joined;
    }
    return m;
}

// Size of the capture ring the process has mapped from its packet socket.
long ring_size(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    long size = -1;
    while (std::getline(f, line)) {
        if (line.find("socket:[") == std::string::npos)
            continue;
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2)
            size = static_cast<long>(hi - lo);
    }
    return size;
}


TEST_F(LiveTest, StartsDropsPrivilegesCountsAndReportsEachInterval)
{
    bg_process p;
    start(p, {"-interface", "cap0", "-interval", "200", "-port", std::to_string(rx.port), "127.0.0.1"});
    EXPECT_EQ(p.result.out, "packet filter: using device cap0\n"
                            "local network is 192.0.2.0 netmask is 255.255.255.0\n"
                            "bpf buffer size is 16777216\n"
                            "probe started. sending to 127.0.0.1:" + std::to_string(rx.port) + " ....\n");
    // The printed size is the ring really mapped.
    EXPECT_EQ(ring_size(p.pid), 16777216);

    // No privilege is left: the unprivileged account, no groups, no
    // capability in any set, and no way to gain one through exec.
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);
    auto st = proc_status(p.pid);
    EXPECT_EQ(st["Name"], "probe");
    EXPECT_EQ(st["Uid"], uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(st["Gid"], gid + " " + gid + " " + gid + " " + gid);
    EXPECT_EQ(st["Groups"], "");
    EXPECT_EQ(st["CapInh"], "0000000000000000");
    EXPECT_EQ(st["CapPrm"], "0000000000000000");
    EXPECT_EQ(st["CapEff"], "0000000000000000");
    EXPECT_EQ(st["CapAmb"], "0000000000000000");
    EXPECT_EQ(st["NoNewPrivs"], "1");

    std::vector<timed_report> before = collect(rx, 500ms);
    ASSERT_FALSE(before.empty());

    // Three kinds of traffic, ten frames each, within one interval or two.
    const frame a = udp_frame("198.51.100.1", "198.51.100.2", 5000, 53, 30);
    const frame b = ether(0x86dd, ipv6(6, "2001:db8::1", "2001:db8::2", tcp(40000, 443, 100)));
    const frame c = ether(0x0800, ipv4(1, "198.51.100.3", "198.51.100.1", zeros(56)));
    for (int i = 0; i < 10; i++) {
        inject(a);
        inject(b);
        inject(c);
        std::this_thread::sleep_for(5ms);
    }
    std::vector<timed_report> after = collect(rx, 1200ms);
    stop_program(p);
    EXPECT_EQ(p.result.err, "");

    std::vector<timed_report> all = before;
    all.insert(all.end(), after.begin(), after.end());
    expect_sequence(all);

    totals got = totals_of(all);
    const long long na = static_cast<long long>(a.size()) * 10;
    const long long nb = static_cast<long long>(b.size()) * 10;
    const long long nc = static_cast<long long>(c.size()) * 10;
    const totals want = {
        {"eth 0x0800", na + nc},          {"eth 0x86dd", nb},
        {"host 198.51.100.1", na + nc},   {"host 198.51.100.2", na},
        {"host 198.51.100.3", nc},        {"udp 5000", na},
        {"udp 53", na},                   {"ip 1", nc},
        {"host6 2001:db8::1", nb},        {"host6 2001:db8::2", nb},
        {"tcp6 40000", nb},               {"tcp6 443", nb},
    };
    EXPECT_EQ(got, want);

    // The capture statistics rise with the traffic; nothing was dropped.
    const std::uint32_t first = before.back().r.recv_pkts;
    for (std::size_t i = 1; i < all.size(); i++)
        EXPECT_GE(all[i].r.recv_pkts, all[i - 1].r.recv_pkts);
    EXPECT_GE(all.back().r.recv_pkts, first + 30);
    for (const timed_report &t : all)
        EXPECT_EQ(t.r.drop_pkts, 0u);
    for (const timed_report &t : all)
        EXPECT_EQ(std::vector<std::uint8_t>(t.r.localnet, t.r.localnet + 4), (std::vector<std::uint8_t>{192, 0, 2, 0}));

    // One report per interval of 200 ms, within 100 ms, by arrival and by
    // the time stamps in the headers; stamps are the time of day.
    ASSERT_GE(all.size(), 6u);
    for (std::size_t i = 1; i < all.size(); i++) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(all[i].when - all[i - 1].when).count();
        EXPECT_GE(gap, 100) << "report " << i;
        EXPECT_LE(gap, 300) << "report " << i;
        long long ts_gap = (static_cast<long long>(all[i].r.ts_sec) - all[i - 1].r.ts_sec) * 1000000 +
                           (static_cast<long long>(all[i].r.ts_usec) - all[i - 1].r.ts_usec);
        EXPECT_GE(ts_gap, 100000) << "report " << i;
        EXPECT_LE(ts_gap, 300000) << "report " << i;
    }
    const long long now = static_cast<long long>(time(nullptr));
    EXPECT_LE(std::llabs(now - static_cast<long long>(all.back().r.ts_sec)), 5);
}

TEST_F(LiveTest, FloodKeepsReportsOnTimeAndLosesNoFrameUnaccounted)
{
    // Frames keep coming while reports fall due: a dispatch is cut short
    // for the report, and the frames after the cut are counted next.
    bg_process p;
    start(p, {"-interface", "cap0", "-interval", "100", "-port", std::to_string(rx.port), "127.0.0.1"});
    const frame f = udp_frame("198.51.100.1", "198.51.100.2", 4000, 4001, 18);
    std::vector<udp_datagram> ds;
    udp_datagram d;
    const int frames = 60000;
    for (int i = 0; i < frames; i++) {
        inject(f);
        if (i % 256 == 0)
            while (udp_recv(rx, d, 0))
                ds.push_back(d);
    }
    auto end = clock_type::now() + 600ms;
    while (clock_type::now() < end)
        if (udp_recv(rx, d, 5))
            ds.push_back(d);
    stop_program(p);
    EXPECT_EQ(p.result.err, "");
    std::vector<timed_report> reps = parse_all(ds);
    ASSERT_GE(reps.size(), 3u);
    expect_sequence(reps);

    long long counted = 0;
    for (const timed_report &t : reps) {
        totals one;
        add_report_totals(t.r, one);
        counted += one["udp 4000"];
    }
    const long long len = static_cast<long long>(f.size());
    EXPECT_EQ(counted % len, 0);
    EXPECT_EQ(counted / len + reps.back().r.drop_pkts, frames) << "dropped " << reps.back().r.drop_pkts;
    for (std::size_t i = 1; i < reps.size(); i++) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reps[i].when - reps[i - 1].when).count();
        EXPECT_LE(gap, 250) << "report " << i << " late during the flood";
    }
}

TEST_F(LiveTest, QuietLinkCountsEachFrameInItsOwnInterval)
{
    // A few frames a second: each must reach the counts while its interval
    // lasts, not when a ring block fills up.
    bg_process p;
    start(p, {"-interface", "cap0", "-interval", "500", "-port", std::to_string(rx.port), "127.0.0.1"});
    std::vector<clock_type::time_point> sent;
    std::vector<udp_datagram> ds;
    udp_datagram d;
    for (int i = 0; i < 12; i++) {
        inject(udp_frame("198.51.100.1", "198.51.100.2", 7000, static_cast<std::uint16_t>(3000 + i), 20));
        sent.push_back(clock_type::now());
        auto next = sent.back() + 250ms;
        while (clock_type::now() < next)
            if (udp_recv(rx, d, 5))
                ds.push_back(d);
    }
    auto end = clock_type::now() + 1200ms;
    while (clock_type::now() < end)
        if (udp_recv(rx, d, 5))
            ds.push_back(d);
    stop_program(p);
    std::vector<timed_report> reps = parse_all(ds);
    expect_sequence(reps);

    for (int i = 0; i < 12; i++) {
        const std::string key = "udp " + std::to_string(3000 + i);
        int found = 0;
        for (const timed_report &t : reps) {
            totals one;
            add_report_totals(t.r, one);
            if (one.count(key) == 0)
                continue;
            found++;
            // The report of its own interval goes out at most one interval
            // after the frame; one more interval is the tolerance.
            auto late = std::chrono::duration_cast<std::chrono::milliseconds>(t.when - sent[static_cast<std::size_t>(i)]);
            EXPECT_LE(late.count(), 1000) << key << " came " << late.count() << " ms after it was sent";
        }
        EXPECT_EQ(found, 1) << key;
    }
}

TEST_F(LiveTest, MulticastReachesTheGroupWithTheTtlAsked)
{
    std::string why;
    ASSERT_TRUE(netns_multicast_on_lo(ns, &why)) << why;
    udp_receiver group;
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        ASSERT_TRUE(udp_open_multicast(group, "224.8.8.0", "127.0.0.1", 0));
    }
    bg_process p;
    start(p, {"-interface", "cap0", "-multicast", "-ttl", "3", "-interval", "100", "-port",
              std::to_string(group.port)});
    EXPECT_NE(p.result.out.find("probe started. sending to 224.8.8.0:" + std::to_string(group.port) + " ....\n"),
              std::string::npos);
    std::vector<timed_report> reps = collect(group, 500ms);
    stop_program(p);
    EXPECT_EQ(p.result.err, "");
    ASSERT_GE(reps.size(), 2u);
    expect_sequence(reps);
    for (const timed_report &t : reps)
        EXPECT_EQ(t.ttl, 3);
}

TEST_F(LiveTest, FailedSendsHoldTheSequenceNumber)
{
    // Reports go to an address of the namespace's own; while that address
    // is gone the route says unreachable and every send fails.
    std::string why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "addr", "add", "198.51.100.7/32", "dev", "lo"}, &why)) << why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "route", "add", "unreachable", "198.51.100.0/24"}, &why)) << why;
    udp_receiver any;
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        ASSERT_TRUE(udp_open(any, "0.0.0.0", 0));
    }
    bg_process p;
    start(p, {"-interface", "cap0", "-interval", "100", "-port", std::to_string(any.port), "198.51.100.7"});
    std::vector<timed_report> reps = collect(any, 350ms);
    ASSERT_TRUE(netns_cmd(ns, {"ip", "addr", "del", "198.51.100.7/32", "dev", "lo"}, &why)) << why;
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(netns_cmd(ns, {"ip", "addr", "add", "198.51.100.7/32", "dev", "lo"}, &why)) << why;
    std::vector<timed_report> later = collect(any, 350ms);
    stop_program(p);

    ASSERT_GE(reps.size(), 2u);
    ASSERT_GE(later.size(), 2u);
    reps.insert(reps.end(), later.begin(), later.end());
    // No gap in the numbers although reports of several intervals were lost.
    expect_sequence(reps);
    bool outage = false;
    for (std::size_t i = 1; i < reps.size(); i++)
        outage |= reps[i].when - reps[i - 1].when >= 300ms;
    EXPECT_TRUE(outage) << "no report was lost, so nothing was shown";

    std::istringstream lines(p.result.err);
    std::string line;
    int failures = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line, "sendto: No route to host");
        failures++;
    }
    EXPECT_GE(failures, 2);
}

TEST_F(LiveTest, InterfaceDownAndUpAgainKeepsReporting)
{
    // The capture interface goes away for a while and comes back: reports
    // go on throughout, and frames after its return are counted again.
    bg_process p;
    start(p, {"-interface", "cap0", "-interval", "100", "-port", std::to_string(rx.port), "127.0.0.1"});
    const frame before = udp_frame("198.51.100.1", "198.51.100.2", 5000, 5001, 18);
    const frame after = udp_frame("198.51.100.1", "198.51.100.2", 6000, 6001, 18);
    for (int i = 0; i < 5; i++)
        inject(before);
    std::vector<timed_report> reps = collect(rx, 300ms);
    std::string why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "link", "set", "cap0", "down"}, &why)) << why;
    std::vector<timed_report> down = collect(rx, 500ms);
    ASSERT_TRUE(netns_cmd(ns, {"ip", "link", "set", "cap0", "up"}, &why)) << why;
    // The veth pair carries frames again once both ends are up: waited for.
    const auto carrier = std::chrono::steady_clock::now() + 60s;
    for (const char *dev : {"cap0", "inj0"}) {
        while (netns_run(ns, {"cat", std::string("/sys/class/net/") + dev + "/operstate"}).out != "up\n") {
            ASSERT_LT(std::chrono::steady_clock::now(), carrier) << dev << " did not come up";
            std::this_thread::sleep_for(10ms);
        }
    }
    for (int i = 0; i < 7; i++)
        inject(after);
    std::vector<timed_report> up = collect(rx, 500ms);
    pump_output(p, 0);
    EXPECT_FALSE(p.ended) << "the probe stopped: " << p.result.err;
    stop_program(p);

    EXPECT_GE(down.size(), 3u) << "reports stopped while the interface was down";
    EXPECT_GE(up.size(), 3u) << "reports stopped after the interface came back";
    reps.insert(reps.end(), down.begin(), down.end());
    reps.insert(reps.end(), up.begin(), up.end());
    expect_sequence(reps);
    for (std::size_t i = 1; i < reps.size(); i++) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reps[i].when - reps[i - 1].when).count();
        EXPECT_LE(gap, 350) << "report " << i << " late";
    }
    totals t = totals_of(reps);
    EXPECT_EQ(t["udp 5000"], 5 * static_cast<long long>(before.size()));
    EXPECT_EQ(t["udp 6000"], 7 * static_cast<long long>(after.size()));
    // Whatever the library says about the interface, it says it a bounded
    // number of times, not once per pass of a spinning loop.
    std::istringstream lines(p.result.err);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("pcap_dispatch:", 0), 0u) << line;
        n++;
    }
    EXPECT_LE(n, 20) << p.result.err;
}

TEST_F(LiveTest, NegativeIntervalMakesSelectFailEveryPass)
{
    bg_process p;
    start(p, {"-interface", "cap0", "-interval", "-5", "-port", std::to_string(rx.port), "127.0.0.1"});
    for (int i = 0; i < 5; i++)
        inject(udp_frame("198.51.100.1", "198.51.100.2", 1, 2, 20));
    std::vector<timed_report> reps = collect(rx, 200ms);
    stop_program(p);

    ASSERT_GE(reps.size(), 2u);
    expect_sequence(reps);
    for (const timed_report &t : reps)
        EXPECT_EQ(t.r.nrecords, 0u) << "a frame was read although select never succeeds";
    std::istringstream lines(p.result.err);
    std::string line;
    int n = 0;
    while (std::getline(lines, line) && n < 1000) {
        EXPECT_EQ(line, "select: Invalid argument");
        n++;
    }
    EXPECT_GE(n, 2);
}

TEST_F(LiveTest, ZeroIntervalReportsAtMostOneFrameEach)
{
    bg_process p;
    start(p, {"-interface", "cap0", "-interval", "0", "-port", std::to_string(rx.port), "127.0.0.1"});
    const frame f = udp_frame("198.51.100.1", "198.51.100.2", 1, 2, 20);
    for (int i = 0; i < 10; i++)
        inject(f);
    std::vector<timed_report> reps = collect(rx, 300ms);
    stop_program(p);
    int with_counts = 0;
    for (const timed_report &t : reps) {
        totals one;
        add_report_totals(t.r, one);
        if (one.count("udp 1") != 0) {
            with_counts++;
            EXPECT_EQ(one["udp 1"], static_cast<long long>(f.size()));
        }
    }
    EXPECT_GE(with_counts, 1);
}

struct fatal_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;     // the whole of standard output
    std::string err_end; // how standard error ends
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const fatal_case &c, std::ostream *os)
{
    *os << c.name;
}

// Texts of the capture library (1.10) for these failures, as tcpdump -i
// prints them too; the account messages are the probe's own.
const fatal_case FATALS[] = {
    {"missing_interface", {"-interface", "nosuch0", "127.0.0.1"}, "packet filter: using device nosuch0\n",
     "nosuch0: No such device exists (No such device exists)\n"},
    {"bad_capture_filter", {"-interface", "cap0", "-filter", "tcp port http or", "127.0.0.1"},
     "packet filter: using device cap0\nlocal network is 192.0.2.0 netmask is 255.255.255.0\n",
     "bad capture filter \"tcp port http or\": can't parse filter expression: syntax error\n"},
    {"broadcast_filter_without_netmask", {"-interface", "inj0", "-filter", "ip broadcast", "127.0.0.1"},
     "packet filter: using device inj0\nlocal network is 0.0.0.0 netmask is 0.0.0.0\n",
     "bad capture filter \"ip broadcast\": netmask not known, so 'ip broadcast' not supported\n"},
    {"unknown_account", {"-interface", "cap0", "-user", "no-such-account", "127.0.0.1"},
     "packet filter: using device cap0\nlocal network is 192.0.2.0 netmask is 255.255.255.0\n",
     "can't give up privileges: no account \"no-such-account\"\n"},
    {"privileged_account", {"-interface", "cap0", "-user", "root", "127.0.0.1"},
     "packet filter: using device cap0\nlocal network is 192.0.2.0 netmask is 255.255.255.0\n",
     "can't give up privileges: account \"root\" is privileged\n"},
};

class LiveFatal : public LiveTest, public ::testing::WithParamInterface<fatal_case> {};

TEST_P(LiveFatal, EndsWithTheError)
{
    const fatal_case &c = GetParam();
    std::vector<std::string> argv = {PROBE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_result r = netns_run(ns, argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << r.err;
    // Warnings may come first; the fatal error is the last line.
    EXPECT_NE(("\n" + r.err).find("\nfatal_error: "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, LiveFatal, ::testing::ValuesIn(FATALS),
                         [](const ::testing::TestParamInfo<fatal_case> &i) { return std::string(i.param.name); });

TEST_F(LiveTest, DefaultDeviceIsTheFirstTheLibraryLists)
{
    // tcpdump -D prints the library's device list: "1.inj0 [Up, ...]".
    proc_result list = netns_run(ns, {"tcpdump", "-D"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::string first = list.out.substr(2, list.out.find_first_of(" \n") - 2);
    ASSERT_FALSE(first.empty());
    proc_result r = netns_run(ns, {PROBE_BIN, "127.0.0.1"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "packet filter: using device " + first + "\n");
}

TEST_F(LiveTest, AnotherAccountWithUser)
{
    struct passwd *daemon_pw = getpwnam("daemon");
    if (daemon_pw == nullptr)
        GTEST_SKIP() << "no account named daemon on this system";
    const std::string uid = std::to_string(daemon_pw->pw_uid);
    bg_process p;
    start(p, {"-interface", "cap0", "-user", "daemon", "-port", std::to_string(rx.port), "127.0.0.1"});
    auto st = proc_status(p.pid);
    EXPECT_EQ(st["Uid"], uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(st["CapEff"], "0000000000000000");
    stop_program(p);
}

} // namespace
