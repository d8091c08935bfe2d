// The real collector storing into a real engine: real probes' reports, every event kind, junk, -from, a lost answer, SIGTERM, retention.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>

#include "frames.h"
#include "pcap_totals.h"
#include "reports.h"
#include "viewer.h"
#include "test_collect_common.h"
#include "udp.h"
#include "answer_cutter.h"
#include "engine_env.h"
#include "netns.h"

namespace {

// One engine for every test of the program, in a zone far from UTC so that
// a time stored in the server's zone would show.
const auto *const env = add_program_engine("Asia/Kathmandu");
const std::uint16_t &ch_http = program_engine_http();

// Stands first in every test that needs the engine. The tests of reception alone, of the multicast
// group and of the command line leave it out and so run without one.
#define REQUIRE_SERVER() REQUIRE_PROGRAM_ENGINE()

// A collector on a port of its own storing into database db.
struct collector_run {
    // start() fills in both ports and hands them to start_collector by address, so a test reads
    // them only after start() has returned.
    bg_process p;
    std::uint16_t port = 0;
    std::uint16_t http = 0;
};

// Builds the command line and starts the collector. An empty db leaves out -clickhouse and
// -database, so nothing is stored. A url replaces the engine's own, which lets a test put
// something between collector and engine. The flag given to start_collector is true only when the
// collector talks to the engine directly; the one test that passes a url waits for the "storing
// in" line itself.
bool start(collector_run &c, const std::string &db, const std::vector<std::string> &extra = {},
           const std::string &url = "")
{
    c.port = free_udp_port();
    c.http = free_tcp_port();
    std::vector<std::string> args = {"-port", std::to_string(c.port), "-http", "127.0.0.1:" + std::to_string(c.http)};
    if (!db.empty()) {
        args.insert(args.end(), {"-clickhouse", url.empty() ? ch_url(*program_engine()) : url, "-database", db});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return start_collector(c.p, args, !db.empty() && url.empty(), &c.port, &c.http);
}

// Asks for something that must already be there. Where rows may still be on their way, the tests
// wait with wait_answer first, or stop the collector, and only then use this.
std::string q(const std::string &sql)
{
    return one(ch_http, sql);
}

// The keys of want must have the form that sums() builds, a type's name, a blank and the key,
// because the two maps are compared whole.
struct replay_case {
    const char *file;
    std::map<std::string, long long> want; // bytes per "type key"
};

// The captures of the viewer's end-to-end test, with the shared table's
// totals: possible to check whole because no capture has more than ten
// entries per table in any interval.
const replay_case REPLAYS[] = {
    {"ssh.pcap", pcap_totals_of("ssh.pcap")},
    {"200722_tcp_anon.pcapng", pcap_totals_of("200722_tcp_anon.pcapng")},
    {"test_loopback.pcap", pcap_totals_of("test_loopback.pcap")},
    {"dns-badcookie.pcap", pcap_totals_of("dns-badcookie.pcap")},
};

// Runs a query that gives type, key and bytes in that order, and turns it into a map that can be
// compared with replay_case::want. The lines are split at white space, so a key must not hold any.
// A missing or an extra entry makes the comparison fail just as a wrong sum does.
std::map<std::string, long long> sums(const std::string &sql)
{
    std::map<std::string, long long> m;
    for (const std::string &l : ch_lines(ch_http, sql)) {
        std::istringstream in(l);
        int type = 0;
        std::string key;
        long long bytes = 0;
        in >> type >> key >> bytes;
        // Added rather than assigned, so that two rows which come to the same name and key count
        // together instead of the last one winning.
        m[type_name_of(type) + " " + key] += bytes;
    }
    return m;
}

// Compares what the engine holds with what was sent in several ways: the counts and sequence
// numbers of each probe, every column of every report, the sums by type and key in both the
// records and the roll-up, and the order of records inside each datagram. The index i means the
// same capture in REPLAYS, senders, sent and nets, so all four must grow together.
TEST(CollectStore, RealProbesGiveTheRightRowsAndSums)
{
    REQUIRE_SERVER();
    REQUIRE_SHARED_PCAPS();
    const std::string dir = SHARED_PCAPS_DIR;
    collector_run c;
    ASSERT_TRUE(start(c, "t_probes")) << c.p.result.err;

    // Each capture replayed by the real probe; its datagrams are passed on
    // unchanged to the collector from a sender socket of their own, so the
    // test also holds every byte the collector got.
    std::vector<std::unique_ptr<wsender>> senders;
    std::vector<std::vector<report>> sent;
    std::vector<std::string> nets;
    for (const replay_case &rc : REPLAYS) {
        // Opened before the probe is started, since the probe's first datagram would otherwise
        // find no socket on that port.
        udp_receiver rx;
        ASSERT_TRUE(udp_open(rx));
        bg_process probe;
        ASSERT_TRUE(start_program(probe, {PROBE_BIN, "-read", dir + "/" + rc.file, "-interface", "lo", "-port",
                                          std::to_string(rx.port), "127.0.0.1"}));
        const std::vector<udp_datagram> got = udp_recv_while(rx, probe, 200, 60000);
        ASSERT_TRUE(wait_program(probe, 10000));
        const std::size_t at = probe.result.out.find("local network is ");
        ASSERT_NE(at, std::string::npos) << probe.result.out;
        nets.push_back(probe.result.out.substr(at + 17, probe.result.out.find(' ', at + 17) - at - 17));
        // The senders stay open until the test ends. A probe is known by its address and port, so
        // each capture needs a port that no later sender can be given.
        senders.push_back(std::make_unique<wsender>());
        sent.emplace_back();
        for (const udp_datagram &d : got) {
            report r;
            std::string why;
            ASSERT_TRUE(parse_report(d.bytes, &r, &why)) << why;
            sent.back().push_back(r);
            ASSERT_TRUE(senders.back()->send(d.bytes, c.port));
        }
        ASSERT_FALSE(sent.back().empty()) << rc.file;
    }

    std::size_t total_reports = 0;
    for (const auto &s : sent)
        total_reports += s.size();
    std::size_t total_records = 0;
    for (const auto &s : sent)
        for (const report &r : s)
            total_records += r.records.size();
    // Rows reach the engine some time after the datagrams reach the collector, and reports and
    // records are separate tables, so each is waited for by its full count. Only then do the
    // single queries below see everything.
    ASSERT_EQ(wait_answer(ch_http, "SELECT count() FROM t_probes.reports", std::to_string(total_reports)),
              std::to_string(total_reports));
    ASSERT_EQ(wait_answer(ch_http, "SELECT count() FROM t_probes.records", std::to_string(total_records)),
              std::to_string(total_records));
    for (std::size_t i = 0; i < std::size(REPLAYS); i++) {
        SCOPED_TRACE(REPLAYS[i].file);
        const std::string probe = "'127.0.0.1:" + std::to_string(senders[i]->port()) + "'";
        const std::vector<report> &rs = sent[i];
        std::size_t nrec = 0;
        for (const report &r : rs)
            nrec += r.records.size();
        // The smallest number 1, and the largest and the count of different numbers both equal to
        // the count of rows, together mean that no report is missing or stored twice. Five reports
        // with 40 records in all give 5, 40, 1, 5, 5.
        EXPECT_EQ(q("SELECT count(), sum(records), min(seq), max(seq), uniqExact(seq) FROM t_probes.reports WHERE probe = " +
                    probe + " FORMAT TSV"),
                  std::to_string(rs.size()) + "\t" + std::to_string(nrec) + "\t1\t" + std::to_string(rs.size()) + "\t" +
                      std::to_string(rs.size()));
        EXPECT_EQ(q("SELECT count() FROM t_probes.records WHERE probe = " + probe), std::to_string(nrec));
        // The report's own seconds, although the server lives in another zone.
        std::string want_rows;
        for (std::size_t k = 0; k < rs.size(); k++) {
            const report &r = rs[k];
            // The probe's counters run from its start, and the delta is the difference from the
            // report before: 100 and then 150 received give 50. The first report has nothing
            // before it, so its deltas are 0 and not the whole counter.
            const std::uint32_t rd = k == 0 ? 0 : r.recv_pkts - rs[k - 1].recv_pkts;
            const std::uint32_t dd = k == 0 ? 0 : r.drop_pkts - rs[k - 1].drop_pkts;
            want_rows += std::to_string(r.seq_no) + "\t" + std::to_string(r.ts_sec) + "\t" + std::to_string(r.ts_usec) +
                         "\t" + std::to_string(r.recv_pkts) + "\t" + std::to_string(r.drop_pkts) + "\t" +
                         std::to_string(rd) + "\t" + std::to_string(dd) + "\t" + (k == 0 ? "first" : "next") + "\t" +
                         nets[i] + "\n";
        }
        // The engine's answer is compared without a newline at its end. There is at least one row
        // to cut it from, because an empty capture has already ended the test.
        want_rows.pop_back();
        EXPECT_EQ(q("SELECT seq, toUnixTimestamp(time), usec, received, dropped, received_delta, dropped_delta, event, "
                    "localnet FROM t_probes.reports WHERE probe = " + probe + " ORDER BY seq FORMAT TSV"),
                  want_rows);
        EXPECT_EQ(sums("SELECT type, key, sum(bytes) FROM t_probes.records WHERE probe = " + probe +
                       " GROUP BY type, key FORMAT TSV"),
                  REPLAYS[i].want);
        // The roll-up holds the same sums, filled by the engine.
        EXPECT_EQ(sums("SELECT type, key, sum(bytes) FROM t_probes.records_minute WHERE probe = " + probe +
                       " GROUP BY type, key FORMAT TSV"),
                  REPLAYS[i].want);
        // Ranks are the records' places in their datagrams.
        std::string ranks;
        // Each record becomes "seq:rank:type:bytes,", with ranks counted from 0: a first record of
        // type 16 with 1000 bytes in report 1 is "1:0:16:1000,". The query sorts in a subquery
        // before it joins the pieces, so a record stored with the wrong rank changes the string.
        for (const report &r : rs)
            for (std::size_t k = 0; k < r.records.size(); k++)
                ranks += std::to_string(r.seq_no) + ":" + std::to_string(k) + ":" + std::to_string(r.records[k].type) +
                         ":" + std::to_string(r.records[k].size) + ",";
        EXPECT_EQ(q("SELECT arrayStringConcat(groupArray(concat(toString(seq), ':', toString(rank), ':', toString(type), "
                    "':', toString(bytes), ','))) FROM (SELECT seq, rank, type, bytes FROM t_probes.records WHERE probe = " +
                    probe + " ORDER BY seq, rank)"),
                  ranks);
    }
    EXPECT_EQ(q("SELECT count() FROM t_probes.events"), "0") << "nothing lost, restarted or refused";
    stop_program(c.p);
    EXPECT_NE(c.p.result.err.find("0 rows held in memory were lost"), std::string::npos) << c.p.result.err;
}

// Sends one probe's reports in an order that brings out each kind of event once, then checks the
// same story in the reports, the events, the roll-up and the metrics.
TEST(CollectStore, EveryEventKindAndItsDeltas)
{
    REQUIRE_SERVER();
    collector_run c;
    ASSERT_TRUE(start(c, "t_events")) << c.p.result.err;
    const std::uint32_t t0 = 1700000040; // a minute's start: the first four reports fall in one minute
    // Fits in 32 bits, but two of them together do not. A roll-up that summed four of them in 32
    // bits would show 3115098112 instead of 16000000000.
    const std::uint32_t big = 4000000000u;
    wsender s;
    const std::vector<wrec> recs = {{16, big, {80, 0, 0, 0}}, {130, 7, {0x20010db8, 0, 0, 1}}};
    struct step {
        std::uint32_t seq, ts, recv;
    };
    // first, next, gap (3 and 4 lost), late (4 after all), duplicate (4 again), restart, next.
    const step steps[] = {{1, t0, 100}, {2, t0 + 1, 150}, {5, t0 + 4, 400}, {4, t0 + 3, 300},
                          {4, t0 + 3, 300}, {1, t0 + 100, 20}, {2, t0 + 101, 50}};
    for (const step &st : steps)
        ASSERT_TRUE(s.send(make_report(st.seq, st.ts, st.recv, recs, 250), c.port));
    const std::string probe = "'127.0.0.1:" + std::to_string(s.port()) + "'";
    // Seven reports are sent and six stored, as the duplicate is dropped; with two records each
    // that makes 12. Only the gap, the duplicate and the restart leave a row in events: a late
    // report is marked in its own row and counted in the metrics.
    ASSERT_EQ(wait_answer(ch_http, "SELECT count() FROM t_events.events", "3"), "3");
    ASSERT_EQ(wait_answer(ch_http, "SELECT count() FROM t_events.reports", "6"), "6");
    ASSERT_EQ(wait_answer(ch_http, "SELECT count() FROM t_events.records", "12"), "12");
    // Sorting by time puts the late 4 before 5. Report 5 is measured from 2, the last one before
    // it, so 400 - 150 = 250. The late report gets no delta, since its packets are already within
    // those 250. After a restart the counter has begun again, so its whole value, 20, is the
    // delta, and the next one is 50 - 20 = 30.
    EXPECT_EQ(q("SELECT seq, toUnixTimestamp(time) - " + std::to_string(t0) +
                ", event, received_delta, dropped_delta, records FROM t_events.reports WHERE probe = " + probe +
                " ORDER BY time, seq FORMAT CSV"),
              "1,0,\"first\",0,0,2\n"
              "2,1,\"next\",50,0,2\n"
              "4,3,\"late\",0,0,2\n"
              "5,4,\"gap\",250,3,2\n"
              "1,100,\"restart\",20,0,2\n"
              "2,101,\"next\",30,0,2");
    // The gap bears the time of the report that revealed it, number 5 at t0 + 4, and counts the
    // two numbers that were skipped.
    EXPECT_EQ(q("SELECT kind, count, toUnixTimestamp(time) - " + std::to_string(t0) + ", probe = " + probe +
                " FROM t_events.events ORDER BY kind FORMAT CSV"),
              "\"duplicate\",1,3,1\n\"gap\",2,4,1\n\"restart\",1,100,1");
    EXPECT_EQ(q("SELECT key FROM t_events.records WHERE type = 130 LIMIT 1"), "2001:db8::1");
    // Roll-up sums are 64-bit: four stored records of 4e9 bytes in one minute (the copy is not stored).
    EXPECT_EQ(q("SELECT sum(bytes), toTypeName(any(bytes)) FROM t_events.records_minute WHERE type = 16 AND minute = "
                "toDateTime(" + std::to_string(t0) + ") FORMAT TSV"),
              "16000000000\tUInt64");
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"duplicate\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"late\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"restart\"}"), 1);
    // The gap left out 3 and 4. Number 4 came after all, which leaves one, and the restart does
    // not clear that count.
    EXPECT_EQ(metric_value(m, "probecollect_probe_reports_lost{probe=\"127.0.0.1:" + std::to_string(s.port()) + "\"}"),
              1) << "number 3 never came";
    // The last number follows the restarted sequence; it is not the highest ever seen, which was
    // 5.
    EXPECT_EQ(metric_value(m, "probecollect_probe_last_seq{probe=\"127.0.0.1:" + std::to_string(s.port()) + "\"}"), 2);
    stop_program(c.p);
}

