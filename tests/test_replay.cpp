// Replay of capture files by the real probe program ("-read"), received on a real UDP socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "frames.h"
#include "net_read.h"
#include "pcap_totals.h"
#include "pcapwrite.h"
#include "proc.h"
#include "reports.h"
#include "udp.h"

namespace {

using totals = std::map<std::string, long long>;

totals sum(const std::vector<report> &reps)
{
    totals t;
    for (const report &r : reps)
        add_report_totals(r, t);
    return t;
}

void expect_sequence(const std::vector<report> &reps)
{
    for (std::size_t i = 0; i < reps.size(); i++)
        ASSERT_EQ(reps[i].seq_no, i + 1) << "report " << i;
}

long long usec_of(const report &r)
{
    return static_cast<long long>(r.ts_sec) * 1000000 + r.ts_usec;
}

// ---- real captures ----------------------------------------------------------

struct capture_case {
    const char *file;
    int interval_ms;
    std::size_t reports;
    long long first_ts_usec; // time of the file's first frame
    long long last_ts_usec;  // time of its last frame
    totals want;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const capture_case &c, std::ostream *os)
{
    *os << c.file;
}

// Report counts and time stamps: from tshark's frame.time_epoch, cutting a
// report each time a frame lies one interval or more past the frame that
// ended the report before (the first frame ends the first report), plus
// one last report at the end of the file. Totals: the shared table.
const capture_case CAPTURES[] = {
    {"ssh.pcap", 1000, 2, 1545562209891237LL, 1545562210466614LL, pcap_totals_of("ssh.pcap")},
    {"ssh.pcap", 100, 7, 1545562209891237LL, 1545562210466614LL, pcap_totals_of("ssh.pcap")},
    {"dns-badcookie.pcap", 1000, 2, 1550020603306396LL, 1550020603307171LL, pcap_totals_of("dns-badcookie.pcap")},
    {"test_loopback.pcap", 100, 3, 1357492952275121LL, 1357492952508959LL, pcap_totals_of("test_loopback.pcap")},
    {"bgp_vpn_attrset.pcap", 1000, 2, 1072183874453556LL, 1072183874453556LL, pcap_totals_of("bgp_vpn_attrset.pcap")},
    // Time stamps that go back now and then, over 85 s.
    {"vlan11.pcap", 1000, 26, 1476976981075993LL, 1476977066574755LL, pcap_totals_of("vlan11.pcap")},
};

class ReplayCapture : public ::testing::TestWithParam<capture_case> {};

TEST_P(ReplayCapture, CountsEveryFrameOnce)
{
    const capture_case &c = GetParam();
    REQUIRE_SHARED_PCAPS();
    udp_receiver rx;
    ASSERT_TRUE(udp_open(rx));
    replay_run run;
    ASSERT_TRUE(replay(run, rx, shared_pcap(c.file), {"-interval", std::to_string(c.interval_ms)}));

    EXPECT_EQ(run.p.result.status, 0) << run.p.result.err;
    EXPECT_EQ(run.p.result.err, "");
    EXPECT_TRUE(run.why.empty()) << run.why;
    ASSERT_EQ(run.reports.size(), c.reports);
    expect_sequence(run.reports);
    EXPECT_EQ(usec_of(run.reports.front()), c.first_ts_usec);
    EXPECT_EQ(usec_of(run.reports.back()), c.last_ts_usec);
    EXPECT_EQ(sum(run.reports), c.want);
    for (const report &r : run.reports) {
        EXPECT_EQ(r.recv_pkts, 0u); // a file has no capture statistics
        EXPECT_EQ(r.drop_pkts, 0u);
        EXPECT_EQ(r.localnet[0], 127); // the network of "-interface lo"
        EXPECT_EQ(r.localnet[1], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReplayCapture, ::testing::ValuesIn(CAPTURES),
                         [](const ::testing::TestParamInfo<capture_case> &i) {
                             std::string n = i.param.file;
                             n = n.substr(0, n.find('.')) + "_" + std::to_string(i.param.interval_ms) + "ms";
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// ---- files the probe refuses ------------------------------------------------

struct refusal_case {
    const char *name;
    const char *file;    // in the corpus
    int status;
    bool started;        // the "probe started" line comes
    std::string err_end; // how standard error ends
    std::size_t reports;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const refusal_case &c, std::ostream *os)
{
    *os << c.name;
}

// Link types as libpcap 1.10.3 reports them (the corpus's MANIFEST.md, and
// `tcpdump -r FILE` printing "link-type LINUX_SLL", "RAW", ...).
const refusal_case REFUSALS[] = {
    {"reserved_bits", "linktype-reserved-field-not-zero.pcap", 1, false,
     "lookup_printer: unknown data link type 0x300000\n", 0},
    {"bad_version", "pcap-invalid-version-2.pcap", 1, false, "unsupported pcap savefile version 2.5\n", 0},
    // libpcap hands over the first frame, then fails on the second
    // interface's link type: one report of what was read, then status 1.
    {"two_link_types", "le_test100.pcapng", 1, true,
     "pcap_dispatch:an interface has a type 0 different from the type of the first interface\n", 1},
};

class ReplayRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ReplayRefusal, EndsWithItsError)
{
    const refusal_case &c = GetParam();
    REQUIRE_SHARED_PCAPS();
    udp_receiver rx;
    ASSERT_TRUE(udp_open(rx));
    replay_run run;
    ASSERT_TRUE(replay(run, rx, shared_pcap(c.file)));
    const proc_result &r = run.p.result;
    EXPECT_EQ(r.status, c.status);
    ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << r.err;
    EXPECT_EQ(r.out.rfind("packet filter: using dump file " + shared_pcap(c.file) + "\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("probe started") != std::string::npos, c.started) << r.out;
    EXPECT_EQ(run.reports.size(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReplayRefusal, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

// ---- generated traces -------------------------------------------------------

class ReplayTrace : public ::testing::Test {
protected:
    udp_receiver rx;
    void SetUp() override { ASSERT_TRUE(udp_open(rx)); }
};

// A frame of the generated trace: one of three hosts to one of two, UDP or
// TCP between a handful of ports, so that no table holds more than ten keys.
struct trace_frame {
    const char *src;
    const char *dst;
    bool tcp;
    std::uint16_t sport, dport;
    std::size_t payload;
};

TEST_F(ReplayTrace, ReportsFollowCaptureTimeAndSumToTheFrames)
{
    const trace_frame kinds[] = {
        {"198.51.100.1", "203.0.113.9", false, 5353, 53, 30},
        {"198.51.100.2", "203.0.113.9", true, 40000, 443, 900},
        {"198.51.100.3", "203.0.113.8", false, 123, 123, 48},
        {"203.0.113.9", "198.51.100.1", false, 53, 5353, 200},
    };
    // 50 frames 100 ms apart starting at t = 1000 s: frame i at 1000 + i/10.
    std::vector<pcap_record> recs;
    totals want;
    std::vector<totals> per_second(5);
    for (int i = 0; i < 50; i++) {
        const trace_frame &k = kinds[i % 4];
        frame l4 = k.tcp ? tcp(k.sport, k.dport, k.payload) : udp(k.sport, k.dport, k.payload);
        frame f = ether(0x0800, ipv4(k.tcp ? 6 : 17, k.src, k.dst, l4));
        recs.push_back({f, 0, 1000 + i / 10, (i % 10) * 100000});
        const long long n = static_cast<long long>(f.size());
        const std::string l = k.tcp ? "tcp " : "udp ";
        totals t = {{"eth 0x0800", n}, {std::string("host ") + k.src, n}, {std::string("host ") + k.dst, n},
                    {l + std::to_string(k.sport), n}};
        if (k.dport != k.sport)
            t[l + std::to_string(k.dport)] += n;
        for (const auto &[key, v] : t) {
            want[key] += v;
            // Report 1 holds frame 0; report s (s = 1..4) frames 10s-9 .. 10s;
            // the last one frames 41..49.
            int rep = i == 0 ? 0 : (i - 1) / 10 + 1;
            if (rep < 5)
                per_second[static_cast<std::size_t>(rep)][key] += v;
        }
    }
    const std::string path = temp_file("trace.pcap");
    ASSERT_TRUE(write_pcap(path, DLT_EN10MB, recs, 88));

    replay_run run;
    ASSERT_TRUE(replay(run, rx, path));
    EXPECT_EQ(run.p.result.status, 0) << run.p.result.err;
    EXPECT_EQ(run.p.result.out, "packet filter: using dump file " + path +
                                    "\nlocal network is 127.0.0.0 netmask is 255.0.0.0\n"
                                    "probe started. sending to 127.0.0.1:" + std::to_string(rx.port) + " ....\n");
    ASSERT_EQ(run.reports.size(), 6u);
    expect_sequence(run.reports);
    // Each report carries the time of the frame that ended its interval.
    const long long ts[] = {1000000000, 1001000000, 1002000000, 1003000000, 1004000000, 1004900000};
    for (std::size_t i = 0; i < 6; i++)
        EXPECT_EQ(usec_of(run.reports[i]), ts[i]) << "report " << i;
    for (std::size_t i = 0; i < 5; i++) {
        totals got;
        add_report_totals(run.reports[i], got);
        EXPECT_EQ(got, per_second[i]) << "report " << i;
    }
    EXPECT_EQ(sum(run.reports), want);
}

TEST_F(ReplayTrace, ManyIntervalsArriveInOrderWithoutGaps)
{
    // One frame a second: one report each, sent as fast as the file reads.
    std::vector<pcap_record> recs;
    const frame f = ether(0x0806, zeros(46));
    for (int i = 0; i < 600; i++)
        recs.push_back({f, 0, 5000 + i, 0});
    const std::string path = temp_file("seconds.pcap");
    ASSERT_TRUE(write_pcap(path, DLT_EN10MB, recs));
    replay_run run;
    ASSERT_TRUE(replay(run, rx, path));
    EXPECT_EQ(run.p.result.status, 0);
    ASSERT_EQ(run.reports.size(), 601u); // one per frame, and the last one at the end
    expect_sequence(run.reports);
    for (std::size_t i = 0; i < 600; i++) {
        ASSERT_EQ(run.reports[i].ts_sec, 5000 + i);
        ASSERT_EQ(report_entries(run.reports[i]), std::vector<std::string>{"eth 0x0806 60"});
    }
    EXPECT_EQ(run.reports[600].nrecords, 0u);
}

TEST_F(ReplayTrace, EmptyFileSendsOneEmptyReport)
{
    const std::string path = temp_file("empty.pcap");
    ASSERT_TRUE(write_pcap(path, DLT_EN10MB, {}));
    replay_run run;
    ASSERT_TRUE(replay(run, rx, path));
    EXPECT_EQ(run.p.result.status, 0);
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0].seq_no, 1u);
    EXPECT_EQ(run.reports[0].nrecords, 0u);
    EXPECT_EQ(usec_of(run.reports[0]), 0); // no frame was read
}

TEST_F(ReplayTrace, TruncatedFileReportsWhatWasReadAndFails)
{
    std::vector<pcap_record> recs;
    const frame f = ether(0x0800, ipv4(1, "192.0.2.7", "192.0.2.8", zeros(64)));
    for (int i = 0; i < 5; i++)
        recs.push_back({f, 0, 10, i * 1000});
    const std::string path = temp_file("cut.pcap");
    ASSERT_TRUE(write_pcap(path, DLT_EN10MB, recs));
    // Cut the last frame in half: four whole frames remain.
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size - f.size() / 2);

    replay_run run;
    ASSERT_TRUE(replay(run, rx, path));
    EXPECT_EQ(run.p.result.status, 1);
    EXPECT_EQ(run.p.result.err.rfind("pcap_dispatch:truncated dump file", 0), 0u) << run.p.result.err;
    EXPECT_EQ(std::count(run.p.result.err.begin(), run.p.result.err.end(), '\n'), 1);
    ASSERT_FALSE(run.reports.empty());
    expect_sequence(run.reports);
    const long long n = static_cast<long long>(f.size());
    EXPECT_EQ(sum(run.reports), (totals{{"eth 0x0800", 4 * n},
                                        {"host 192.0.2.7", 4 * n},
                                        {"host 192.0.2.8", 4 * n},
                                        {"ip 1", 4 * n}}));
}

TEST_F(ReplayTrace, LinkTypesOfTheTable)
{
    // The end of the table has link type 0 too: DLT_NULL must still be
    // found, and an unknown type named in hexadecimal.
    struct row {
        int dlt;
        frame f;
        std::vector<std::string> want; // entries of the first report
        const char *err;
    };
    const frame ip = ipv4(17, "192.0.2.1", "192.0.2.2", udp(7, 9, 4));
    const row rows[] = {
        {DLT_NULL, cat({{2, 0, 0, 0}, ip}), {"udp 9 40", "udp 7 40", "host 192.0.2.2 40", "host 192.0.2.1 40"}, ""},
        {DLT_PPP, cat({{0xff, 0x03, 0x00, 0x21}, ip}),
         {"udp 9 40", "udp 7 40", "host 192.0.2.2 40", "host 192.0.2.1 40"}, ""},
        {DLT_PPP_BSDOS, cat({{0xff, 0x03, 0x00, 0x21}, ip}),
         {"udp 9 40", "udp 7 40", "host 192.0.2.2 40", "host 192.0.2.1 40"}, ""},
        {DLT_RAW, ip, {"udp 9 40", "udp 7 40", "host 192.0.2.2 40", "host 192.0.2.1 40"}, ""},
        {DLT_IPV4, ip, {"udp 9 40", "udp 7 40", "host 192.0.2.2 40", "host 192.0.2.1 40"}, ""},
        {DLT_IPV6, ip, {"udp 9 40", "udp 7 40", "host 192.0.2.2 40", "host 192.0.2.1 40"}, ""},
        // Cooked headers count the EtherType (first counted, so last among equals).
        {DLT_LINUX_SLL, cat({{0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 8, 0}, ip}),
         {"udp 9 40", "udp 7 40", "eth 0x0800 40", "host 192.0.2.2 40", "host 192.0.2.1 40"}, ""},
        {DLT_LINUX_SLL2, cat({{8, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0}, ip}),
         {"udp 9 40", "udp 7 40", "eth 0x0800 40", "host 192.0.2.2 40", "host 192.0.2.1 40"}, ""},
        {DLT_IEEE802_11, ip, {}, "lookup_printer: unknown data link type 0x69\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE("link type " + std::to_string(c.dlt));
        const std::string path = temp_file("dlt" + std::to_string(c.dlt) + ".pcap");
        // The wire length is the IP packet's, so that every link type counts the same 40.
        ASSERT_TRUE(write_pcap(path, c.dlt, {{c.f, 40, 2, 0}}));
        replay_run run;
        ASSERT_TRUE(replay(run, rx, path));
        if (*c.err != '\0') {
            EXPECT_EQ(run.p.result.status, 1);
            const std::string &e = run.p.result.err;
            EXPECT_EQ(e.substr(e.size() - std::string(c.err).size()), c.err) << e;
            EXPECT_TRUE(run.reports.empty());
        } else {
            EXPECT_EQ(run.p.result.status, 0) << run.p.result.err;
            ASSERT_EQ(run.reports.size(), 2u);
            EXPECT_EQ(report_entries(run.reports[0]), c.want);
        }
    }
}

TEST_F(ReplayTrace, CaptureFilterOnAFile)
{
    // One file of mixed frames, read with several filters: only the frames
    // a filter lets through are counted, each with all its entries.
    const frame tagged_v4 = cat({frame(12, 0x02), frame{0x81, 0x00, 0x00, 0x0b, 0x08, 0x00},
                                 ipv4(17, "192.0.2.1", "192.0.2.2", udp(1000, 53, 4))});
    const frame plain_v4 = ether(0x0800, ipv4(17, "192.0.2.3", "192.0.2.4", udp(2000, 123, 4)));
    const frame v6 = ether(0x86dd, ipv6(6, "2001:db8::1", "2001:db8::2", tcp(3000, 443)));
    const frame arp = ether(0x0806, zeros(28));
    const std::string path = temp_file("mixed.pcap");
    ASSERT_TRUE(write_pcap(path, DLT_EN10MB,
                           {{tagged_v4, 0, 1, 0}, {plain_v4, 0, 1, 1}, {v6, 0, 1, 2}, {arp, 0, 1, 3}}));
    const long long t4 = static_cast<long long>(tagged_v4.size());
    const long long p4 = static_cast<long long>(plain_v4.size());
    const long long b6 = static_cast<long long>(v6.size());
    const long long ba = static_cast<long long>(arp.size());
    const totals tagged_entries = {{"eth 0x0800", t4}, {"host 192.0.2.1", t4}, {"host 192.0.2.2", t4},
                                   {"udp 1000", t4}, {"udp 53", t4}};
    const totals plain_entries = {{"eth 0x0800", p4}, {"host 192.0.2.3", p4}, {"host 192.0.2.4", p4},
                                  {"udp 2000", p4}, {"udp 123", p4}};
    const totals v6_entries = {{"eth 0x86dd", b6}, {"host6 2001:db8::1", b6}, {"host6 2001:db8::2", b6},
                               {"tcp6 3000", b6}, {"tcp6 443", b6}};
    struct row {
        std::vector<std::string> args;
        totals want;
    };
    const row rows[] = {
        {{"-filter", "ip6"}, v6_entries},
        {{"-filter", "ip or ip6"}, [&] {
             totals t = plain_entries;
             for (const auto &[k, v] : v6_entries)
                 t[k] += v;
             return t;
         }()},
        {{"-filter", "arp"}, {{"eth 0x0806", ba}}},
        {{"-filter", "vlan 11", "-vlan"}, tagged_entries},
        {{"-filter", "vlan and udp port 53"}, {{"eth 0x8100", t4}}},
        {{"-filter", "udp port 9999"}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[1]);
        replay_run run;
        ASSERT_TRUE(replay(run, rx, path, r.args));
        EXPECT_EQ(run.p.result.status, 0) << run.p.result.err;
        EXPECT_EQ(run.p.result.err, "");
        EXPECT_EQ(sum(run.reports), r.want);
    }
}

TEST_F(ReplayTrace, MissingFileIsFatal)
{
    const std::string path = temp_file("does-not-exist.pcap");
    proc_result r = run_program({PROBE_BIN, "-read", path, "127.0.0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "packet filter: using dump file " + path + "\n");
    // The library's text for a file that cannot be opened, after the
    // system's text for the error number.
    EXPECT_EQ(r.err, "fatal_error: No such file or directory\n" + path + ": No such file or directory\n");
}

} // namespace
