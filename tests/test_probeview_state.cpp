// The viewer's per-probe state: lost and restarted sequence numbers, counter growth, intervals, history.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pv_state.h"

namespace {

pv_report make(std::uint32_t seq, double ts, std::uint32_t recv = 0, std::uint32_t drop = 0)
{
    pv_report r{};
    r.seq_no = seq;
    r.ts_sec = static_cast<std::uint32_t>(ts);
    r.ts_usec = static_cast<std::uint32_t>((ts - static_cast<double>(r.ts_sec)) * 1e6 + 0.5);
    r.recv_pkts = recv;
    r.drop_pkts = drop;
    return r;
}

void add(pv_report &r, std::uint32_t type, std::uint32_t size, std::uint32_t id0)
{
    pv_record &rec = r.rec[r.nproto + r.nhost];
    rec = pv_record{type, size, {id0, 0, 0, 0}};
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
    std::vector<pv_seq_event> events;
    std::uint64_t lost, restarts, late, duplicates;
};

TEST(ProbeviewState, LostAndRestartedSequenceNumbers)
{
    const seq_case cases[] = {
        {"in order", {{1, 100}, {2, 101}, {3, 102}}, {PV_SEQ_FIRST, PV_SEQ_NEXT, PV_SEQ_NEXT}, 0, 0, 0, 0},
        {"two lost", {{1, 100}, {2, 101}, {5, 104}}, {PV_SEQ_FIRST, PV_SEQ_NEXT, PV_SEQ_GAP}, 2, 0, 0, 0},
        {"many lost", {{10, 100}, {100, 190}}, {PV_SEQ_FIRST, PV_SEQ_GAP}, 89, 0, 0, 0},
        // Joining a probe that already runs loses nothing: the first number seen is the start.
        {"joined late", {{500, 100}, {501, 101}}, {PV_SEQ_FIRST, PV_SEQ_NEXT}, 0, 0, 0, 0},
        {"reordered", {{1, 100}, {3, 102}, {2, 101}}, {PV_SEQ_FIRST, PV_SEQ_GAP, PV_SEQ_LATE}, 0, 0, 1, 0},
        {"copy", {{1, 100}, {2, 101}, {2, 101}}, {PV_SEQ_FIRST, PV_SEQ_NEXT, PV_SEQ_DUPLICATE}, 0, 0, 0, 1},
        {"old copy", {{1, 100}, {2, 101}, {3, 102}, {2, 101}},
         {PV_SEQ_FIRST, PV_SEQ_NEXT, PV_SEQ_NEXT, PV_SEQ_DUPLICATE}, 0, 0, 0, 1},
        {"restart", {{1, 100}, {2, 101}, {3, 102}, {1, 110}, {2, 111}},
         {PV_SEQ_FIRST, PV_SEQ_NEXT, PV_SEQ_NEXT, PV_SEQ_RESTART, PV_SEQ_NEXT}, 0, 1, 0, 0},
        // A replayed capture file starts again at 1 with the file's old time stamps.
        {"replay again", {{1, 100}, {2, 101}, {3, 102}, {1, 100}},
         {PV_SEQ_FIRST, PV_SEQ_NEXT, PV_SEQ_NEXT, PV_SEQ_RESTART}, 0, 1, 0, 0},
        {"restart after one report", {{1, 100}, {1, 105}}, {PV_SEQ_FIRST, PV_SEQ_RESTART}, 0, 1, 0, 0},
        // The restarted probe's first report was lost: the number falls back, the time goes on.
        {"restart, its first lost", {{1, 100}, {2, 101}, {3, 102}, {4, 103}, {2, 120}},
         {PV_SEQ_FIRST, PV_SEQ_NEXT, PV_SEQ_NEXT, PV_SEQ_NEXT, PV_SEQ_RESTART}, 0, 1, 0, 0},
        {"restart then gap", {{7, 100}, {8, 101}, {1, 200}, {4, 203}},
         {PV_SEQ_FIRST, PV_SEQ_NEXT, PV_SEQ_RESTART, PV_SEQ_GAP}, 2, 1, 0, 0},
        // Too far behind to tell which of the lost ones it is: counted late, the loss stays.
        {"straggler beyond the window", {{1, 100}, {70, 169}, {5, 104}},
         {PV_SEQ_FIRST, PV_SEQ_GAP, PV_SEQ_LATE}, 68, 0, 1, 0},
    };
    for (const seq_case &c : cases) {
        pv_state_reset();
        pv_probe *p = pv_probe_get(0x7f000001, 4000, 0);
        ASSERT_EQ(c.steps.size(), c.events.size()) << c.name;
        for (std::size_t i = 0; i < c.steps.size(); i++) {
            const pv_seq_event ev = pv_take_report(p, make(c.steps[i].seq, c.steps[i].ts), static_cast<double>(i));
            EXPECT_EQ(ev, c.events[i]) << c.name << ", step " << i;
        }
        EXPECT_EQ(p->lost, c.lost) << c.name;
        EXPECT_EQ(p->restarts, c.restarts) << c.name;
        EXPECT_EQ(p->late, c.late) << c.name;
        EXPECT_EQ(p->duplicates, c.duplicates) << c.name;
        EXPECT_EQ(p->taken, c.steps.size()) << c.name;
    }
}

TEST(ProbeviewState, CounterGrowthAndIntervals)
{
    pv_state_reset();
    pv_probe *p = pv_probe_get(0x0a000001, 5000, 10.0);
    pv_take_report(p, make(1, 1000.0, 100, 1), 10.0);
    EXPECT_FALSE(p->have_delta);
    EXPECT_EQ(p->interval, 0.0);

    pv_take_report(p, make(2, 1001.5, 250, 4), 10.25);
    EXPECT_TRUE(p->have_delta);
    EXPECT_EQ(p->recv_delta, 150u);
    EXPECT_EQ(p->drop_delta, 3u);
    EXPECT_NEAR(p->interval, 1.5, 1e-6);
    EXPECT_NEAR(p->gap, 0.25, 1e-9);

    // Two reports lost: the time between the stamps covers three intervals.
    pv_take_report(p, make(5, 1007.5, 400, 4), 11.0);
    EXPECT_NEAR(p->interval, 2.0, 1e-6);
    EXPECT_EQ(p->recv_delta, 150u);
    EXPECT_NEAR(p->gap, 0.75, 1e-9);

    // The capture's counters wrap at 2^32.
    pv_take_report(p, make(6, 1009.5, 0xfffffff0u, 4), 12.0);
    pv_take_report(p, make(7, 1011.5, 0x10u, 5), 13.0);
    EXPECT_EQ(p->recv_delta, 0x20u);
    EXPECT_EQ(p->drop_delta, 1u);

    // After a restart the counters start from zero: the growth is the count itself.
    pv_take_report(p, make(1, 2000.0, 30, 0), 14.0);
    EXPECT_EQ(p->restarts, 1u);
    EXPECT_EQ(p->recv_delta, 30u);
    EXPECT_NEAR(p->interval, 2.0, 1e-6); // kept across the restart

    // A time stamp that goes backwards keeps the last interval rather than a negative one.
    pv_take_report(p, make(2, 1999.0, 40, 0), 15.0);
    EXPECT_NEAR(p->interval, 2.0, 1e-6);
    EXPECT_EQ(p->recv_delta, 10u);

    // Rates: bytes * 8 / interval seconds.
    EXPECT_NEAR(pv_rate(*p, 1000), 4000.0, 1e-9);
    pv_probe *q = pv_probe_get(0x0a000002, 5000, 15.0);
    EXPECT_LT(pv_rate(*q, 1000), 0) << "no interval known yet";
}

TEST(ProbeviewState, BadDatagramMessagesAreSpacedPerSender)
{
    pv_state_reset();
    pv_probe *a = pv_probe_get(0xc0000201, 7000, 0);
    pv_probe *b = pv_probe_get(0xc0000202, 7000, 0);
    pv_check_result magic{PV_MAGIC, 32, 0x1234, 0, -1};
    pv_check_result shortd{PV_SHORT, 3, 0, 0, -1};
    char msg[512];
    ASSERT_TRUE(pv_take_bad(a, magic, 100.0, msg, sizeof msg));
    EXPECT_STREQ(msg, "bad datagram from 192.0.2.1:7000: wrong magic 0x1234 (0x3845 expected) (1 bad so far)");
    EXPECT_FALSE(pv_take_bad(a, shortd, 101.0, msg, sizeof msg));
    EXPECT_FALSE(pv_take_bad(a, magic, 104.9, msg, sizeof msg));
    // Another sender has its own spacing.
    EXPECT_TRUE(pv_take_bad(b, shortd, 102.0, msg, sizeof msg));
    EXPECT_NE(std::string(msg).find("192.0.2.2:7000: short datagram: 3 bytes"), std::string::npos) << msg;
    ASSERT_TRUE(pv_take_bad(a, shortd, 105.0, msg, sizeof msg));
    EXPECT_STREQ(msg, "bad datagram from 192.0.2.1:7000: short datagram: 3 bytes, a report has at least 32 "
                      "(4 bad so far, 2 not shown)");
    EXPECT_EQ(a->bad, 4u);
    EXPECT_EQ(a->bad_by[PV_MAGIC], 2u);
    EXPECT_EQ(a->bad_by[PV_SHORT], 2u);
    EXPECT_EQ(b->bad, 1u);
    EXPECT_FALSE(a->have_last) << "a bad datagram is never taken as a report";
}

TEST(ProbeviewState, SendersAreKeptApartAndRecycledWhenAllAreTaken)
{
    pv_state_reset();
    for (int i = 0; i < PV_MAX_PROBES; i++) {
        pv_probe *p = pv_probe_get(0x0a000000u + static_cast<std::uint32_t>(i), 7288, static_cast<double>(i));
        pv_take_report(p, make(static_cast<std::uint32_t>(i + 1), 100), static_cast<double>(i));
    }
    // Same address, other port: another probe.
    pv_probe *a = pv_probe_get(0x0a000005, 7288, 100);
    EXPECT_EQ(a->last_seq, 6u);
    pv_probe *list[PV_MAX_PROBES];
    EXPECT_EQ(pv_probe_list(list, PV_MAX_PROBES), PV_MAX_PROBES);
    // One more sender: the least recently heard (10.0.0.0, heard at 0) makes room.
    pv_probe *n = pv_probe_get(0x0b000001, 9, 200);
    EXPECT_FALSE(n->have_last);
    pv_probe *again = pv_probe_get(0x0a000000, 7288, 201);
    EXPECT_FALSE(again->have_last) << "the oldest sender should have been recycled";
    pv_probe *kept = pv_probe_get(0x0a000005, 7288, 202);
    EXPECT_EQ(kept->last_seq, 6u);
    // The list comes sorted by address.
    const int np = pv_probe_list(list, PV_MAX_PROBES);
    for (int i = 1; i < np; i++)
        EXPECT_LT(list[i - 1]->addr, list[i]->addr);
}

TEST(ProbeviewState, EntryHistoryCoversTheLastMinute)
{
    pv_state_reset();
    pv_probe *p = pv_probe_get(0x7f000001, 1, 0);
    // Port 80 in reports 1, 2 and 4; port 22 only in report 3.
    const std::uint32_t sizes80[] = {100, 200, 0, 400};
    for (std::uint32_t i = 0; i < 4; i++) {
        pv_report r = make(i + 1, 1000.0 + i);
        if (sizes80[i] > 0)
            add(r, 16, sizes80[i], 80);
        if (i == 2)
            add(r, 16, 50, 22);
        pv_take_report(p, r, static_cast<double>(i));
    }
    pv_record r80{16, 0, {80, 0, 0, 0}};
    pv_record r22{16, 0, {22, 0, 0, 0}};
    pv_record r53{17, 0, {80, 0, 0, 0}}; // same number, other kind: never seen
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
    p->interval = 10.0;
    EXPECT_EQ(pv_history_len(*p), 6);
    p->interval = 0.25;
    EXPECT_EQ(pv_history_len(*p), PV_HIST);
}

TEST(ProbeviewState, EntryPoolRecyclesTheLongestAbsent)
{
    pv_state_reset();
    pv_probe *p = pv_probe_get(0x7f000001, 1, 0);
    // 20 new keys per report: after 8 reports 160 keys have been seen, more than the pool holds.
    std::uint32_t key = 1;
    for (std::uint32_t i = 0; i < 8; i++) {
        pv_report r = make(i + 1, 1000.0 + i);
        for (int k = 0; k < 10; k++)
            add(r, 17, 10 * (i + 1), key++);
        for (int k = 0; k < 10; k++)
            add(r, 129, 10 * (i + 1), key++);
        pv_take_report(p, r, static_cast<double>(i));
    }
    std::uint32_t v[PV_HIST];
    // The newest report's keys are all still there with their bytes.
    for (std::uint32_t k = key - 20; k < key; k++) {
        pv_record rec{k < key - 10 ? 17u : 129u, 0, {k, 0, 0, 0}};
        ASSERT_EQ(pv_entry_history(*p, rec, v, PV_HIST), 8);
        EXPECT_EQ(v[7], 80u) << "key " << k;
    }
    // The first report's keys made room.
    pv_record first{17, 0, {1, 0, 0, 0}};
    pv_entry_history(*p, first, v, PV_HIST);
    EXPECT_EQ(v[0], 0u);
}

} // namespace