struct bad_case {
    const char *reason;  // the verdict's name in /metrics and events
    wire bytes;
};

// One datagram for each reason to refuse. Each expected reason also pins the order of the checks:
// a datagram that breaks two rules must be reported under the one tested first.
std::vector<bad_case> bad_cases()
{
    whdr magic;
    magic.magic = 0x1234;
    whdr version;
    version.version = 0x0107;
    // The 21 records are really there, so the length agrees with the header and only the count is
    // too high. They would also be too many of one kind, yet the reason expected is nrecords.
    whdr n21;
    n21.nrecords = 21;
    // The header promises three records and one follows.
    whdr n3;
    n3.nrecords = 3;
    // Records of type 16 count towards proto_count and those of type 129 towards host_count, and
    // the first kind must come before the second. Eleven of either is one too many.
    const wrec p{16, 1, {1, 0, 0, 0}};
    const wrec h{129, 1, {1, 0, 0, 0}};
    const wire good = make_report(1, 1700000000, 1, {p});
    wire trailing = good;
    trailing.push_back(0);
    return {
        {"short", wire(good.begin(), good.begin() + 31)},
        {"magic", wreport(magic, {})},
        {"version", wreport(version, {})},
        {"nrecords", wreport(n21, std::vector<wrec>(21, p))},
        {"truncated", wreport(n3, {p})},
        {"trailing", trailing},
        {"proto_count", wreport({}, std::vector<wrec>(11, p))},
        {"host_count", wreport({}, std::vector<wrec>(11, h))},
        {"order", wreport({}, {h, p})},
    };
}

