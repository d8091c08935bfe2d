// The report datagram byte for byte, sent in-process through a real UDP socket on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "account.h"
#include "frames.h"
#include "net_read.h"
#include "node.h"
#include "pcapwrite.h"
#include "probe.h"
#include "report_wire.h"
#include "reports.h"
#include "udp.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Fixed times stand in for the clock, which lets the expected ts_sec and ts_usec bytes be written
// out as constants.
struct timeval tv(long sec, long usec)
{
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

// A test counts traffic with the addsize calls, then report_now sends it through sockfd to rx and
// hands back the received bytes for comparison. gtest builds a new fixture object for each test,
// but sockfd, view_addr and pd are not members of it, so whatever SetUp and TearDown do not reset
// carries over into the next test.
class ReportTest : public ::testing::Test {
protected:
    udp_receiver rx;

    void SetUp() override
    {
        netacc_init();
        // Port 0 makes the kernel pick a free port. The receiver has to be open before the address
        // is built, because rx.port supplies that number below.
        ASSERT_TRUE(udp_open(rx, "127.0.0.1", 0));
        sockfd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sockfd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(rx.port);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        // Zeroed first because the copy fills just the first sizeof to bytes. view_addrlen records
        // how much of it is a real address.
        view_addr = {};
        std::memcpy(&view_addr, &to, sizeof to);
        view_addrlen = sizeof to;
        // With no capture handle the report carries zero for recv_pkts and drop_pkts.
        pd = nullptr;
        netname_init(inet_addr("192.0.2.0"), inet_addr("255.255.255.0"));
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a fatal failure in SetUp, so the socket may not have been
        // opened.
        if (sockfd >= 0)
            close(sockfd);
        // The kernel can hand the closed number out again, and a stale value here would then refer
        // to somebody else's descriptor.
        sockfd = -1;
        netacc_cleanup();
    }

