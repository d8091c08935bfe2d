// The viewer's per-probe state: lost and restarted sequence numbers, counter growth, intervals, history.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pv_state.h"

namespace {

rp_report make(std::uint32_t seq, double ts, std::uint32_t recv = 0, std::uint32_t drop = 0)
{
    rp_report r{};
    r.seq_no = seq;
    r.ts_sec = static_cast<std::uint32_t>(ts);
    r.ts_usec = static_cast<std::uint32_t>((ts - static_cast<double>(r.ts_sec)) * 1e6 + 0.5);
    r.recv_pkts = recv;
    r.drop_pkts = drop;
    return r;
}

void add(rp_report &r, std::uint32_t type, std::uint32_t size, std::uint32_t id0)
{
    rp_record &rec = r.rec[r.nproto + r.nhost];
    rec = rp_record{type, size, {id0, 0, 0, 0}};
    if (type >= 128)
        r.nhost++;
    else
        r.nproto++;
}

struct seq_step {
    std::uint32_t seq;
    double ts;
};

struct seq_case {
    const char *name;
    std::vector<seq_step> steps;
    std::vector<rp_seq_event> events;
    std::uint64_t lost, restarts, late, duplicates;
};

TEST(ProbeviewState, LostAndRestartedSequenceNumbers)
{
    const seq_case cases[] = {
        {"in order", {{1, 100}, {2, 101}, {3, 102}}, {RP_SEQ_FIRST, RP_SEQ_NEXT, RP_SEQ_NEXT}, 0, 0, 0, 0},
        {"two lost", {{1, 100}, {2, 101}, {5, 104}}, {RP_SEQ_FIRST, RP_SEQ_NEXT, RP_SEQ_GAP}, 2, 0, 0, 0},
        {"many lost", {{10, 100}, {100, 190}}, {RP_SEQ_FIRST, RP_SEQ_GAP}, 89, 0, 0, 0},
        // Joining a probe that already runs loses nothing: the first number seen is the start.
        {"joined late", {{500, 100}, {501, 101}}, {RP_SEQ_FIRST, RP_SEQ_NEXT}, 0, 0, 0, 0},
        {"reordered", {{1, 100}, {3, 102}, {2, 101}}, {RP_SEQ_FIRST, RP_SEQ_GAP, RP_SEQ_LATE}, 0, 0, 1, 0},
        {"copy", {{1, 100}, {2, 101}, {2, 101}}, {RP_SEQ_FIRST, RP_SEQ_NEXT, RP_SEQ_DUPLICATE}, 0, 0, 0, 1},
        {"old copy", {{1, 100}, {2, 101}, {3, 102}, {2, 101}},
         {RP_SEQ_FIRST, RP_SEQ_NEXT, RP_SEQ_NEXT, RP_SEQ_DUPLICATE}, 0, 0, 0, 1},
        {"restart", {{1, 100}, {2, 101}, {3, 102}, {1, 110}, {2, 111}},
         {RP_SEQ_FIRST, RP_SEQ_NEXT, RP_SEQ_NEXT, RP_SEQ_RESTART, RP_SEQ_NEXT}, 0, 1, 0, 0},
        // A replayed capture file starts again at 1 with the file's old time stamps.
        {"replay again", {{1, 100}, {2, 101}, {3, 102}, {1, 100}},
         {RP_SEQ_FIRST, RP_SEQ_NEXT, RP_SEQ_NEXT, RP_SEQ_RESTART}, 0, 1, 0, 0},
        {"restart after one report", {{1, 100}, {1, 105}}, {RP_SEQ_FIRST, RP_SEQ_RESTART}, 0, 1, 0, 0},
        // The restarted probe's first report was lost: the number falls back, the time goes on.
        {"restart, its first lost", {{1, 100}, {2, 101}, {3, 102}, {4, 103}, {2, 120}},
         {RP_SEQ_FIRST, RP_SEQ_NEXT, RP_SEQ_NEXT, RP_SEQ_NEXT, RP_SEQ_RESTART}, 0, 1, 0, 0},
        {"restart then gap", {{7, 100}, {8, 101}, {1, 200}, {4, 203}},
         {RP_SEQ_FIRST, RP_SEQ_NEXT, RP_SEQ_RESTART, RP_SEQ_GAP}, 2, 1, 0, 0},
        // Too far behind to tell which of the lost ones it is: counted late, the loss stays.
        {"straggler beyond the window", {{1, 100}, {70, 169}, {5, 104}},
         {RP_SEQ_FIRST, RP_SEQ_GAP, RP_SEQ_LATE}, 68, 0, 1, 0},
    };
    for (const seq_case &c : cases) {
        pv_state_reset();
        pv_probe *p = pv_probe_get(rp_ip_v4(0x7f000001), 4000, 0);
        ASSERT_EQ(c.steps.size(), c.events.size()) << c.name;
        for (std::size_t i = 0; i < c.steps.size(); i++) {
            const rp_seq_event ev = pv_take_report(p, make(c.steps[i].seq, c.steps[i].ts), static_cast<double>(i));
            EXPECT_EQ(ev, c.events[i]) << c.name << ", step " << i;
        }
        EXPECT_EQ(p->seq.lost, c.lost) << c.name;
        EXPECT_EQ(p->seq.restarts, c.restarts) << c.name;
        EXPECT_EQ(p->seq.late, c.late) << c.name;
        EXPECT_EQ(p->seq.duplicates, c.duplicates) << c.name;
        EXPECT_EQ(p->seq.taken, c.steps.size()) << c.name;
    }
}

TEST(ProbeviewState, CounterGrowthAndIntervals)
{
    pv_state_reset();
    pv_probe *p = pv_probe_get(rp_ip_v4(0x0a000001), 5000, 10.0);
    pv_take_report(p, make(1, 1000.0, 100, 1), 10.0);
    EXPECT_FALSE(p->seq.have_delta);
    EXPECT_EQ(p->seq.interval, 0.0);

    pv_take_report(p, make(2, 1001.5, 250, 4), 10.25);
    EXPECT_TRUE(p->seq.have_delta);
    EXPECT_EQ(p->seq.recv_delta, 150u);
    EXPECT_EQ(p->seq.drop_delta, 3u);
    EXPECT_NEAR(p->seq.interval, 1.5, 1e-6);
    EXPECT_NEAR(p->gap, 0.25, 1e-9);

    // Two reports lost: the time between the stamps covers three intervals.
    pv_take_report(p, make(5, 1007.5, 400, 4), 11.0);
    EXPECT_NEAR(p->seq.interval, 2.0, 1e-6);
    EXPECT_EQ(p->seq.recv_delta, 150u);
    EXPECT_NEAR(p->gap, 0.75, 1e-9);

    // The capture's counters wrap at 2^32.
    pv_take_report(p, make(6, 1009.5, 0xfffffff0u, 4), 12.0);
    pv_take_report(p, make(7, 1011.5, 0x10u, 5), 13.0);
    EXPECT_EQ(p->seq.recv_delta, 0x20u);
    EXPECT_EQ(p->seq.drop_delta, 1u);

    // After a restart the counters start from zero: the growth is the count itself.
    pv_take_report(p, make(1, 2000.0, 30, 0), 14.0);
    EXPECT_EQ(p->seq.restarts, 1u);
    EXPECT_EQ(p->seq.recv_delta, 30u);
    EXPECT_EQ(p->seq.interval, 0.0) << "a new life may run at another interval: learnt afresh";

    // A higher number with an older time stamp is a straggler of the earlier
    // life, not the next report: nothing it carries is taken.
    const std::uint64_t lost = p->seq.lost;
    pv_take_report(p, make(8, 1013.5, 999, 9), 14.5);
    EXPECT_EQ(p->seq.late, 1u);
    EXPECT_EQ(p->seq.lost, lost);
    EXPECT_EQ(p->seq.recv_delta, 30u);
    pv_take_report(p, make(2, 2002.0, 40, 0), 15.0);
    EXPECT_NEAR(p->seq.interval, 2.0, 1e-6);
    EXPECT_EQ(p->seq.recv_delta, 10u);
    EXPECT_EQ(p->seq.restarts, 1u);

    // Rates: bytes * 8 / interval seconds.
    EXPECT_NEAR(pv_rate(*p, 1000), 4000.0, 1e-9);
    pv_probe *q = pv_probe_get(rp_ip_v4(0x0a000002), 5000, 15.0);
    EXPECT_LT(pv_rate(*q, 1000), 0) << "no interval known yet";
}

TEST(ProbeviewState, BadDatagramMessagesAreSpacedPerSender)
{
    pv_state_reset();
    // a is a probe already; b has sent nothing good yet.
    pv_probe *a = pv_probe_get(rp_ip_v4(0xc0000201), 7000, 0);
    pv_take_report(a, make(1, 90), 0);
    rp_check_result magic{RP_MAGIC, 32, 0x1234, 0, -1, {}};
    rp_check_result shortd{RP_SHORT, 3, 0, 0, -1, {}};
    char msg[512];
    ASSERT_TRUE(pv_take_bad(rp_ip_v4(0xc0000201), 7000, magic, 100.0, msg, sizeof msg));
    EXPECT_STREQ(msg, "bad datagram from 192.0.2.1:7000: wrong magic 0x1234 (0x3845 expected) (1 bad so far)");
    EXPECT_FALSE(pv_take_bad(rp_ip_v4(0xc0000201), 7000, shortd, 101.0, msg, sizeof msg));
    EXPECT_FALSE(pv_take_bad(rp_ip_v4(0xc0000201), 7000, magic, 104.9, msg, sizeof msg));
    // Another sender has its own spacing.
    EXPECT_TRUE(pv_take_bad(rp_ip_v4(0xc0000202), 7000, shortd, 102.0, msg, sizeof msg));
    EXPECT_NE(std::string(msg).find("192.0.2.2:7000: short datagram: 3 bytes"), std::string::npos) << msg;
    ASSERT_TRUE(pv_take_bad(rp_ip_v4(0xc0000201), 7000, shortd, 105.0, msg, sizeof msg));
    EXPECT_STREQ(msg, "bad datagram from 192.0.2.1:7000: short datagram: 3 bytes, a report has at least 32 "
                      "(4 bad so far, 2 not shown)");
    EXPECT_EQ(a->badc.bad, 4u);
    EXPECT_EQ(a->badc.by[RP_MAGIC], 2u);
    EXPECT_EQ(a->badc.by[RP_SHORT], 2u);
    EXPECT_EQ(a->seq.taken, 1u) << "a bad datagram is never taken as a report";
    EXPECT_EQ(pv_probe_find(rp_ip_v4(0xc0000202), 7000), nullptr) << "a bad datagram makes no probe record";
    EXPECT_EQ(pv_bad_senders.total, 5u);
    EXPECT_EQ(pv_bad_senders.by[RP_SHORT], 3u);
    // Its first good report brings what it sent before along.
    pv_probe *b = pv_probe_get(rp_ip_v4(0xc0000202), 7000, 106.0);
    EXPECT_EQ(b->badc.bad, 1u);
    EXPECT_EQ(rp_bad_find(&pv_bad_senders, rp_ip_v4(0xc0000202), 7000), nullptr);
}

TEST(ProbeviewState, JunkFromThousandsOfSendersLeavesProbesAlone)
{
    pv_state_reset();
    pv_probe *real = pv_probe_get(rp_ip_v4(0x0a000001), 7000, 0);
    pv_take_report(real, make(1, 100), 0);
    pv_take_report(real, make(2, 101), 1);
    // 3,000 junk senders in one second: more than the bad-sender table holds.
    const rp_check_result junk{RP_MAGIC, 40, 0xeeee, 0, -1, {}};
    int lines = 0;
    char msg[512];
    for (int i = 0; i < 3000; i++)
        lines += pv_take_bad(rp_ip_v4(0xc6336400u + static_cast<std::uint32_t>(i / 1000)), static_cast<std::uint16_t>(10000 + i),
                             junk, 2.0 + i / 3000.0, msg, sizeof msg)
                     ? 1
                     : 0;
    EXPECT_LE(lines, RP_MSG_BURST) << "messages are limited for all senders together";
    EXPECT_GE(lines, 1);
    EXPECT_EQ(pv_bad_senders.total, 3000u);
    EXPECT_EQ(pv_bad_senders.by[RP_MAGIC], 3000u);
    EXPECT_EQ(pv_bad_senders.lru.size(), RP_BAD_SENDERS);
    EXPECT_EQ(pv_bad_senders.forgotten, 3000u - RP_BAD_SENDERS);
    // The real probe goes on where it was: its next report is the next one, not a first.
    pv_probe *again = pv_probe_get(rp_ip_v4(0x0a000001), 7000, 3);
    EXPECT_EQ(again, real);
    EXPECT_EQ(pv_take_report(again, make(3, 102), 3), RP_SEQ_NEXT);
    // After a quiet spell the overall allowance is back, and the message says how many were held.
    ASSERT_TRUE(pv_take_bad(rp_ip_v4(0xc6336400u), 9, junk, 200.0, msg, sizeof msg));
    EXPECT_NE(std::string(msg).find("other senders not shown"), std::string::npos) << msg;
}

TEST(ProbeviewState, FromNetworks)
{
    // The network as text again and its length over the 16-byte form, which
    // an IPv4 network takes 96 bits past its own.
    struct net_case {
        const char *text;
        bool ok;
        const char *addr;
        int len;
    };
    const net_case cases[] = {
        {"10.1.2.3/8", true, "10.0.0.0", 104},
        {"192.0.2.7", true, "192.0.2.7", 128},
        {"0.0.0.0/0", true, "0.0.0.0", 96},
        {"198.51.100.130/25", true, "198.51.100.128", 121},
        {"2001:db8::/32", true, "2001:db8::", 32},
        {"2001:db8:ffff::1/33", true, "2001:db8:8000::", 33},
        {"2001:db8::7", true, "2001:db8::7", 128},
        {"::/0", true, "::", 0},
        {"fe80::1/10", true, "fe80::", 10},
        {"10.0.0.0/33", false, "", 0},
        {"2001:db8::/129", false, "", 0},
        {"10.0.0/8", false, "", 0},
        {"10.0.0.0/", false, "", 0},
        {"/8", false, "", 0},
        {"10.0.0.0/8x", false, "", 0},
        {"2001:db8::/-1", false, "", 0},
        {"[2001:db8::]/32", false, "", 0},
        {"2001:db8:::/32", false, "", 0},
        {"host.example", false, "", 0},
    };
    for (const net_case &c : cases) {
        rp_net n{};
        ASSERT_EQ(rp_net_parse(c.text, &n), c.ok) << c.text;
        if (!c.ok)
            continue;
        char a[64];
        rp_ip_text(n.addr, a, sizeof a);
        EXPECT_STREQ(a, c.addr) << c.text;
        EXPECT_EQ(n.len, c.len) << c.text;
    }

    // Which senders a -from list lets in, IPv4 and IPv6 mixed.
    rp_net nets[3];
    ASSERT_TRUE(rp_net_parse("10.0.0.0/8", &nets[0]));
    ASSERT_TRUE(rp_net_parse("192.0.2.1", &nets[1]));
    ASSERT_TRUE(rp_net_parse("2001:db8::/32", &nets[2]));
    struct from_case {
        const char *sender;
        int nnets;
        bool allowed;
    };
    const from_case froms[] = {
        {"1.2.3.4", 0, true},          // no -from takes everyone
        {"2001:db9::1", 0, true},
        {"10.255.255.255", 3, true},
        {"192.0.2.1", 3, true},
        {"192.0.2.2", 3, false},
        {"11.0.0.0", 3, false},
        {"2001:db8::1", 3, true},
        {"2001:db8:ffff:ffff::9", 3, true},
        {"2001:db9::1", 3, false},
        {"::ffff:10.0.0.1", 3, true},  // an IPv4-mapped sender is the IPv4 one
        {"::a00:1", 3, false},         // an IPv4-compatible address is not
        {"2001:db8::1", 2, false},     // IPv4 networks never take IPv6 senders
    };
    for (const from_case &c : froms) {
        rp_ip a{};
        ASSERT_TRUE(rp_ip_parse(c.sender, &a)) << c.sender;
        EXPECT_EQ(rp_from_allows(nets, c.nnets, a), c.allowed) << c.sender << " with " << c.nnets << " networks";
    }
    rp_net all6{};
    ASSERT_TRUE(rp_net_parse("::/0", &all6));
    rp_ip v4{};
    ASSERT_TRUE(rp_ip_parse("192.0.2.1", &v4));
    EXPECT_TRUE(rp_from_allows(&all6, 1, v4)) << "::/0 holds the mapped IPv4 addresses too";
}

TEST(ProbeviewState, SenderNamesReadBack)
{
    // How a sender is named, and whether that text (and others) reads back.
    struct name_case {
        const char *sender;  // address as given
        std::uint16_t port;
        const char *name;
    };
    const name_case names[] = {
        {"192.0.2.7", 40123, "192.0.2.7:40123"},
        {"::ffff:192.0.2.7", 40123, "192.0.2.7:40123"},
        {"2001:db8::1", 40000, "[2001:db8::1]:40000"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 1, "[2001:db8::1]:1"},
        {"2001:db8:0:1:1:1:1:1", 7288, "[2001:db8:0:1:1:1:1:1]:7288"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"fe80::1", 0, "[fe80::1]:0"},
        {"::1", 5, "[::1]:5"},
    };
    for (const name_case &c : names) {
        rp_ip a{};
        ASSERT_TRUE(rp_ip_parse(c.sender, &a)) << c.sender;
        char who[RP_SENDER_NAME_LEN];
        rp_sender_name(a, c.port, who, sizeof who);
        EXPECT_STREQ(who, c.name) << c.sender;
        rp_peer back{};
        ASSERT_TRUE(rp_peer_parse(who, &back)) << who;
        EXPECT_EQ(back, (rp_peer{a, c.port})) << who;
    }
    char longest[RP_SENDER_NAME_LEN];
    rp_ip max{};
    max.b.fill(0xff);
    rp_sender_name(max, 65535, longest, sizeof longest);
    EXPECT_EQ(std::strlen(longest) + 1, sizeof longest - 8) << "room to spare for the longest name: " << longest;

    // Texts that do not name a sender: each sender has exactly one name.
    const char *bad[] = {
        "2001:db8::1:40000",      // an IPv6 address needs its brackets
        "[192.0.2.7]:40000",      // and an IPv4 one has none
        "[::ffff:192.0.2.7]:1",   // a mapped address is named as IPv4
        "[2001:db8::1]",          "[2001:db8::1]:",       "[2001:db8::1]:65536", "[2001:db8::1]40000",
        "192.0.2.7",              "192.0.2.7:",           "192.0.2.7:-1",        "192.0.2.7:1x",
        "host.example:40000",     "[2001:db8::1%eth0]:1", "",                    "[]:1",
    };
    for (const char *b : bad) {
        rp_peer p{};
        EXPECT_FALSE(rp_peer_parse(b, &p)) << b;
    }
}

TEST(ProbeviewState, SendersAreKeptApartAndRecycledWhenAllAreTaken)
{
    pv_state_reset();
    for (int i = 0; i < PV_MAX_PROBES; i++) {
        pv_probe *p = pv_probe_get(rp_ip_v4(0x0a000000u + static_cast<std::uint32_t>(i)), 7288, static_cast<double>(i));
        pv_take_report(p, make(static_cast<std::uint32_t>(i + 1), 100), static_cast<double>(i));
    }
    // Same address, other port: another probe.
    pv_probe *a = pv_probe_get(rp_ip_v4(0x0a000005), 7288, 100);
    EXPECT_EQ(a->seq.last_seq, 6u);
    pv_probe *list[PV_MAX_PROBES];
    EXPECT_EQ(pv_probe_list(list, PV_MAX_PROBES), PV_MAX_PROBES);
    // One more sender: the least recently heard (10.0.0.0, heard at 0) makes room.
    pv_probe *n = pv_probe_get(rp_ip_v4(0x0b000001), 9, 200);
    EXPECT_FALSE(n->seq.have_last);
    pv_probe *again = pv_probe_get(rp_ip_v4(0x0a000000), 7288, 201);
    EXPECT_FALSE(again->seq.have_last) << "the oldest sender should have been recycled";
    pv_probe *kept = pv_probe_get(rp_ip_v4(0x0a000005), 7288, 202);
    EXPECT_EQ(kept->seq.last_seq, 6u);
    // The list comes sorted by address.
    const int np = pv_probe_list(list, PV_MAX_PROBES);
    for (int i = 1; i < np; i++)
        EXPECT_LT(list[i - 1]->addr, list[i]->addr);
}

TEST(ProbeviewState, EntryHistoryCoversTheLastMinute)
{
    pv_state_reset();
    pv_probe *p = pv_probe_get(rp_ip_v4(0x7f000001), 1, 0);
    // Port 80 in reports 1, 2 and 4; port 22 only in report 3.
    const std::uint32_t sizes80[] = {100, 200, 0, 400};
    for (std::uint32_t i = 0; i < 4; i++) {
        rp_report r = make(i + 1, 1000.0 + i);
        if (sizes80[i] > 0)
            add(r, 16, sizes80[i], 80);
        if (i == 2)
            add(r, 16, 50, 22);
        pv_take_report(p, r, static_cast<double>(i));
    }
    rp_record r80{16, 0, {80, 0, 0, 0}};
    rp_record r22{16, 0, {22, 0, 0, 0}};
    rp_record r53{17, 0, {80, 0, 0, 0}}; // same number, other kind: never seen
    std::uint32_t v[PV_HIST];
    ASSERT_EQ(pv_entry_history(*p, r80, v, PV_HIST), 4);
    EXPECT_EQ(std::vector<std::uint32_t>(v, v + 4), (std::vector<std::uint32_t>{100, 200, 0, 400}));
    ASSERT_EQ(pv_entry_history(*p, r22, v, PV_HIST), 4);
    EXPECT_EQ(std::vector<std::uint32_t>(v, v + 4), (std::vector<std::uint32_t>{0, 0, 50, 0}));
    ASSERT_EQ(pv_entry_history(*p, r53, v, PV_HIST), 4);
    EXPECT_EQ(std::vector<std::uint32_t>(v, v + 4), (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(pv_entry_history(*p, r80, v, 2), 2);
    EXPECT_EQ(v[1], 400u) << "a shorter window ends at the newest report";

    // At one report a second the window holds 60 reports; at ten seconds, 6.
    EXPECT_EQ(pv_history_len(*p), 60);
    p->seq.interval = 10.0;
    EXPECT_EQ(pv_history_len(*p), 6);
    p->seq.interval = 0.25;
    EXPECT_EQ(pv_history_len(*p), PV_HIST);
}

TEST(ProbeviewState, EntryPoolRecyclesTheLongestAbsent)
{
    pv_state_reset();
    pv_probe *p = pv_probe_get(rp_ip_v4(0x7f000001), 1, 0);
    // 20 new keys per report: after 8 reports 160 keys have been seen, more than the pool holds.
    std::uint32_t key = 1;
    for (std::uint32_t i = 0; i < 8; i++) {
        rp_report r = make(i + 1, 1000.0 + i);
        for (int k = 0; k < 10; k++)
            add(r, 17, 10 * (i + 1), key++);
        for (int k = 0; k < 10; k++)
            add(r, 129, 10 * (i + 1), key++);
        pv_take_report(p, r, static_cast<double>(i));
    }
    std::uint32_t v[PV_HIST];
    // The newest report's keys are all still there with their bytes.
    for (std::uint32_t k = key - 20; k < key; k++) {
        rp_record rec{k < key - 10 ? 17u : 129u, 0, {k, 0, 0, 0}};
        ASSERT_EQ(pv_entry_history(*p, rec, v, PV_HIST), 8);
        EXPECT_EQ(v[7], 80u) << "key " << k;
    }
    // The first report's keys made room.
    rp_record first{17, 0, {1, 0, 0, 0}};
    pv_entry_history(*p, first, v, PV_HIST);
    EXPECT_EQ(v[0], 0u);
}

} // namespace