// A real probe sends one report before the junk and one after it. That makes 2 + 9 + 1000 = 1011
// datagrams, of which 1009 are refused.
TEST(CollectStore, JunkAndCutDatagramsAreRefusedAndCountedWithoutFloodingTheLog)
{
    REQUIRE_SERVER();
    collector_run c;
    ASSERT_TRUE(start(c, "t_junk")) << c.p.result.err;
    wsender real;
    ASSERT_TRUE(real.send(make_report(1, 1700000000, 10, {{16, 5, {80, 0, 0, 0}}}), c.port));
    const std::vector<bad_case> cases = bad_cases();
    for (const bad_case &b : cases) {
        wsender s;
        ASSERT_TRUE(s.send(b.bytes, c.port)) << b.reason;
    }
    // 1,000 junk senders within a second, each from an address of its own
    // (ports come back as sockets close).
    for (int i = 0; i < 1000; i++) {
        char from[32];
        std::snprintf(from, sizeof from, "127.2.%d.%d", i / 200, 1 + i % 200);
        wsender s(from);
        // All 40 bytes are the same, the low eight bits of i. They are enough to get past the
        // check for short datagrams and fail at the magic.
        ASSERT_TRUE(s.send(wire(40, static_cast<std::uint8_t>(i)), c.port));
    }
    ASSERT_TRUE(real.send(make_report(2, 1700000001, 20, {{16, 5, {80, 0, 0, 0}}}), c.port));
    // Waiting for the total first means that the metrics read next already include every datagram,
    // so the counts by reason are final.
    ASSERT_EQ(wait_metric(c.http, "probecollect_datagrams_total", 1011, 10000), 1011);
    const std::string m = collector_metrics(c.http);
    for (const bad_case &b : cases) {
        // The junk, 40 equal bytes, never has the magic 0x3845.
        const double want = std::string(b.reason) == "magic" ? 1001 : 1;
        EXPECT_EQ(metric_value(m, std::string("probecollect_bad_datagrams_total{reason=\"") + b.reason + "\"}"), want)
            << b.reason;
    }
    // The real probe kept its state through the flood.
    ASSERT_EQ(wait_answer(ch_http, "SELECT groupArray(event) FROM (SELECT event FROM t_junk.reports ORDER BY seq)",
                          "['first','next']"),
              "['first','next']");
    ASSERT_EQ(wait_answer(ch_http, "SELECT sum(count) FROM t_junk.events WHERE kind = 'bad'", "1009"), "1009");
    EXPECT_EQ(q("SELECT sum(count) FROM t_junk.events WHERE kind = 'bad' AND detail = 'trailing'"), "1");
    EXPECT_EQ(q("SELECT uniqExact(probe) FROM t_junk.events WHERE kind = 'bad'"), "1009");
    stop_program(c.p);
    // The log is searched after the stop, when it is complete. At least one refusal must be
    // logged, but 1009 of them must stay below 100 lines.
    std::size_t lines = 0;
    for (std::size_t p = c.p.result.err.find("bad datagram"); p != std::string::npos;
         p = c.p.result.err.find("bad datagram", p + 1))
        lines++;
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 100u) << c.p.result.err;
    EXPECT_LT(std::count(c.p.result.err.begin(), c.p.result.err.end(), '\n'), 100) << c.p.result.err;
}

