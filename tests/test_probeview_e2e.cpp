// The real probe feeding the real viewer: replayed capture files and live traffic in a test namespace, checked as JSON.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "netns.h"
#include "pcapwrite.h"
#include "pcap_totals.h"
#include "proc.h"
#include "viewer.h"

namespace {

// Checks that the reports are numbered 1, 2, ... without a gap and that the
// viewer itself saw nothing lost, restarted or refused.
void expect_whole_sequence(const std::string &json, std::size_t at_least)
{
    const std::vector<std::string> rows = jq(json, {"-r", "\"\\(.seq) \\(.lost) \\(.restarts) \\(.bad)\""});
    ASSERT_GE(rows.size(), at_least);
    for (std::size_t i = 0; i < rows.size(); i++)
        ASSERT_EQ(rows[i], std::to_string(i + 1) + " 0 0 0") << "report " << i;
}

// Runs probe -read file into a viewer and returns the viewer's JSON. The
// probe sends as fast as it reads and then ends; the viewer is stopped once
// its output has been quiet for a moment.
std::string replay(const std::string &file, const std::vector<std::string> &probe_extra, std::string *probe_out)
{
    std::uint16_t port = free_udp_port();
    bg_process v;
    if (!start_viewer(v, port, {})) {
        ADD_FAILURE() << "viewer did not start: " << v.result.err;
        return "";
    }
    std::vector<std::string> argv = {PROBE_BIN, "-read", file, "-port", std::to_string(port)};
    argv.insert(argv.end(), probe_extra.begin(), probe_extra.end());
    argv.push_back("127.0.0.1");
    const proc_result p = run_program(argv, 60000);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    if (probe_out != nullptr)
        *probe_out = p.out;
    pump_until_drained(v, port, 300);
    stop_program(v);
    EXPECT_EQ(v.result.status, 0) << v.result.err;
    EXPECT_EQ(v.result.err.find("bad datagram"), std::string::npos) << v.result.err;
    EXPECT_EQ(v.result.err.find("dropped"), std::string::npos) << v.result.err;
    return v.result.out;
}

struct replay_case {
    const char *file;
    std::map<std::string, long long> want; // every entry the file holds, with its bytes
    const char *last_ts;                   // time stamp of the file's last frame
};

// Totals: the shared table of the captures. Time stamps of the last frames
// from tshark's frame.time_epoch. No file has more than ten entries per table
// in any interval.
const replay_case REPLAYS[] = {
    {"ssh.pcap", pcap_totals_of("ssh.pcap"), "1545562210.466614"},
    {"200722_tcp_anon.pcapng", pcap_totals_of("200722_tcp_anon.pcapng"), "1595469951.905618"},
    {"test_loopback.pcap", pcap_totals_of("test_loopback.pcap"), "1357492952.508959"},
    {"dns-badcookie.pcap", pcap_totals_of("dns-badcookie.pcap"), "1550020603.307171"},
};

TEST(ProbeviewEndToEnd, ReplayedCapturesMatchWhatTsharkCounts)
{
    REQUIRE_JQ();
    REQUIRE_SHARED_PCAPS();
    const std::string dir = SHARED_PCAPS_DIR;
    for (const replay_case &c : REPLAYS) {
        SCOPED_TRACE(c.file);
        std::string probe_out;
        const std::string json = replay(dir + "/" + c.file, {}, &probe_out);
        expect_whole_sequence(json, 1);
        EXPECT_EQ(json_totals(json), c.want);
        // The last report carries the time of the file's last frame.
        EXPECT_EQ(jq(json, {"-s", "-r", "last | \"\\(.ts_sec).\\(.ts_usec)\" "}).at(0).substr(0, 10),
                  std::string(c.last_ts).substr(0, 10));
        EXPECT_EQ(jq(json, {"-s", "-r", "last | .ts_usec"}).at(0),
                  std::to_string(std::stol(std::string(c.last_ts).substr(11))));
        // The local network the probe announced is the one in every report.
        const std::size_t at = probe_out.find("local network is ");
        ASSERT_NE(at, std::string::npos) << probe_out;
        const std::string net = probe_out.substr(at + 17, probe_out.find(' ', at + 17) - at - 17);
        EXPECT_EQ(jq(json, {"-r", ".localnet"}), std::vector<std::string>(jq(json, {"-r", ".seq"}).size(), net));
    }
    // Names as a reader wants them.
    const std::string json = replay(dir + "/ssh.pcap", {}, nullptr);
    EXPECT_EQ(jq(json, {"-r", "[.records[] | select(.type == 16 and .key == \"22\") | .name] | first"}).at(0), "ssh");
    EXPECT_EQ(jq(json, {"-r", "[.records[] | select(.type == 1) | .name] | first"}).at(0), "ip");
}

TEST(ProbeviewEndToEnd, ALongCaptureArrivesWhole)
{
    REQUIRE_JQ();
    // Ten thousand frames a second apart: one report per frame, sent in one burst.
    constexpr int N = 10000;
    std::vector<pcap_record> recs;
    const frame f = ether(0x0800, ipv4(17, "10.1.0.1", "10.1.0.2", udp(5000, 6000, 58)));
    for (int i = 0; i < N; i++)
        recs.push_back({f, 0, 1600000000 + i, 0});
    const std::string file = temp_file("long.pcap");
    ASSERT_TRUE(write_pcap(file, DLT_EN10MB, recs));
    const std::string json = replay(file, {}, nullptr);
    expect_whole_sequence(json, N);
    const long long all = static_cast<long long>(N) * static_cast<long long>(f.size());
    const std::map<std::string, long long> want = {{"eth 0x0800", all}, {"host 10.1.0.1", all}, {"host 10.1.0.2", all},
                                                   {"udp 5000", all},   {"udp 6000", all}};
    EXPECT_EQ(json_totals(json), want);
    // One second of capture time between reports, and the rate that follows from it.
    EXPECT_EQ(jq(json, {"-r", "select(.seq == 100) | \"\\(.interval) \\(.records[0].bps)\""}).at(0),
              "1 " + std::to_string(f.size() * 8));
}

TEST(ProbeviewEndToEnd, LiveCaptureInANamespace)
{
    REQUIRE_ROOT();
    REQUIRE_JQ();
    netns ns;
    std::string why;
    ASSERT_TRUE(netns_create(ns, "pvlive", &why)) << why;
    // Frames sent out of pv0 to a neighbour that is not there arrive at pv1, where the probe listens.
    ASSERT_TRUE(netns_add_veth(ns, "pv0", "pv1", "10.77.0.1/24", &why)) << why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "addr", "add", "10.77.1.1/24", "dev", "pv1"}, &why)) << why;
    ASSERT_TRUE(netns_cmd(ns, {"ip", "neigh", "add", "10.77.0.99", "lladdr", "02:00:00:00:00:99", "dev", "pv0",
                               "nud", "permanent"},
                          &why))
        << why;
    const std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_program(v, netns_argv(ns, {PROBEVIEW_BIN, "-json", "-port", std::to_string(port)})));
    ASSERT_TRUE(wait_for_output(v, "probeview: receiving on", 10000, true)) << v.result.err;
    bg_process p;
    ASSERT_TRUE(start_program(p, netns_argv(ns, {PROBE_BIN, "-interface", "pv1", "-interval", "200", "-port",
                                                 std::to_string(port), "127.0.0.1"})));
    ASSERT_TRUE(wait_for_output(p, "probe started", 10000)) << p.result.out << p.result.err;

    constexpr int N = 50;
    constexpr int PAYLOAD = 100;
    constexpr long long WIRE = 14 + 20 + 8 + PAYLOAD;
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9999);
        inet_pton(AF_INET, "10.77.0.99", &to.sin_addr);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(8888);
        inet_pton(AF_INET, "10.77.0.1", &from.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from), 0);
        const std::vector<char> payload(PAYLOAD, 'x');
        for (int i = 0; i < N; i++)
            ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                      PAYLOAD);
        close(fd);
    }
    // Wait for the reports of the intervals that hold the frames.
    std::map<std::string, long long> t;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pump_output(v, 100);
        pump_output(p, 0);
        t = json_totals(v.result.out);
        if (t["udp 9999"] >= N * WIRE)
            break;
    }
    stop_program(p);
    stop_program(v);
    EXPECT_EQ(t["udp 9999"], N * WIRE) << v.result.out;
    EXPECT_EQ(t["udp 8888"], N * WIRE);
    EXPECT_EQ(t["host 10.77.0.1"], N * WIRE);
    EXPECT_EQ(t["host 10.77.0.99"], N * WIRE);
    EXPECT_GE(t["eth 0x0800"], N * WIRE);
    expect_whole_sequence(v.result.out, 1);
    // The capture's own statistics: at least the frames sent were received, none dropped.
    const std::vector<std::string> last = jq(v.result.out, {"-s", "-r", "last | \"\\(.received) \\(.dropped) \\(.localnet)\""});
    ASSERT_EQ(last.size(), 1u);
    long long received = 0;
    long long dropped = -1;
    char net[32] = "";
    std::sscanf(last[0].c_str(), "%lld %lld %31s", &received, &dropped, net);
    EXPECT_GE(received, N);
    EXPECT_EQ(dropped, 0);
    EXPECT_STREQ(net, "10.77.1.0");
}

} // namespace
