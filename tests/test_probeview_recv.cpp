// The real probeview program fed crafted datagrams over UDP: bad ones refused and counted, good ones shown, none lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "pcapwrite.h"
#include "proc.h"
#include "viewer.h"
#include "test_probeview_wire.h"

namespace {

// jq -r filter over the viewer's JSON lines.
std::vector<std::string> jq_r(const std::string &text, const std::string &filter)
{
    // With -r jq prints strings without their JSON quotes, so the tests can compare the lines with
    // plain text.
    return jq(text, {"-r", filter});
}

// Counts matches by searching again one character after each hit, so overlapping matches count
// too. The needle must not be empty: an empty one matches at every position and gives the length
// of hay plus one.
int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

// A valid report whose counters grow with seq, so that expected differences can be worked out by
// hand: recv is 10 * seq, hence going from seq 2 to 4 gives a delta of 20. The time stamp is ts +
// seq. It carries a protocol record (16) before a host record (129), the order the viewer insists
// on.
wire good(std::uint32_t seq, std::uint32_t ts = 1700000000)
{
    whdr h;
    h.seq = seq;
    h.ts_sec = ts + seq;
    h.recv = 10 * seq;
    return wreport(h, {{16, 100 * seq, {80, 0, 0, 0}}, {129, 100 * seq, {0xc0000201, 0, 0, 0}}});
}

// One datagram the viewer must refuse; message is the text expected right after the sender's
// address on standard error.
struct bad_case {
    const char *name;
    wire bytes;
    const char *message;
};

// Each datagram breaks one rule, and the lengths in the messages follow from the layout: a header
// of 32 bytes, then 12 bytes for a protocol or IPv4 host record and 24 for an IPv6 one. One short
// record therefore ends at 32 + 12 = 44, and one IPv6 record at 32 + 24 = 56.
std::vector<bad_case> bad_cases()
{
    whdr magic;
    magic.magic = 0x1234;
    whdr version;
    version.version = 0x0107;
    whdr n21;
    n21.nrecords = 21;
    whdr n3;
    n3.nrecords = 3;
    // As many real records as the header claims, so the length agrees and the limit of 20 is what
    // refuses the datagram.
    std::vector<wrec> recs21(21, wrec{16, 1, {1, 0, 0, 0}});
    wire v4_as_v6 = wreport({}, {{130, 5, {0xc0000201, 0, 0, 0}}});
    // Byte 35 is the low byte of the first record's type, which starts right after the 32-byte
    // header. Turning 130 into 129 makes the record end at 44 by its type while the datagram still
    // has 56 bytes.
    v4_as_v6[35] = 129; // an IPv4 host record that carries 24 bytes
    const wire g = good(1);
    return {
        {"empty", {}, "short datagram: 0 bytes"},
        {"short", wire(g.begin(), g.begin() + 20), "short datagram: 20 bytes"},
        {"wrong magic", wreport(magic, {}), "wrong magic 0x1234"},
        {"wrong version", wreport(version, {}), "wrong version 0x0107"},
        {"nrecords 21", wreport(n21, recs21), "nrecords 21, at most 20"},
        {"length not matching", wreport(n3, {{16, 1, {1, 0, 0, 0}}}), "length 44 does not match the records"},
        {"24 bytes where 12 belong", v4_as_v6, "length 56 does not match the records: 1 records end at 44"},
        {"host before protocol", wreport({}, {{129, 5, {1, 0, 0, 0}}, {16, 5, {2, 0, 0, 0}}}),
         "protocol record 1 (type 16) after a host record"},
    };
}

// Refused datagrams must not count towards -count: the eight cases make it 17, and if a bad one
// were counted the viewer would stop before the last good reports and the line counts below would
// fail.
TEST(ProbeviewRecv, MalformedDatagramsAreRefusedCountedAndReported)
{
    REQUIRE_JQ();
    const std::vector<bad_case> cases = bad_cases();
    std::uint16_t port = free_udp_port();
    // One good report from the steady sender, then per case a bad datagram and a good
    // report from a sender of its own, then another good one from the steady sender.
    const int want = 1 + 2 * static_cast<int>(cases.size());
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-count", std::to_string(want)})) << v.result.err;
    wsender steady;
    ASSERT_TRUE(steady.send(good(1), port));
    std::vector<std::unique_ptr<wsender>> senders;
    for (std::size_t i = 0; i < cases.size(); i++) {
        // A new socket per case gives each its own port, and so its own probe in the viewer, which
        // ties the bad count and the message to one case. Keeping the senders in the vector holds
        // the ports until they are looked up below.
        senders.push_back(std::make_unique<wsender>());
        ASSERT_TRUE(senders.back()->send(cases[i].bytes, port)) << cases[i].name;
        ASSERT_TRUE(senders.back()->send(good(1), port));
        // The steady sender used seq 1 before the loop, so case 0 goes with seq 2 and its numbers
        // run on without a gap.
        ASSERT_TRUE(steady.send(good(static_cast<std::uint32_t>(i + 2)), port));
    }
    ASSERT_TRUE(wait_program(v, 10000)) << "the viewer did not stop after " << want << " reports";
    EXPECT_EQ(v.result.status, 0) << v.result.err;

    const std::string sp = std::to_string(steady.port());
    // The fields are seq, lost, bad and the number of records, so the third line must read "3 0 0
    // 2": other senders' bad datagrams leave this probe's counters alone.
    const std::vector<std::string> steady_lines =
        jq_r(v.result.out, "select(.probe == \"127.0.0.1:" + sp + "\") | \"\\(.seq) \\(.lost) \\(.bad) \\(.records | length)\"");
    ASSERT_EQ(steady_lines.size(), cases.size() + 1) << v.result.out;
    for (std::size_t i = 0; i < steady_lines.size(); i++)
        EXPECT_EQ(steady_lines[i], std::to_string(i + 1) + " 0 0 2");
    for (std::size_t i = 0; i < cases.size(); i++) {
        const std::string who = "127.0.0.1:" + std::to_string(senders[i]->port());
        const std::vector<std::string> l = jq_r(v.result.out, "select(.probe == \"" + who + "\") | \"\\(.seq) \\(.bad)\"");
        ASSERT_EQ(l.size(), 1u) << cases[i].name << ": only the good report is shown";
        EXPECT_EQ(l[0], "1 1") << cases[i].name << ": the bad datagram is counted";
        EXPECT_NE(v.result.err.find("bad datagram from " + who + ": " + cases[i].message), std::string::npos)
            << cases[i].name << ":\n" << v.result.err;
    }
    // The total shows that no case was reported twice and that nothing was blamed on the steady
    // sender.
    EXPECT_EQ(count_of(v.result.err, "bad datagram from"), static_cast<int>(cases.size())) << v.result.err;
}

TEST(ProbeviewRecv, AFloodOfBadDatagramsGivesOneMessage)
{
    REQUIRE_JQ();
    std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-count", "1"})) << v.result.err;
    wsender s;
    // Seven bytes are less than a header, so each of these is refused. The good report after them
    // ends the viewer through -count 1 and carries the count: one message, yet .bad is 200.
    for (int i = 0; i < 200; i++)
        ASSERT_TRUE(s.send(wire(7, 0xee), port));
    ASSERT_TRUE(s.send(good(1), port));
    ASSERT_TRUE(wait_program(v, 10000));
    EXPECT_EQ(v.result.status, 0);
    EXPECT_EQ(count_of(v.result.err, "bad datagram from"), 1) << v.result.err;
    EXPECT_EQ(jq_r(v.result.out, ".bad"), std::vector<std::string>{"200"});
}

TEST(ProbeviewRecv, OnlyTheFromNetworksAreTaken)
{
    REQUIRE_JQ();
    std::uint16_t port = free_udp_port();
    bg_process v;
    // Both forms of -from are tried: a bare address, which takes that host alone, and a network
    // with its prefix length.
    ASSERT_TRUE(start_viewer(v, port, {"-count", "2", "-from", "127.0.0.2", "-from", "127.0.1.0/24"})) << v.result.err;
    wsender outside("127.0.0.1");
    wsender inside("127.0.0.2");
    wsender inside_net("127.0.1.9");
    for (std::uint32_t s = 1; s <= 3; s++)
        ASSERT_TRUE(outside.send(good(s), port));
    ASSERT_TRUE(outside.send(wire(7, 0xee), port)); // junk from outside is not even looked at
    // The accepted reports go last, because the second of them ends the viewer; the four outside
    // datagrams, three good and one junk, have to arrive before that to be counted.
    ASSERT_TRUE(inside.send(good(1), port));
    ASSERT_TRUE(inside_net.send(good(1), port));
    ASSERT_TRUE(wait_program(v, 10000));
    EXPECT_EQ(v.result.status, 0) << v.result.err;
    std::vector<std::string> who = jq_r(v.result.out, ".probe");
    // The two probes send from different sockets, so the test does not depend on which comes
    // first.
    std::sort(who.begin(), who.end());
    EXPECT_EQ(who, (std::vector<std::string>{"127.0.0.2:" + std::to_string(inside.port()),
                                             "127.0.1.9:" + std::to_string(inside_net.port())}));
    EXPECT_EQ(count_of(v.result.err, "bad datagram"), 0) << v.result.err;
    EXPECT_NE(v.result.err.find("4 datagrams came from outside the -from networks"), std::string::npos) << v.result.err;

    // An IPv4 prefix has at most 32 bits, so /40 must be refused at start-up.
    const proc_result bad = run_program({PROBEVIEW_BIN, "-from", "10.0.0.0/40"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("-from needs a network"), std::string::npos) << bad.err;
}

TEST(ProbeviewRecv, LostAndRestartedSequenceNumbers)
{
    REQUIRE_JQ();
    std::uint16_t port = free_udp_port();
    // 1 2 4 5 6: one lost; then the probe starts again: 1 2 (later time stamps); then 5: two lost.
    const std::uint32_t seqs[] = {1, 2, 4, 5, 6, 1, 2, 5};
    // Added to the time stamp of the report at the same index. The second seq 1 is stamped
    // 1700001001, later than the 1700000006 of seq 6 before it, which makes it a restart and not
    // an old report arriving late.
    const std::uint32_t base[] = {0, 0, 0, 0, 0, 1000, 1000, 1000};
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-count", std::to_string(std::size(seqs))})) << v.result.err;
    wsender s;
    for (std::size_t i = 0; i < std::size(seqs); i++)
        ASSERT_TRUE(s.send(good(seqs[i], 1700000000 + base[i]), port));
    ASSERT_TRUE(wait_program(v, 10000));
    // lost is a running total that survives the restart: 1 for the missing 3, then 2 more for 3
    // and 4, giving 3. The first report has no delta. After the restart the delta counts from
    // zero, so seq 1 gives 10 and not 10 - 60; the last one is 50 - 20 = 30.
    EXPECT_EQ(jq_r(v.result.out, "\"\\(.seq) \\(.event) \\(.lost) \\(.restarts) \\(.received_delta)\""),
              (std::vector<std::string>{"1 first 0 0 null", "2 next 0 0 10", "4 gap 1 0 20", "5 next 1 0 10",
                                        "6 next 1 0 10", "1 restart 1 1 10", "2 next 1 1 10", "5 gap 3 1 30"}));
}

TEST(ProbeviewRecv, ABurstOfThousandsOfReportsArrivesWhole)
{
    REQUIRE_JQ();
    std::uint16_t port = free_udp_port();
    constexpr int N = 5000;
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-count", std::to_string(N)})) << v.result.err;
    // The viewer says at start-up when the kernel granted it a smaller receive buffer than it
    // asked for. The burst could then overflow it through no fault of the viewer, so the test is
    // skipped, except in CI, where the machine is expected to allow the size.
    if (v.result.err.find("the receive buffer is only") != std::string::npos) {
        stop_program(v);
        if (running_in_ci())
            FAIL() << "the receive buffer is too small for the burst: " << v.result.err;
        GTEST_SKIP() << "net.core.rmem_max keeps the receive buffer too small here: " << v.result.err;
    }
    wsender s;
    // As fast as the socket takes them, the way a probe replaying a file sends.
    for (std::uint32_t i = 1; i <= N; i++)
        ASSERT_TRUE(s.send(good(i), port));
    // The result is kept so that a viewer still waiting can be stopped first: a failing
    // ASSERT_TRUE leaves the test at once.
    const bool ended = wait_program(v, 30000);
    if (!ended)
        stop_program(v);
    ASSERT_TRUE(ended) << "not all " << N << " reports arrived: "
                       << count_of(v.result.out, "\n") << " lines\n" << v.result.err;
    EXPECT_EQ(v.result.status, 0);
    const std::vector<std::string> seqs = jq_r(v.result.out, ".seq");
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(N));
    // ASSERT_EQ ends the test at the first report out of place, where EXPECT_EQ could print
    // thousands of failures.
    for (int i = 0; i < N; i++)
        ASSERT_EQ(seqs[static_cast<std::size_t>(i)], std::to_string(i + 1)) << "report " << i;
    // As lost is a running total, the last report's value covers the whole burst.
    EXPECT_EQ(jq_r(v.result.out, "select(.seq == " + std::to_string(N) + ") | .lost"), std::vector<std::string>{"0"});
    EXPECT_EQ(v.result.err.find("dropped"), std::string::npos) << v.result.err;
}

TEST(ProbeviewRecv, MulticastGroupOnlyTakesTheGroupsDatagrams)
{
    REQUIRE_ROOT();
    REQUIRE_JQ();
    netns ns;
    std::string why;
    ASSERT_TRUE(netns_create(ns, "pvmc", &why)) << why;
    ASSERT_TRUE(netns_multicast_on_lo(ns, &why)) << why;
    for (const char *group : {"224.8.8.0", "239.1.2.3"}) {
        std::uint16_t port = free_udp_port();
        bg_process v;
        std::vector<std::string> extra = {"-count", "2", "-multicast"};
        if (std::string(group) != "224.8.8.0") {
            extra.push_back(group);
            extra.push_back("127.0.0.1");
        }
        ASSERT_TRUE(start_viewer(v, port, extra, &ns)) << v.result.err;
        EXPECT_NE(v.result.err.find(std::string("receiving on group ") + group), std::string::npos) << v.result.err;
        {
            netns_enter in(ns);
            ASSERT_TRUE(in.ok);
            // A socket belongs to the network namespace it was created in, so the sender has to be
            // made after entering.
            wsender s;
            in_addr lo{};
            lo.s_addr = htonl(INADDR_LOOPBACK);
            // Sends the group's datagrams out through loopback, rather than leaving the interface
            // to the routing table.
            ASSERT_EQ(setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
            // Sent to the port but not to the group: not for this viewer.
            ASSERT_TRUE(s.send(good(1), port, "127.0.0.1"));
            ASSERT_TRUE(s.send(good(2), port, group));
            ASSERT_TRUE(s.send(good(3), port, group));
        }
        ASSERT_TRUE(wait_program(v, 10000)) << v.result.err;
        EXPECT_EQ(jq_r(v.result.out, ".seq"), (std::vector<std::string>{"2", "3"})) << group;
    }
}

TEST(ProbeviewRecv, UsageAndBadOptions)
{
    const proc_result h = run_program({PROBEVIEW_BIN, "-help"});
    EXPECT_EQ(h.status, 0);
    // rfind with position 0 can match at the very start only, so this checks that the help begins
    // with the usage line.
    EXPECT_EQ(h.out.rfind("usage: probeview [options]", 0), 0u) << h.out;
    for (const char *opt : {"-port", "-multicast", "-json", "-resolve", "-count", "-help"})
        EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
    const proc_result b = run_program({PROBEVIEW_BIN, "-port", "none"});
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find("probeview: -port needs a port number"), std::string::npos) << b.err;
    EXPECT_NE(b.err.find("usage: probeview"), std::string::npos) << b.err;
    // The port is taken already: a clear message, not a silent viewer.
    wsender taken;
    // The sender's socket is still open and holds its port, so the viewer's own bind has to fail.
    const proc_result t = run_program({PROBEVIEW_BIN, "-json", "-port", std::to_string(taken.port())});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find("probeview: bind: Address already in use"), std::string::npos) << t.err;
}

} // namespace