TEST(CollectStore, OnlyTheFromNetworksAreStored)
{
    REQUIRE_SERVER();
    collector_run c;
    ASSERT_TRUE(start(c, "t_from", {"-from", "127.0.0.2/32", "-from", "127.0.1.0/24"})) << c.p.result.err;
    wsender outside("127.0.0.1");
    wsender inside("127.0.0.2");
    wsender inside_net("127.0.1.200");
    for (std::uint32_t s = 1; s <= 3; s++)
        ASSERT_TRUE(outside.send(make_report(s, 1700000000 + s, s, {}), c.port));
    // Five bytes would be refused as short if they were parsed. They are counted as foreign
    // instead, which shows that the sender's address is checked before the contents.
    ASSERT_TRUE(outside.send(wire(5, 1), c.port));
    ASSERT_TRUE(inside.send(make_report(1, 1700000000, 1, {}), c.port));
    ASSERT_TRUE(inside.send(make_report(2, 1700000001, 2, {}), c.port));
    ASSERT_TRUE(inside_net.send(make_report(1, 1700000000, 1, {}), c.port));
    ASSERT_EQ(wait_answer(ch_http, "SELECT count() FROM t_from.reports", "3"), "3");
    EXPECT_EQ(q("SELECT groupUniqArray(probe) FROM t_from.reports WHERE probe NOT LIKE '127.0.0.2:%'"),
              "['127.0.1.200:" + std::to_string(inside_net.port()) + "']");
    ASSERT_EQ(wait_answer(ch_http, "SELECT sum(count) FROM t_from.events WHERE kind = 'foreign'", "4"), "4");
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_foreign_datagrams_total"), 4);
    EXPECT_EQ(metric_value(m, "probecollect_bad_datagrams_total{reason=\"short\"}"), 0) << "not even looked at";
    stop_program(c.p);
}