    // Sends one report and returns the datagram as the receiver got it.
    bytes report_now(std::uint32_t seq = 1, struct timeval now = tv(1600000000, 999999))
    {
        int sent = send_report(sockfd, seq, now);
        udp_datagram d;
        // ASSERT needs a function returning void, so a missing datagram is recorded here and the
        // caller goes on with an empty vector. Callers that index into the bytes therefore check
        // the size first.
        EXPECT_TRUE(udp_recv(rx, d, 2000)) << "no datagram arrived";
        EXPECT_EQ(sent, static_cast<int>(d.bytes.size()));
        return d.bytes;
    }
    report parsed(const bytes &d)
    {
        report r;
        std::string why;
        // Reads the datagram back with the receiving side's parser, which lets tests compare
        // fields and entries instead of offsets. A refused datagram fails the test with the
        // parser's reason.
        EXPECT_TRUE(parse_report(d, &r, &why)) << why;
        return r;
    }
};

TEST_F(ReportTest, EmptyIntervalIsTheBareHeader)
{
    bytes d = report_now(1, tv(1600000000, 999999));
    // Eight words of four bytes give the 32 bytes of REPORT_HDR_LEN. Comparing the whole vector
    // also shows that nothing follows the header.
    const bytes want = {
        0x38, 0x45, 0x01, 0x06,  // magic, version
        0xc0, 0x00, 0x02, 0x00,  // localnet 192.0.2.0 as the library gave it
        0x00, 0x00, 0x00, 0x00,  // recv_pkts: no statistics without a capture
        0x00, 0x00, 0x00, 0x00,  // drop_pkts
        0x00, 0x00, 0x00, 0x01,  // seq_no
        0x00, 0x00, 0x00, 0x00,  // nrecords
        0x5f, 0x5e, 0x10, 0x00,  // ts_sec 1600000000
        0x00, 0x0f, 0x42, 0x3f,  // ts_usec 999999
    };
    EXPECT_EQ(d, want);
}

TEST_F(ReportTest, HeaderFieldsAreBigEndian)
{
    // Replaces the network set in SetUp for the next report.
    netname_init(inet_addr("10.1.2.0"), inet_addr("255.255.255.0"));
    // The bytes within each value differ, so a wrong order shows: a little-endian sequence number
    // would arrive as 04 03 02 01.
    bytes d = report_now(0x01020304, tv(0x0a0b0c0d, 0x000e0f10));
    ASSERT_EQ(d.size(), REPORT_HDR_LEN);
    EXPECT_EQ(bytes(d.begin() + 4, d.begin() + 8), (bytes{10, 1, 2, 0}));
    EXPECT_EQ(bytes(d.begin() + 16, d.begin() + 20), (bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(bytes(d.begin() + 24, d.end()), (bytes{0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x0e, 0x0f, 0x10}));
}

TEST_F(ReportTest, SequenceNumbersUseAllThirtyTwoBits)
{
    // Past 2^31 the number goes on as the unsigned value on the wire, and
    // after 2^32 - 1 it wraps to 0.
    const struct {
        std::uint32_t seq;
        bytes wire;
    } cases[] = {
        {0x7fffffffu, {0x7f, 0xff, 0xff, 0xff}},
        {0x80000000u, {0x80, 0x00, 0x00, 0x00}},
        {0xffffffffu, {0xff, 0xff, 0xff, 0xff}},
        {static_cast<std::uint32_t>(0xffffffffu + 1u), {0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        bytes d = report_now(c.seq);
        // Fatal, because the slice below reads up to offset 20 and must stay inside the vector.
        ASSERT_EQ(d.size(), REPORT_HDR_LEN);
        EXPECT_EQ(bytes(d.begin() + 16, d.begin() + 20), c.wire) << c.seq;
    }
}

TEST_F(ReportTest, DocumentationHostExample)
{
    host_addsize(0xc0000201u, 1500); // 192.0.2.1
    bytes d = report_now();
    ASSERT_EQ(d.size(), 44u);
    EXPECT_EQ(bytes(d.begin() + 20, d.begin() + 24), (bytes{0, 0, 0, 1})); // nrecords
    // Three big-endian words: type 0x81 for an IPv4 host, size 1500 = 0x05dc, and the address.
    // host_addsize takes the address as a number in host order, so 0xc0000201 goes out as c0 00 02
    // 01.
    const bytes rec = {0x00, 0x00, 0x00, 0x81, 0x00, 0x00, 0x05, 0xdc, 0xc0, 0x00, 0x02, 0x01};
    EXPECT_EQ(bytes(d.begin() + 32, d.end()), rec);
}

TEST_F(ReportTest, EveryProtocolKindAsTwelveBytes)
{
    // Sizes fall from 700 to 100 in call order, which fixes the order of the ranked records.
    // Calling these in another order with the same sizes must give the same datagram.
    eth_addsize(0x86dd, 700);
    ip_addsize(47, 600);
    tcp_addsize(443, 500);
    udp_addsize(53, 400);
    ipv6_addsize(58, 300);
    udpv6_addsize(123, 200);
    tcpv6_addsize(22, 100);
    bytes d = report_now();
    ASSERT_EQ(d.size(), REPORT_HDR_LEN + 7 * 12);
    const bytes want = {
        0, 0, 0, 1,  0, 0, 0x02, 0xbc, 0, 0, 0x86, 0xdd, // eth 0x86dd, 700
        0, 0, 0, 8,  0, 0, 0x02, 0x58, 0, 0, 0, 47,      // ip 47, 600
        0, 0, 0, 16, 0, 0, 0x01, 0xf4, 0, 0, 0x01, 0xbb, // tcp 443, 500
        0, 0, 0, 17, 0, 0, 0x01, 0x90, 0, 0, 0, 53,      // udp 53, 400
        0, 0, 0, 32, 0, 0, 0x01, 0x2c, 0, 0, 0, 58,      // ip6 58, 300
        0, 0, 0, 40, 0, 0, 0x00, 0xc8, 0, 0, 0, 123,     // udp6 123, 200
        0, 0, 0, 41, 0, 0, 0x00, 0x64, 0, 0, 0, 22,      // tcp6 22, 100
    };
    EXPECT_EQ(bytes(d.begin() + 32, d.end()), want);
}

TEST_F(ReportTest, MixedHostRecordsFollowEachOtherDirectly)
{
    const std::uint32_t v6[4] = {0x20010db8u, 0, 0, 0x00000001u}; // 2001:db8::1
    // Protocol records come first, then both address families in one ranking by size: 300, 200,
    // 100. The IPv6 host therefore lands between two IPv4 hosts, and its 24 bytes mean a reader
    // must step by type and not by a fixed stride.
    eth_addsize(0x0800, 50);
    host_addsize(0xc6336401u, 300); // 198.51.100.1
    hostv6_addsize(v6, 200);
    host_addsize(0xcb007101u, 100); // 203.0.113.1
    bytes d = report_now();
    ASSERT_EQ(d.size(), REPORT_HDR_LEN + 12 + 12 + 24 + 12);
    const bytes want = {
        0, 0, 0, 0x01, 0, 0, 0, 0x32, 0, 0, 0x08, 0x00,          // eth 0x0800
        0, 0, 0, 0x81, 0, 0, 0x01, 0x2c, 198, 51, 100, 1,        // host 198.51.100.1
        0, 0, 0, 0x82, 0, 0, 0x00, 0xc8, 0x20, 0x01, 0x0d, 0xb8, // host6 2001:db8::1
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
        0, 0, 0, 0x81, 0, 0, 0x00, 0x64, 203, 0, 113, 1, // host 203.0.113.1
    };
    EXPECT_EQ(bytes(d.begin() + 32, d.end()), want);
    EXPECT_EQ(parsed(d).nrecords, 4u);
}

TEST_F(ReportTest, TenOfEachTableInRankingOrder)
{
    // Twelve ports and twelve hosts of distinct sizes, counted smallest
    // first so that arrival order and ranking differ.
    for (std::uint32_t i = 1; i <= 12; i++) {
        tcp_addsize(1000 + i, 100 * i);
        host_addsize(0xc0000200u + i, 10 * i);
    }
    report r = parsed(report_now());
    // Ten per table, protocols before hosts. Of the sizes counted, i = 12 leads with "tcp 1012
    // 1200" and i = 3 is the last kept; i = 1 and 2 fall out of both tables.
    ASSERT_EQ(r.nrecords, 20u);
    std::vector<std::string> want;
    for (int i = 12; i >= 3; i--)
        want.push_back("tcp " + std::to_string(1000 + i) + " " + std::to_string(100 * i));
    for (int i = 12; i >= 3; i--)
        want.push_back("host 192.0.2." + std::to_string(i) + " " + std::to_string(10 * i));
    EXPECT_EQ(report_entries(r), want);
}

TEST_F(ReportTest, EqualCountsPutTheLastCountedFirst)
{
    udp_addsize(1, 100);
    udp_addsize(2, 100);
    udp_addsize(3, 100);
    // Equal sizes need a fixed tie order, or the ten kept from a larger table would be
    // unpredictable.
    report r = parsed(report_now());
    EXPECT_EQ(report_entries(r), (std::vector<std::string>{"udp 3 100", "udp 2 100", "udp 1 100"}));
}

TEST_F(ReportTest, LargestReportIs392Bytes)
{
    for (std::uint32_t i = 0; i < 12; i++) {
        udpv6_addsize(5000 + i, 1000 + i);
        // The second word alone tells the keys apart, so a comparison that skipped it would merge
        // twelve hosts into one.
        const std::uint32_t key[4] = {0x20010db8u, i, 0xffffffffu, 0x12345678u};
        hostv6_addsize(key, 2000 + i);
    }
    bytes d = report_now();
    // 32 for the header, 10 * 12 for the protocols and 10 * 24 for IPv6 hosts make 392, the size a
    // receive buffer has to hold.
    EXPECT_EQ(d.size(), 392u);
    EXPECT_EQ(d.size(), REPORT_MAX_LEN);
    report r = parsed(d);
    ASSERT_EQ(r.nrecords, 20u);
    // Records 0 to 9 are protocols, so index 10 is the biggest host, i = 11 with size 2011, and
    // index 19 is i = 2 with size 2002.
    EXPECT_EQ(r.records[10].type, TYPE_HOSTV6);
    EXPECT_EQ(r.records[10].size, 2011u);
    EXPECT_EQ(r.records[10].id[1], 11u);
    EXPECT_EQ(r.records[10].id[2], 0xffffffffu);
    EXPECT_EQ(r.records[19].size, 2002u);
}

TEST_F(ReportTest, EachReportEndsTheInterval)
{
    tcp_addsize(80, 1000);
    host_addsize(0x0a000001u, 1000);
    report first = parsed(report_now(1));
    EXPECT_EQ(first.nrecords, 2u);
    // Nothing counted since: the next report is empty, and the earlier,
    // longer datagram leaves nothing behind in it.
    bytes d = report_now(2);
    EXPECT_EQ(d.size(), REPORT_HDR_LEN);
    EXPECT_EQ(parsed(d).nrecords, 0u);
    // A key counted again starts from zero.
    tcp_addsize(80, 7);
    EXPECT_EQ(report_entries(parsed(report_now(3))), (std::vector<std::string>{"tcp 80 7"}));
}

TEST_F(ReportTest, FailedSendIsReportedAndStillEndsTheInterval)
{
    udp_addsize(53, 90);
    int good = sockfd;
    int p[2];
    ASSERT_EQ(pipe(p), 0); // a descriptor that is no socket

    testing::internal::CaptureStderr();
    // sendto on a pipe fails with ENOTSOCK, whose system text follows the "sendto: " prefix in the
    // captured output.
    int r = send_report(p[1], 1, tv(1, 0));
    std::string err = testing::internal::GetCapturedStderr();
    close(p[0]);
    close(p[1]);
    EXPECT_LT(r, 0);
    EXPECT_EQ(err, "sendto: Socket operation on non-socket\n");

    // The counts of the failed report are gone, not carried over.
    udp_datagram d;
    EXPECT_FALSE(udp_recv(rx, d, 100));
    sockfd = good;
    EXPECT_EQ(report_now(1).size(), REPORT_HDR_LEN);
}

TEST_F(ReportTest, StatisticsOfACaptureFileAreZero)
{
    const std::string path = temp_file("one-frame.pcap");
    ASSERT_TRUE(write_pcap(path, DLT_EN10MB, {{ether(0x0806, zeros(46)), 0, 1, 0}}));
    pd = pcap_open_offline(path.c_str(), errbuf);
    ASSERT_NE(pd, nullptr) << errbuf;

    // Distinct non-zero values make a write by the failing call visible. libpcap keeps no
    // statistics for a handle opened on a saved file.
    std::uint32_t rcv = 11, drp = 22, ifd = 33;
    EXPECT_EQ(get_pcapstat(&rcv, &drp, &ifd), -1);
    EXPECT_EQ(rcv, 11u); // left untouched
    EXPECT_EQ(drp, 22u);
    EXPECT_EQ(ifd, 33u);
    report r = parsed(report_now());
    EXPECT_EQ(r.recv_pkts, 0u);
    EXPECT_EQ(r.drop_pkts, 0u);

    // close_pf leaves pd null, so the call after it covers having no capture at all.
    close_pf();
    EXPECT_EQ(pd, nullptr);
    EXPECT_EQ(get_pcapstat(&rcv, &drp, &ifd), -1);
}

TEST(WriteRecord, LengthFollowsTheTypeCode)
{
    struct row {
        std::int32_t type;
        int len;
    };
    // 131 is one past TYPE_HOSTV6 and gets the short form, which shows that the long form belongs
    // to that one code and not to larger codes in general.
    const row rows[] = {{TYPE_ETH, 12}, {TYPE_IP, 12},    {TYPE_TCP, 12},  {TYPE_UDP, 12},  {TYPE_IPV6, 12},
                        {TYPE_UDPV6, 12}, {TYPE_TCPV6, 12}, {TYPE_HOST, 12}, {TYPE_HOSTV6, 24}, {131, 12}};
    for (const row &c : rows) {
        t_node n{};
        n.t_type = c.type;
        n.t_size = 0x01020304;
        // All four id words are filled for every type, so a short record has to leave the last
        // three out by itself.
        n.t_id[0] = 0x11121314u;
        n.t_id[1] = 0x21222324u;
        n.t_id[2] = 0x31323334u;
        n.t_id[3] = 0x41424344u;
        // Eight bytes longer than the longest record, and filled with 0xee below so that a write
        // past the end changes the tail.
        std::uint8_t out[32];
        std::fill(std::begin(out), std::end(out), std::uint8_t{0xee});
        ASSERT_EQ(write_record(&n, out), c.len) << "type " << c.type;
        // The codes fit in one byte, so the other three bytes of the type word are zero: 130 goes
        // out as 00 00 00 82.
        const std::uint8_t t = static_cast<std::uint8_t>(c.type);
        bytes want = {0, 0, 0, t, 1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14};
        const std::uint8_t v6_words[] = {0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44};
        if (c.len == 24)
            for (std::uint8_t b : v6_words)
                want.push_back(b);
        while (want.size() < sizeof out)
            want.push_back(0xee); // nothing written past the record
        EXPECT_EQ(bytes(out, out + sizeof out), want) << "type " << c.type;
    }
}

} // namespace
