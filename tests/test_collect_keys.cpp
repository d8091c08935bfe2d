// The real collector with -keys and a real engine: forged, altered and replayed reports refused, counted, never stored nor judged; replays after a restart; sealed reports of the real probe.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_env.h"
#include "frames.h"
#include "rp_keys.h"
#include "rp_trust.h"
#include "test_collect_common.h"
#include "udp.h"
#include "viewer.h"

namespace {

// Runs during static initialization, before any test. Each test that needs the engine then starts
// with REQUIRE_PROGRAM_ENGINE.
const auto *const env = add_program_engine("UTC");
// Held as a reference, so q() reads the port at the time of each query and not the value it had
// during static initialization.
const std::uint16_t &ch_http = program_engine_http();

// Each constant is one line of a keys file, name then key, without a newline, so a test can append
// an address to bind the key to a probe.
const char *const KEY_A = "site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const char *const KEY_B = "site-b QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A=";
const char *const KEY_C = "site-c YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4A=";

constexpr std::uint32_t T0 = 1766540000;

// The temporary stream is closed at the end of its statement, so the text is on disk before chmod.
// Mode 0600 matters: the last test shows that 0640 stops the collector's start.
std::string key_file(const std::string &name, const std::string &text)
{
    const std::string path = temp_file(name);
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
}

// Every key the tests sign with, the ones the collector lacks included.
const rp_keyring &all_keys()
{
    // Parsed once, on first use. The ring lives until the program ends, so the pointers that
    // sign() gets from rp_key_find stay valid.
    static const rp_keyring ring = [] {
        rp_keyring r;
        std::vector<std::string> errs;
        EXPECT_TRUE(rp_keys_parse(std::string(KEY_A) + "\n" + KEY_B + "\n" + KEY_C + "\n", "keys", nullptr, &r, &errs));
        return r;
    }();
    return ring;
}

// Returns a signed copy, as the report is taken by value and one unsigned report can be signed
// with several keys. The key must be a name in all_keys(), because the result of the lookup is
// used without a check.
wire sign(const char *key, wire w, std::uint64_t epoch, bool seal = false)
{
    const rp_key *k = rp_key_find(all_keys(), key, std::strlen(key));
    const std::size_t len = w.size();
    // Makes room for the sealed trailer, whether or not sealing is asked for. The second resize
    // then cuts the datagram to the length rp_sign returns.
    w.resize(len + TRL_SEALED_LEN);
    w.resize(rp_sign(w.data(), len, w.size(), k->name, k->key.data(), epoch, seal));
    return w;
}

// One record for UDP port 53 with the bytes that one second at this rate makes: 10e6 bit/s gives
// 1250000 bytes. The count must fit 32 bits, so rates stay below about 34 Gbit/s.
wrec udp53(double bps)
{
    return {17, static_cast<std::uint32_t>(bps / 8), {53, 0, 0, 0}};
}

struct trust_run {
    bg_process p;
    std::uint16_t port = 0;
    std::uint16_t http = 0;
};

// Every test passes a database name of its own, so the row counts of one test never include those
// of another.
bool start(trust_run &c, const std::string &db, const std::vector<std::string> &extra)
{
    c.port = free_udp_port();
    c.http = free_tcp_port();
    std::vector<std::string> args = {"-port", std::to_string(c.port), "-http", "127.0.0.1:" + std::to_string(c.http),
                                     "-clickhouse", ch_url(*program_engine()), "-database", db};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_collector(c.p, args, true, &c.port, &c.http);
}

// Every datagram the collector has read, good or bad.
void wait_read(const trust_run &c, double n)
{
    // The count is the total since this collector started, not an increment. A second collector on
    // the same database counts from zero again.
    EXPECT_GE(wait_metric(c.http, "probecollect_datagrams_total", n, 10000), n);
}

std::string q(const std::string &sql)
{
    return one(ch_http, sql);
}

// Formats the sample as a whole number, so it compares with plain text such as "81".
std::string metric(const trust_run &c, const std::string &sample)
{
    const double v = metric_value(collector_metrics(c.http), sample);
    return std::to_string(static_cast<long long>(v));
}

TEST(CollectKeys, ForgedAlteredAndReplayedReportsAreRefusedCountedNeverStoredNorJudged)
{
    REQUIRE_PROGRAM_ENGINE();
    // B belongs to a probe at 127.0.0.2; C is no key of this collector.
    const std::string keys = key_file("keys", std::string(KEY_A) + "\n" + KEY_B + " 127.0.0.2\n");
    const std::string rules = temp_file("rules");
    std::ofstream(rules) << "alert dns udp:53 > 100M\n";
    trust_run c;
    ASSERT_TRUE(start(c, "t_forged", {"-keys", keys, "-rules", rules})) << c.p.result.err;
    wsender s;
    const std::uint64_t E = 0x5eed;
    double read = 0;
    // Waits for each datagram to be read before the next one goes out, which keeps the order the
    // replay and alert checks depend on. A failed ASSERT leaves only this lambda, not the test.
    const auto send = [&](const wire &w) {
        ASSERT_TRUE(s.send(w, c.port));
        wait_read(c, ++read);
    };
    // Every good report is judged before the next look at the alerts.
    double good = 0;
    // Being read is not yet being judged, so this polls until the reports taken, summed over all
    // listed events, reach the number of good ones sent. After ten seconds it gives up and returns
    // what it has. The result is "firing resolved", both from the last metrics answer, so "1 0"
    // means one alert fired and none cleared.
    const auto changes = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string m;
        for (;;) {
            m = collector_metrics(c.http);
            double taken = 0;
            for (const char *ev : {"first", "next", "gap", "restart", "late", "duplicate"})
                taken += std::max(0.0, metric_value(m, std::string("probecollect_reports_total{event=\"") + ev + "\"}"));
            if (taken >= good || std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::to_string(static_cast<long long>(
                   metric_value(m, "probecollect_alert_changes_total{state=\"firing\"}"))) +
               " " +
               std::to_string(static_cast<long long>(
                   metric_value(m, "probecollect_alert_changes_total{state=\"resolved\"}")));
    };
    const auto send_good = [&](const wire &w) {
        send(w);
        good++;
    };

    // Genuine reports below the threshold; forged ones above it, that would fire.
    const wire good1 = sign("site-a", make_report(1, T0, 10, {udp53(10e6)}), E);
    const wire good2 = sign("site-a", make_report(2, T0 + 1, 20, {udp53(10e6)}), E);
    send_good(good1);
    send_good(good2);
    const wire loud = make_report(3, T0 + 2, 30, {udp53(500e6)});
    // Signed while it is still quiet and changed afterwards, so the signature no longer fits the
    // content. The flipped bit is in the top byte of the byte count: 1250000 becomes 1250000 +
    // 2^30 = 1074991824 bytes.
    wire altered = sign("site-a", make_report(3, T0 + 2, 30, {udp53(10e6)}), E);
    altered[REPORT_HDR_LEN + REC_SIZE] ^= 0x40;  // 10 Mbit/s becomes 8.6 Gbit/s
    // With its last byte gone the trailer is no longer recognized, so this one is counted as
    // unsigned and not as bad_signature.
    wire cut = sign("site-a", loud, E);
    cut.resize(cut.size() - 1);
    for (const wire &w : {loud, sign("site-c", loud, E), sign("site-b", loud, E), altered, cut})
        send(w);
    EXPECT_EQ(changes(), "0 0");
    // Has the sequence number the refused reports claimed. It is still taken, which shows that a
    // refused report does not use up its number.
    const wire good3 = sign("site-a", make_report(3, T0 + 2, 30, {udp53(10e6)}), E);
    send_good(good3);

    // Above the threshold for real; then forged quiet ones and replays of
    // quiet genuine ones, that would clear it.
    send_good(sign("site-a", make_report(4, T0 + 3, 40, {udp53(500e6)}), E));
    EXPECT_EQ(changes(), "1 0");
    const wire quiet = make_report(5, T0 + 4, 50, {udp53(1e6)});
    // The third genuine report is sent twice here, and each copy counts as a replay of its own.
    for (const wire &w : {quiet, sign("site-c", quiet, E), sign("site-b", quiet, E), good1, good2, good3, good3})
        send(w);
    EXPECT_EQ(changes(), "1 0");
    // A sealed genuine one is taken, and keeps it firing.
    send_good(sign("site-a", make_report(5, T0 + 4, 50, {udp53(500e6)}), E, true));
    EXPECT_EQ(changes(), "1 0");
    const std::string m = collector_metrics(c.http);
    // Unsigned are the bare loud, the cut and the bare quiet report. The unknown key is site-c,
    // loud and quiet, and the disallowed one is site-b, since the sender is not at 127.0.0.2. The
    // altered report is the one bad signature, and the replays are good1, good2 and good3 twice.
    const struct {
        const char *reason;
        double n;
    } want[] = {{"unsigned", 3}, {"unknown_key", 2}, {"not_allowed", 2}, {"bad_signature", 1}, {"replay", 4}};
    for (const auto &w : want)
        EXPECT_EQ(metric_value(m, std::string("probecollect_bad_datagrams_total{reason=\"") + w.reason + "\"}"), w.n)
            << w.reason;

    // Stored: the genuine reports, each once, with their key and epoch; the
    // refused ones only as bad events by reason.
    stop_program(c.p);
    EXPECT_EQ(q("SELECT groupArray(seq) FROM (SELECT seq FROM t_forged.reports ORDER BY seq)"), "[1,2,3,4,5]");
    EXPECT_EQ(q("SELECT count(), uniqExact(key), uniqExact(epoch), min(epoch) FROM t_forged.signed_reports FORMAT TSV"),
              "5\t1\t1\t" + std::to_string(E));
    // Three reports of 1250000 bytes and two of 62500000 make 128750000. A single stored forgery
    // or replay would change the sum.
    EXPECT_EQ(q("SELECT sum(bytes) FROM t_forged.records"), std::to_string(3 * (10000000 / 8) + 2 * (500000000 / 8)));
    // The counts are summed per reason, so the check does not depend on how many rows the events
    // were written in.
    EXPECT_EQ(q("SELECT arrayStringConcat(groupArray(concat(detail, '=', toString(n))), ' ') FROM (SELECT detail, "
                "sum(count) AS n FROM t_forged.events WHERE kind = 'bad' GROUP BY detail ORDER BY detail)"),
              "bad_signature=1 not_allowed=2 replay=4 unknown_key=2 unsigned=3");
    EXPECT_EQ(q("SELECT groupArray(state) FROM t_forged.alerts"), "['firing']");
}

TEST(CollectKeys, AfterTheCollectorRestartsWhatTheStoreHoldsIsAReplay)
{
    REQUIRE_PROGRAM_ENGINE();
    const std::string keys = key_file("keys-restart", std::string(KEY_A) + "\n");
    // The signed datagrams are kept so that the second collector gets exactly the same bytes, from
    // the same sender.
    std::vector<wire> sent;
    wsender s;
    const std::uint64_t E1 = 0x1111;
    for (std::uint32_t seq = 1; seq <= 80; seq++)
        sent.push_back(sign("site-a", make_report(seq, T0 + seq, seq, {udp53(1e6)}), E1));
    {
        trust_run c;
        ASSERT_TRUE(start(c, "t_restart", {"-keys", keys})) << c.p.result.err;
        for (const wire &w : sent)
            ASSERT_TRUE(s.send(w, c.port));
        wait_read(c, static_cast<double>(sent.size()));
        stop_program(c.p);
        EXPECT_NE(c.p.result.err.find("the store holds no signed reports yet"), std::string::npos) << c.p.result.err;
    }
    ASSERT_EQ(q("SELECT count() FROM t_restart.signed_reports"), "80");
    trust_run c;
    ASSERT_TRUE(start(c, "t_restart", {"-keys", keys})) << c.p.result.err;
    // The replays must wait for this line: it says that the new collector has learned the epochs
    // from the store, its only knowledge of the earlier run.
    EXPECT_TRUE(wait_for_output(c.p, "the store knows the epochs of 1 keys and probes", 5000, true)) << c.p.result.err;
    // Every one of them again, the newest and the oldest alike.
    for (const wire &w : sent)
        ASSERT_TRUE(s.send(w, c.port));
    wait_read(c, 80);
    EXPECT_EQ(metric(c, "probecollect_bad_datagrams_total{reason=\"replay\"}"), "80");
    // The next report of the run, and a restart (a new epoch, later): taken.
    ASSERT_TRUE(s.send(sign("site-a", make_report(81, T0 + 81, 81, {udp53(1e6)}), E1), c.port));
    // Sequence 1 again, but under a new epoch and with a later time, so it counts as a restart and
    // not as a replay.
    ASSERT_TRUE(s.send(sign("site-a", make_report(1, T0 + 200, 1, {udp53(1e6)}), 0x2222), c.port));
    // The earlier run after the restart: an epoch that ended.
    ASSERT_TRUE(s.send(sign("site-a", make_report(82, T0 + 82, 82, {udp53(1e6)}), E1), c.port));
    wait_read(c, 83);
    // The 80 repeated reports and number 82 of the old run. That number was never seen before, so
    // it is refused for its epoch alone.
    EXPECT_EQ(metric(c, "probecollect_bad_datagrams_total{reason=\"replay\"}"), "81");
    EXPECT_EQ(metric(c, "probecollect_reports_total{event=\"restart\"}"), "1");
    stop_program(c.p);
    // Numbers 1 to 81 of the first epoch and number 1 of the second: 82 rows with 81 different
    // numbers.
    EXPECT_EQ(q("SELECT count(), uniqExact(seq) FROM t_restart.reports FORMAT TSV"), "82\t81");
    // Only reports 81 and the restart are later than T0 + 80. Report 81 is a 'first' because it is
    // the first one the new collector took from this probe.
    EXPECT_EQ(q("SELECT groupArray(event) FROM (SELECT event FROM t_restart.reports WHERE time > toDateTime(" +
                std::to_string(T0 + 80) + ") ORDER BY time)"),
              "['first','restart']");
}

TEST(CollectKeys, SealedReportsOfTheRealProbeAreStoredAsTheyCounted)
{
    REQUIRE_PROGRAM_ENGINE();
    std::vector<pcap_record> recs;
    // Two frames a second, at 0 and at 500000 microseconds, so the ten cover the seconds T0 to T0
    // + 4.
    for (int i = 0; i < 10; i++) {
        pcap_record r;
        r.bytes = ether(0x0800, ipv4(17, "192.0.2.1", "192.0.2.2", udp(1000, 53, 100)));
        r.sec = T0 + i / 2;
        r.usec = (i % 2) * 500000;
        recs.push_back(r);
    }
    const std::string cap = temp_file("sealed.pcap");
    ASSERT_TRUE(write_pcap(cap, 1, recs));
    relayed_probe p;
    p.file = cap;
    p.extra = {"-interface", "lo", "-key", key_file("probe-key", std::string(KEY_B) + "\n"), "-seal"};
    ASSERT_TRUE(collect_reports(p));
    trust_run c;
    ASSERT_TRUE(start(c, "t_sealed", {"-keys", key_file("keys-sealed", std::string(KEY_B) + " 127.0.0.1\n")}))
        << c.p.result.err;
    ASSERT_TRUE(forward_reports(p, {c.port}));
    wait_read(c, static_cast<double>(p.sent.size()));
    stop_program(c.p);
    EXPECT_EQ(q("SELECT count() FROM t_sealed.reports"), std::to_string(p.sent.size()));
    // Ten frames of 142 bytes: Ethernet 14, IPv4 20, UDP 8 and 100 of data.
    EXPECT_EQ(q("SELECT sum(bytes) FROM t_sealed.records WHERE type = 17 AND key = '53'"), "1420");
    EXPECT_EQ(q("SELECT uniqExact(key), any(key) FROM t_sealed.signed_reports FORMAT TSV"), "1\tsite-b");
}

TEST(CollectKeys, AKeyRotationUnderLoadLosesNoReport)
{
    REQUIRE_PROGRAM_ENGINE();
    const std::string path = key_file("keys-rotate", std::string(KEY_A) + "\n");
    trust_run c;
    ASSERT_TRUE(start(c, "t_rotate", {"-keys", path})) << c.p.result.err;
    wsender s;
    std::uint32_t seq = 0;
    std::uint32_t ts = T0;
    int sent = 0;
    const char *key = "site-a";
    std::uint64_t epoch = 0xa;
    // Sends about one report per millisecond while the report time advances a whole second each,
    // so no two share a time. Key, epoch and sequence are captured by reference, so changes
    // between the calls take effect.
    const auto load = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            seq++;
            ts++;
            ASSERT_TRUE(s.send(sign(key, make_report(seq, ts, seq, {udp53(1e6)}), epoch), c.port));
            sent++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pump_output(c.p, 0);
        }
    };
    // Rewriting the file in place keeps its 0600 mode. Waiting for the SIGHUP line ensures that
    // the new keys are in force before the next load, and clearing the output keeps a later wait
    // from matching an old line.
    const auto reload = [&](const std::string &text, int nkeys) {
        std::ofstream(path) << text;
        ASSERT_EQ(kill(c.p.pid, SIGHUP), 0);
        ASSERT_TRUE(wait_for_output(c.p, "SIGHUP: " + std::to_string(nkeys) + (nkeys == 1 ? " key" : " keys") +
                                             " from " + path, 10000, true))
            << c.p.result.err;
        c.p.result.err.clear();
    };
    load(300);
    // The order makes the rotation lossless: the new key is added, the sender changes over while
    // both are valid, and only then is the old key removed.
    reload(std::string(KEY_A) + "\n" + KEY_B + "\n", 2);
    load(300);
    // The new key comes with a new epoch and numbers from 1, while the time runs on. The collector
    // should see this as exactly one restart and no gap.
    key = "site-b";
    epoch = 0xb;
    seq = 0;
    load(300);
    reload(std::string(KEY_B) + "\n", 1);
    load(300);
    wait_read(c, sent);
    const std::string m = collector_metrics(c.http);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"restart\"}"), 1);
    EXPECT_EQ(metric_value(m, "probecollect_reports_total{event=\"gap\"}"), 0);
    stop_program(c.p);
    EXPECT_EQ(q("SELECT count() FROM t_rotate.reports"), std::to_string(sent));
    EXPECT_EQ(q("SELECT count() FROM t_rotate.events WHERE kind = 'bad'"), "0");
}

TEST(CollectKeys, EveryErrorOfABadKeysFileStopsTheStart)
{
    // One error on each line: an address given as a name without -names, and a key whose four
    // base64 characters make only 3 bytes. Both must be reported in a single run.
    const std::string path = key_file("keys-bad", std::string(KEY_A) + " uplink-9\nsite-x AQID\n");
    const proc_result r = run_program({PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port()), "-keys", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path + ":1: 'uplink-9' is a probe's name, which needs -names\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path + ":2: the key holds 3 bytes, not 32\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("probecollect: the keys file " + path + " has 2 errors"), std::string::npos) << r.err;
    // The content stays the same and only the mode changes: read permission for the group is
    // enough for the file to be refused.
    chmod(path.c_str(), 0640);
    const proc_result open = run_program({PROBECOLLECT_BIN, "-port", std::to_string(free_udp_port()), "-keys", path});
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find(path + ": its permissions 0640"), std::string::npos) << open.err;
}

} // namespace