TEST(CollectStore, SigtermStoresWhatIsHeld)
{
    REQUIRE_SERVER();
    collector_run c;
    ASSERT_TRUE(start(c, "t_term")) << c.p.result.err;
    constexpr int PROBES = 50;
    constexpr int EACH = 20;
    std::vector<std::unique_ptr<wsender>> senders;
    for (int i = 0; i < PROBES; i++)
        senders.push_back(std::make_unique<wsender>());
    // The outer loop runs over the sequence numbers, so the probes' reports are interleaved while
    // each probe still sends its own in order.
    for (int k = 1; k <= EACH; k++)
        for (auto &s : senders)
            ASSERT_TRUE(s->send(make_report(static_cast<std::uint32_t>(k), 1700000000 + static_cast<std::uint32_t>(k),
                                            1, {{17, 3, {53, 0, 0, 0}}, {129, 3, {0x0a000001, 0, 0, 0}}}),
                                c.port));
    // The first report of each probe counts as "first", so 50 * 19 = 950 counted as "next" means
    // that all 1000 have been taken. Stopping earlier could leave datagrams unread in the socket,
    // and they would be missing from the tables.
    ASSERT_EQ(wait_metric(c.http, "probecollect_reports_total{event=\"next\"}", PROBES * (EACH - 1), 10000),
              PROBES * (EACH - 1));
    // At once: the rows are still in the queue or the batch being built.
    const auto t = std::chrono::steady_clock::now();
    stop_program(c.p, 15, 10000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    EXPECT_EQ(c.p.result.status, 0) << c.p.result.err;
    EXPECT_LT(took, 6.0) << "a stop flushes within a few seconds";
    EXPECT_NE(c.p.result.err.find("0 rows held in memory were lost"), std::string::npos) << c.p.result.err;
    // Asked once and without waiting: the process has ended, so whatever it held must be in the
    // engine by now. The 1000 reports carry 2000 records of 3 bytes each, 6000 bytes in all.
    EXPECT_EQ(q("SELECT count() FROM t_term.reports"), std::to_string(PROBES * EACH));
    EXPECT_EQ(q("SELECT count(), sum(bytes) FROM t_term.records FORMAT TSV"),
              std::to_string(2 * PROBES * EACH) + "\t" + std::to_string(6 * PROBES * EACH));
}

TEST(CollectStore, AnInsertWhoseAnswerWasLostIsStoredOnce)
{
    REQUIRE_SERVER();
    // Stands between the collector and the engine and loses two answers. The engine has stored
    // those rows, but the collector cannot know it and has to find out when it tries again.
    answer_cutter cut(ch_http, 2);
    collector_run c;
    ASSERT_TRUE(start(c, "t_lost", {}, "http://127.0.0.1:" + std::to_string(cut.port()) + "/")) << c.p.result.err;
    ASSERT_TRUE(wait_for_output(c.p, "probecollect: storing in", 30000, true)) << c.p.result.err;
    wsender s;
    for (std::uint32_t k = 1; k <= 30; k++)
        ASSERT_TRUE(s.send(make_report(k, 1700000000 + k, k, {{16, k, {443, 0, 0, 0}}}), c.port));
    // 30 reports and 30 records make 60 rows. Their bytes are 1 + 2 + ... + 30 = 465, so a block
    // stored twice would show in the sums as well as in the counts.
    ASSERT_GE(wait_metric(c.http, "probecollect_rows_inserted_total", 60, 30000), 60) << c.p.result.err;
    EXPECT_EQ(cut.lost(), 2);
    EXPECT_EQ(q("SELECT count(), uniqExact(seq) FROM t_lost.reports FORMAT TSV"), "30\t30");
    EXPECT_EQ(q("SELECT count(), sum(bytes) FROM t_lost.records FORMAT TSV"), "30\t465");
    EXPECT_EQ(q("SELECT sum(bytes) FROM t_lost.records_minute"), "465") << "the roll-up saw each block once";
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_retries_found_stored_total"), 2);
    EXPECT_GE(metric_value(m, "probecollect_insert_errors_total"), 2);
    stop_program(c.p);
}

TEST(CollectStore, WithoutAnEngineItStillReceivesAndServesMetrics)
{
    collector_run c;
    ASSERT_TRUE(start(c, "")) << c.p.result.err;
    EXPECT_NE(c.p.result.err.find("not stored"), std::string::npos) << c.p.result.err;
    wsender s;
    for (std::uint32_t k = 1; k <= 3; k++)
        ASSERT_TRUE(s.send(make_report(k, 1700000000 + k, 7 * k, {}), c.port));
    ASSERT_TRUE(s.send(wire(3, 0), c.port));
    ASSERT_EQ(wait_metric(c.http, "probecollect_datagrams_total", 4, 10000), 4);
    const std::string m = collector_metrics(c.http);
    const std::string who = "{probe=\"127.0.0.1:" + std::to_string(s.port()) + "\"}";
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"first\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"next\"}"), 2);
    EXPECT_EQ(metric_value(m, "probecollect_bad_datagrams_total{reason=\"short\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_probe_last_seq" + who), 3);
    // The probe's counter as last reported, 7 * 3 = 21, and not the sum of the three reports,
    // which would be 42.
    EXPECT_EQ(metric_value(m, "probecollect_probe_packets_received" + who), 21);
    EXPECT_EQ(metric_value(m, "probecollect_rows_queued_total"), 0);
    EXPECT_NE(m.find("# TYPE probecollect_insert_duration_seconds histogram"), std::string::npos);
    const http_answer h = http_request(c.http, "GET", "/healthz");
    EXPECT_EQ(h.status, 200) << h.body;
    EXPECT_EQ(http_request(c.http, "GET", "/nothing").status, 404);
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0);
}

// Reading, checking and taking run on threads of their own and hand
// datagrams over in batches: a probe's reports stay in their order across the
// batches, and the largest datagrams a socket takes fit among them.
TEST(CollectStore, ReportsKeepTheirOrderFromThreadToThreadWithTheLargestDatagramsAmongThem)
{
    collector_run c;
    ASSERT_TRUE(start(c, "")) << c.p.result.err;
    wsender probe;
    wsender junk;
    // 65507 bytes is the most a UDP datagram can carry over IPv4: 65535 less 20 for the IP header
    // and 8 for the UDP header. Being all zeros, it is refused for its magic.
    const wire big(65507, 0);
    constexpr std::uint32_t REPORTS = 3000;
    constexpr std::uint32_t STEP = 500;
    constexpr std::uint32_t JUNK_EVERY = 20;
    double sent = 0;
    for (std::uint32_t k = 1; k <= REPORTS; k++) {
        ASSERT_TRUE(probe.send(make_report(k, 1700000000 + k, 7 * k, {{16, 5, {80, 0, 0, 0}}}), c.port));
        sent++;
        if (k % JUNK_EVERY == 0) {
            ASSERT_TRUE(junk.send(big, c.port));
            sent++;
        }
        // In steps, so that the socket's buffer holds every step on a busy machine.
        if (k % STEP == 0) {
            // Each step is 500 reports and 25 large datagrams, about 1.6 MB of payload. The next
            // step is sent only when all of these are counted; a datagram dropped by the socket
            // would make this wait run out.
            ASSERT_EQ(wait_metric(c.http, "probecollect_datagrams_total", sent, 20000), sent);
        }
    }
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_socket_drops_total"), 0);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"first\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"next\"}"), REPORTS - 1);
    // Two reports that changed places would show here: 7 taken before 6 counts as a gap, and 6 is
    // then late.
    for (const char *ev : {"gap", "late", "duplicate", "restart"})
        EXPECT_EQ(metric_value(m, std::string("probecollect_reports_total{event=\"") + ev + "\"}"), 0) << ev;
    EXPECT_EQ(metric_value(m, "probecollect_bad_datagrams_total{reason=\"magic\"}"), REPORTS / JUNK_EVERY);
    const std::string who = "{probe=\"127.0.0.1:" + std::to_string(probe.port()) + "\"}";
    EXPECT_EQ(metric_value(m, "probecollect_probe_last_seq" + who), REPORTS);
    EXPECT_EQ(metric_value(m, "probecollect_probe_packets_received" + who), 7.0 * REPORTS);
    stop_program(c.p);
    EXPECT_EQ(c.p.result.status, 0);
}

TEST(CollectStore, MulticastGroupOnlyTakesTheGroupsDatagrams)
{
    REQUIRE_ROOT();
    netns ns;
    std::string why;
    ASSERT_TRUE(netns_create(ns, "pcmc", &why)) << why;
    ASSERT_TRUE(netns_multicast_on_lo(ns, &why)) << why;
    const std::uint16_t port = free_udp_port();
    const std::uint16_t http = free_tcp_port();
    bg_process c;
    // The collector runs inside the namespace, and setpriv has the kernel kill it when its parent
    // dies, so that an aborted test leaves none behind.
    ASSERT_TRUE(start_program(c, netns_argv(ns, {"setpriv", "--pdeathsig", "KILL", PROBECOLLECT_BIN, "-port",
                                                 std::to_string(port), "-multicast", "239.1.2.3", "127.0.0.1",
                                                 "-http", "127.0.0.1:" + std::to_string(http)})));
    ASSERT_TRUE(wait_for_output(c, "probecollect: receiving on group 239.1.2.3", 10000, true)) << c.result.err;
    std::string m;
    {
        netns_enter in(ns);
        ASSERT_TRUE(in.ok);
        wsender s;
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        // Names loopback as the way out for multicast. Otherwise the kernel would choose an
        // interface by its routes.
        ASSERT_EQ(setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
        // Sent to the port but not to the group: not for this collector.
        ASSERT_TRUE(s.send(make_report(1, 1700000001, 1, {}), port, "127.0.0.1"));
        ASSERT_TRUE(s.send(make_report(2, 1700000002, 2, {}), port, "239.1.2.3"));
        ASSERT_TRUE(s.send(make_report(3, 1700000003, 3, {}), port, "239.1.2.3"));
        ASSERT_EQ(wait_metric(http, "probecollect_datagrams_total", 2, 10000), 2);
        // The wait above ends as soon as two datagrams are counted. The pause gives the one sent
        // to the port alone time to show up as a third, if it were taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m = collector_metrics(http);
    }
    EXPECT_EQ(metric_value(m, "probecollect_datagrams_total"), 2);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"first\"}"), 1) << "number 2 is the first it saw";
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"next\"}"), 1);
    stop_program(c);
    EXPECT_EQ(c.result.status, 0) << c.result.err;
}

TEST(CollectStore, ManyProbesAtOnce)
{
    REQUIRE_SERVER();
    collector_run c;
    ASSERT_TRUE(start(c, "t_many")) << c.p.result.err;
    // Far more senders than one viewer screen holds: each keeps its own sequence.
    constexpr int N = 3000;
    auto address = [](int i) {
        char from[32];
        std::snprintf(from, sizeof from, "127.1.%d.%d", i / 200, 1 + i % 200);
        return std::string(from);
    };
    // Each sender is the address 127.1.x.y with one port, so that it is the
    // same probe again in the second round: the kernel's for the first
    // address, another when one of the others finds it taken.
    std::uint16_t sport = 0;
    // Takes the port the kernel gives the first address and tries it on all the others, closing
    // each socket at once. A sender that ends up with another port sets sport to 0, which ends the
    // inner loop and starts a new try, ten at most.
    for (int tries = 0; tries < 10 && sport == 0; tries++) {
        sport = wsender(address(0).c_str()).port();
        for (int i = 1; i < N && sport != 0; i++)
            if (wsender(address(i).c_str(), sport).port() != sport)
                sport = 0;
    }
    ASSERT_NE(sport, 0) << "no port free on all of 127.1.x.y";
    for (std::uint32_t k = 1; k <= 2; k++) {
        for (int i = 0; i < N; i++) {
            // Open only for this one report, so that 3000 sockets are never needed at once. With
            // another port in round two it would be a new probe, and its report would count as
            // "first" instead of "next".
            const wsender s(address(i).c_str(), sport);
            ASSERT_EQ(s.port(), sport) << address(i) << " in round " << k;
            ASSERT_TRUE(s.send(make_report(k, 1700000000 + k, k, {{1, 60, {0x0800, 0, 0, 0}}}), c.port));
        }
    }
    ASSERT_EQ(wait_metric(c.http, "probecollect_reports_total{event=\"next\"}", N, 60000), N)
        << collector_metrics(c.http).substr(0, 3000);
    EXPECT_EQ(wait_answer(ch_http, "SELECT count(), uniqExact(probe) FROM t_many.reports FORMAT TSV", "6000\t3000"),
              "6000\t3000");
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_probes"), N);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"first\"}"), N);
    std::size_t gauges = 0;
    // The newline in front matches only lines that begin with the name, so the "# HELP" and "#
    // TYPE" lines are not counted.
    for (std::size_t p = m.find("\nprobecollect_probe_last_seq{"); p != std::string::npos;
         p = m.find("\nprobecollect_probe_last_seq{", p + 1))
        gauges++;
    EXPECT_EQ(gauges, 1000u) << "gauges of their own for at most 1,000 probes";
    EXPECT_EQ(http_request(c.http, "GET", "/healthz").status, 200);
    stop_program(c.p);
}

TEST(CollectStore, RetentionDropsOldDays)
{
    REQUIRE_SERVER();
    // Read once, so that the reports sent as "now" by both collectors bear the same second, which
    // the order expected below relies on.
    const std::uint32_t now = wall_seconds();
    {
        // The first collector has no -retain and stores reports that are five days, three days and
        // no days old. It is stopped before the second opens the same database.
        collector_run c;
        ASSERT_TRUE(start(c, "t_retain")) << c.p.result.err;
        wsender s;
        ASSERT_TRUE(s.send(make_report(1, now - 5 * 86400, 1, {{16, 1, {22, 0, 0, 0}}}), c.port));
        ASSERT_TRUE(s.send(make_report(2, now - 3 * 86400, 2, {{16, 1, {22, 0, 0, 0}}}), c.port));
        ASSERT_TRUE(s.send(make_report(3, now, 3, {{16, 1, {22, 0, 0, 0}}}), c.port));
        ASSERT_EQ(wait_answer(ch_http, "SELECT count() FROM t_retain.reports", "3"), "3");
        stop_program(c.p);
    }
    collector_run c;
    ASSERT_TRUE(start(c, "t_retain", {"-retain", "4"})) << c.p.result.err;
    wsender s;
    ASSERT_TRUE(s.send(make_report(1, now, 1, {}), c.port));
    // With four days kept, the report from five days ago goes and number 2 stays. The new
    // collector's number 1 and the old number 3 share one second, so seq decides between them: 2,
    // 1, 3.
    EXPECT_EQ(wait_answer(ch_http, "SELECT groupArray(seq) FROM (SELECT seq FROM t_retain.reports ORDER BY time, seq)",
                          "[2,1,3]"),
              "[2,1,3]");
    // The new report carries no records, so the roll-up keeps just the rows of the old reports 2
    // and 3.
    EXPECT_EQ(wait_answer(ch_http, "SELECT count() FROM t_retain.records_minute", "2"), "2");
    stop_program(c.p);
    EXPECT_NE(c.p.result.err.find("days kept"), std::string::npos) << c.p.result.err;
}

TEST(CollectStore, CommandLine)
{
    struct cl_case {
        std::vector<std::string> args;
        const char *message;
    };
    // Some cases stand right at a limit, such as 0 and 65 for -writers or /33 for -from. Others
    // are numbers with something left over, such as 12x, where reading only the leading digits
    // would accept them.
    const cl_case cases[] = {
        {{"-database", "a;DROP"}, "-database needs a name"},
        {{"-database", "1abc"}, "-database needs a name"},
        {{"-cluster", "x y"}, "-cluster needs a name"},
        {{"-clickhouse", "ftp://h/"}, "-clickhouse needs a URL"},
        {{"-http", "localhost:80"}, "-http needs address:port"},
        {{"-http", "127.0.0.1:0"}, "-http needs address:port"},
        {{"-http", "[::1]:0"}, "-http needs address:port"},
        {{"-http", "::1:9288"}, "-http needs address:port"},
        {{"-http", "[2001:db8::zz]:9288"}, "-http needs address:port"},
        {{"-http", "[::1]9288"}, "-http needs address:port"},
        {{"-queue", "10"}, "-queue needs a number"},
        {{"-queue", "12x"}, "-queue needs a number"},
        {{"-retain", "0"}, "-retain needs a number"},
        {{"-spool"}, "-spool needs a directory"},
        {{"-spool-size", "100k"}, "-spool-size needs a size of at least 1M"},
        {{"-spool-size", "1.5G"}, "-spool-size needs a size"},
        {{"-writers", "0"}, "-writers needs a number from 1 to 64"},
        {{"-writers", "65"}, "-writers needs a number from 1 to 64"},
        {{"-from", "10.0.0.0/33"}, "-from needs a network"},
        {{"-port", "0"}, "-port needs a port number"},
        {{"extra"}, "unknown argument: extra"},
    };
    // A wrong command line must end with status 1 and give both the message and the usage on
    // stderr. Asking for -help is no error: status 0, with the text on stdout.
    for (const cl_case &c : cases) {
        std::vector<std::string> argv = {PROBECOLLECT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const proc_result r = run_program(argv);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: probecollect"), std::string::npos) << r.err;
    }
    const proc_result h = run_program({PROBECOLLECT_BIN, "-help"});
    EXPECT_EQ(h.status, 0);
    for (const char *opt : {"-port", "-multicast", "-from", "-clickhouse", "-database", "-cluster", "-http", "-queue",
                            "-spool", "-spool-size", "-writers", "-retain"})
        EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
}

} // namespace
