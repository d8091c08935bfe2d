// The real viewer with -keys fed the real probe's signed and sealed reports: forged, altered and replayed ones refused and counted, keys rotated without a loss.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <cstring>
#include <thread>
#include <vector>

#include "frames.h"
#include "pcapwrite.h"
#include "proc.h"
#include "rp_keys.h"
#include "rp_trust.h"
#include "test_probeview_wire.h"
#include "viewer.h"

namespace {

const char *const KEY_A = "site-a AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const char *const KEY_B = "site-b QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A=";
const char *const KEY_C = "site-c YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4A=";

// A key file as an operator keeps one: the owner's alone.
std::string key_file(const std::string &name, const std::string &text)
{
    const std::string path = temp_file(name);
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
}

// Frames of one UDP flow, one every half second from t0: the probe -read
// sends a report per second of capture time.
std::string capture(const std::string &name, std::int64_t t0, int frames)
{
    std::vector<pcap_record> recs;
    for (int i = 0; i < frames; i++) {
        pcap_record r;
        r.bytes = ether(0x0800, ipv4(17, "192.0.2.1", "192.0.2.2", udp(1000, 53, 100)));
        r.sec = t0 + i / 2;
        r.usec = (i % 2) * 500000;
        recs.push_back(r);
    }
    const std::string path = temp_file(name);
    EXPECT_TRUE(write_pcap(path, 1, recs));
    return path;
}

bool send_from(const relayed_probe &p, const std::vector<std::uint8_t> &bytes, std::uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return sendto(p.rx.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

std::vector<std::string> jq_r(const std::string &text, const std::string &filter)
{
    return jq(text, {"-r", filter});
}

TEST(ProbeviewKeys, SealedAndSignedReportsAreReadByAKeyedViewer)
{
    REQUIRE_JQ();
    const std::string keys = key_file("keys-ab", std::string(KEY_A) + "\n" + KEY_B + "\n");
    const std::string probe_key = key_file("probe-a", std::string(KEY_A) + "\n");
    const std::string cap = capture("flow.pcap", 1700000000, 12);
    for (const bool seal : {false, true}) {
        relayed_probe p;
        p.file = cap;
        p.extra = {"-interface", "lo", "-key", probe_key};
        if (seal)
            p.extra.push_back("-seal");
        ASSERT_TRUE(collect_reports(p));
        const int n = static_cast<int>(p.sent.size());
        ASSERT_GE(n, 6);
        std::uint16_t keyed_port = free_udp_port();
        bg_process keyed;
        ASSERT_TRUE(start_viewer(keyed, keyed_port, {"-keys", keys, "-count", std::to_string(n)})) << keyed.result.err;
        std::uint16_t plain_port = free_udp_port();
        bg_process plain;
        ASSERT_TRUE(start_viewer(plain, plain_port, {"-count", std::to_string(n)})) << plain.result.err;
        ASSERT_TRUE(forward_reports(p, {keyed_port, plain_port}));
        ASSERT_TRUE(wait_program(keyed, 20000)) << keyed.result.err;
        EXPECT_EQ(keyed.result.status, 0);
        EXPECT_EQ(jq_r(keyed.result.out, "[.key, .sealed, .verified] | @tsv"),
                  std::vector<std::string>(static_cast<std::size_t>(n),
                                           std::string("site-a\t") + (seal ? "true" : "false") + "\ttrue"));
        // Twelve frames of 142 bytes (Ethernet 14, IPv4 20, UDP 8, 100 of data), each counted once.
        const std::map<std::string, long long> t = json_totals(keyed.result.out);
        EXPECT_EQ(t.at("udp 53"), 12LL * 142);
        if (seal) {
            // Without keys a sealed report cannot be read: refused, and said so.
            pump_output(plain, 3000);
            EXPECT_EQ(plain.result.out, "");
            EXPECT_NE(plain.result.err.find("sealed with key 'site-a', and no -keys to open it"), std::string::npos)
                << plain.result.err;
            stop_program(plain);
        } else {
            // Without keys a signed report reads as a plain one.
            ASSERT_TRUE(wait_program(plain, 20000)) << plain.result.err;
            EXPECT_EQ(json_totals(plain.result.out), t);
            EXPECT_EQ(jq_r(plain.result.out, "[.key, .verified] | @tsv"),
                      std::vector<std::string>(static_cast<std::size_t>(n), "site-a\tfalse"));
        }
    }
}

TEST(ProbeviewKeys, ForgedAlteredAndReplayedDatagramsAreRefusedAndCounted)
{
    REQUIRE_JQ();
    // Key B may be used from 127.0.0.2 only.
    const std::string keys = key_file("keys-forged", std::string(KEY_A) + "\n" + KEY_B + " 127.0.0.2\n");
    const std::string cap = capture("forged.pcap", 1700000000, 8);
    relayed_probe a;
    a.file = cap;
    a.extra = {"-interface", "lo", "-key", key_file("probe-a2", std::string(KEY_A) + "\n")};
    ASSERT_TRUE(collect_reports(a));
    ASSERT_GE(a.sent.size(), 4u);
    // The same reports signed with a key the viewer lacks and with B, and unsigned.
    const auto run_with = [&](const char *name, const char *line) {
        relayed_probe o;
        o.file = cap;
        o.extra = {"-interface", "lo", "-key", key_file(name, std::string(line) + "\n")};
        EXPECT_TRUE(collect_reports(o));
        return o.sent.empty() ? wire{} : o.sent[0].bytes;
    };
    const wire unknown = run_with("probe-c", KEY_C);
    const wire other_sender = run_with("probe-b", KEY_B);
    relayed_probe u;
    u.file = cap;
    u.extra = {"-interface", "lo"};
    ASSERT_TRUE(collect_reports(u));
    const wire unsigned_report = u.sent[1].bytes;

    const wire &good1 = a.sent[0].bytes;
    const wire &good2 = a.sent[1].bytes;
    const wire &good3 = a.sent[2].bytes;
    std::vector<std::pair<const char *, wire>> altered;
    const std::size_t at = good2.size() - TRL_SIGNED_LEN;
    for (const auto &[what, off] : std::vector<std::pair<const char *, std::size_t>>{
             {"received count", HDR_RECV_PKTS + 3},
             {"sequence number", HDR_SEQ_NO + 3},
             {"time stamp", HDR_TS_SEC + 3},
             {"a record's size", REPORT_HDR_LEN + REC_SIZE + 3},
             {"the epoch", at + TRL_EPOCH + 7},
             {"the code", good2.size() - 1}}) {
        wire w = good2;
        w[off] ^= 1;
        altered.push_back({what, w});
    }

    std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-keys", keys, "-count", "3"})) << v.result.err;
    ASSERT_TRUE(send_from(a, good1, port));
    ASSERT_TRUE(wait_for_output(v, "\"seq\":1,", 10000));
    ASSERT_TRUE(send_from(a, good1, port));           // replayed at once
    ASSERT_TRUE(send_from(a, unsigned_report, port)); // forged: unsigned
    ASSERT_TRUE(send_from(a, unknown, port));         // forged: a key the viewer does not hold
    ASSERT_TRUE(send_from(a, other_sender, port));    // forged: the key of another sender
    for (const auto &[what, w] : altered)
        ASSERT_TRUE(send_from(a, w, port)) << what;
    ASSERT_TRUE(send_from(a, good2, port));
    ASSERT_TRUE(send_from(a, good1, port));           // replayed after a later one
    ASSERT_TRUE(send_from(a, good3, port));
    ASSERT_TRUE(wait_program(v, 20000)) << v.result.err;
    // Only the three genuine reports were taken; the refused ones only counted.
    EXPECT_EQ(jq_r(v.result.out, ".seq"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(jq_r(v.result.out, "select(.seq == 3) | .bad_by | to_entries | map(\"\\(.key)=\\(.value)\") | join(\" \")"),
              std::vector<std::string>{"unsigned=1 unknown_key=1 bad_signature=6 not_allowed=1 replay=2"});
    EXPECT_EQ(jq_r(v.result.out, "select(.seq == 3) | .bad"), std::vector<std::string>{"11"});
    EXPECT_EQ(jq_r(v.result.out, "select(.seq == 3) | [.lost, .restarts, .duplicates] | @tsv"),
              std::vector<std::string>{"0\t0\t0"});
    EXPECT_NE(v.result.err.find("replayed: report 1 of key 'site-a'"), std::string::npos) << v.result.err;
}

TEST(ProbeviewKeys, AfterAProbeRestartItsEarlierRunIsRefusedAndTheRestartCountsOnce)
{
    REQUIRE_JQ();
    const std::string keys = key_file("keys-restart", std::string(KEY_A) + "\n");
    const std::string probe_key = key_file("probe-a3", std::string(KEY_A) + "\n");
    // The second run comes later, as a restarted probe's reports do.
    relayed_probe first;
    first.file = capture("run1.pcap", 1700000000, 6);
    first.extra = {"-interface", "lo", "-key", probe_key};
    ASSERT_TRUE(collect_reports(first));
    relayed_probe second;
    second.file = capture("run2.pcap", 1700000100, 6);
    second.extra = {"-interface", "lo", "-key", probe_key};
    ASSERT_TRUE(collect_reports(second));
    const std::size_t n1 = first.sent.size();
    const std::size_t n2 = second.sent.size();
    ASSERT_GE(n1, 3u);
    // Each run drew an epoch of its own.
    const auto epoch_of = [](const wire &w) {
        return wire(w.end() - TRL_SIGNED_LEN + TRL_EPOCH, w.end() - TRL_SIGNED_LEN + TRL_NONCE);
    };
    EXPECT_NE(epoch_of(first.sent[0].bytes), epoch_of(second.sent[0].bytes));
    EXPECT_EQ(epoch_of(first.sent[0].bytes), epoch_of(first.sent.back().bytes));

    std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-keys", keys, "-count", std::to_string(n1 + n2)})) << v.result.err;
    // Both runs reach the viewer from one source, as a probe with a fixed source port.
    for (const udp_datagram &d : first.sent)
        ASSERT_TRUE(send_from(first, d.bytes, port));
    for (std::size_t i = 0; i + 1 < n2; i++)
        ASSERT_TRUE(send_from(first, second.sent[i].bytes, port));
    // The first run again, whole: an epoch that has ended.
    for (const udp_datagram &d : first.sent)
        ASSERT_TRUE(send_from(first, d.bytes, port));
    // The second run's last report ends the viewer, its line carrying the counts.
    ASSERT_TRUE(send_from(first, second.sent.back().bytes, port));
    ASSERT_TRUE(wait_program(v, 20000)) << v.result.err;
    const std::vector<std::string> lines = jq_r(v.result.out, "[.seq, .restarts, .lost, .bad_by.replay] | @tsv");
    ASSERT_EQ(lines.size(), n1 + n2);
    EXPECT_EQ(lines.back(), std::to_string(n2) + "\t1\t0\t" + std::to_string(n1));
    EXPECT_EQ(jq_r(v.result.out, "select(.event == \"restart\") | .seq"), std::vector<std::string>{"1"});
}

// The operator's rotation: add the new key, move the probe, remove the old
// key; a report goes out all the while and none is lost.
TEST(ProbeviewKeys, AKeyRotationUnderLoadLosesNoReport)
{
    REQUIRE_JQ();
    const std::string path = key_file("keys-rotate", std::string(KEY_A) + "\n");
    rp_keyring ring;
    std::vector<std::string> errs;
    ASSERT_TRUE(rp_keys_parse(std::string(KEY_A) + "\n" + KEY_B + "\n", "keys", nullptr, &ring, &errs));
    std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-keys", path})) << v.result.err;

    wsender s;
    std::uint32_t seq = 0;
    std::uint32_t ts = 1700000000;
    int sent = 0;
    const char *key = "site-a";
    std::uint64_t epoch = rp_new_epoch();
    // Sends reports for ms milliseconds, one every millisecond.
    const auto load = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            whdr h;
            h.seq = ++seq;
            h.ts_sec = ++ts;
            wire w = wreport(h, {{17, 100, {53, 0, 0, 0}}});
            const rp_key *k = rp_key_find(ring, key, std::strlen(key));
            const std::size_t len = w.size();
            w.resize(len + TRL_SIGNED_LEN);
            w.resize(rp_sign(w.data(), len, w.size(), k->name, k->key.data(), epoch, false));
            ASSERT_TRUE(s.send(w, port));
            sent++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pump_output(v, 0);
        }
    };
    const auto reload = [&](const std::string &text, std::size_t nkeys) {
        std::ofstream(path) << text;
        ASSERT_EQ(kill(v.pid, SIGHUP), 0);
        ASSERT_TRUE(wait_for_output(v, path + ": " + std::to_string(nkeys) + " keys read again", 10000, true))
            << v.result.err;
        v.result.err.clear();
    };
    load(300);
    reload(std::string(KEY_A) + "\n" + KEY_B + "\n", 2);
    load(300);
    // The probe restarts with the new key: a new epoch, its numbers from 1.
    key = "site-b";
    epoch = rp_new_epoch();
    seq = 0;
    load(300);
    reload(std::string(KEY_B) + "\n", 1);
    load(300);
    pump_until_quiet(v, 1000);
    stop_program(v);
    EXPECT_EQ(static_cast<int>(jq_r(v.result.out, ".seq").size()), sent);
    const std::vector<std::string> last = jq_r(v.result.out, "[.lost, .restarts, .bad, .key] | @tsv");
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), "0\t1\t0\tsite-b");
}

TEST(ProbeviewKeys, ABadKeysFileOnSighupKeepsTheKeysAndSaysEveryError)
{
    REQUIRE_JQ();
    const std::string path = key_file("keys-bad", std::string(KEY_A) + "\n");
    std::uint16_t port = free_udp_port();
    bg_process v;
    ASSERT_TRUE(start_viewer(v, port, {"-keys", path, "-count", "2"})) << v.result.err;
    std::ofstream(path) << KEY_B << " 127.0.0.300\nsite-c AQID\n";
    ASSERT_EQ(kill(v.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for_output(v, "the old keys are kept", 10000, true)) << v.result.err;
    EXPECT_NE(v.result.err.find(path + ":1: '127.0.0.300' is neither an address"), std::string::npos) << v.result.err;
    EXPECT_NE(v.result.err.find(path + ":2: the key holds 3 bytes, not 32"), std::string::npos) << v.result.err;
    // The key of the file that is no more is still the one in force.
    rp_keyring ring;
    std::vector<std::string> errs;
    ASSERT_TRUE(rp_keys_parse(std::string(KEY_A) + "\n", "keys", nullptr, &ring, &errs));
    wsender s;
    for (std::uint32_t seq = 1; seq <= 2; seq++) {
        whdr h;
        h.seq = seq;
        h.ts_sec = 1700000000 + seq;
        wire w = wreport(h, {});
        const std::size_t len = w.size();
        w.resize(len + TRL_SIGNED_LEN);
        w.resize(rp_sign(w.data(), len, w.size(), "site-a", ring.keys[0].key.data(), 7, false));
        ASSERT_TRUE(s.send(w, port));
    }
    ASSERT_TRUE(wait_program(v, 10000)) << v.result.err;
    EXPECT_EQ(jq_r(v.result.out, ".seq"), (std::vector<std::string>{"1", "2"}));
}

TEST(ProbeviewKeys, AKeysFileOthersCanReadStopsTheStart)
{
    const std::string path = temp_file("keys-open");
    std::ofstream(path) << KEY_A << "\n";
    chmod(path.c_str(), 0644);
    const proc_result r = run_program({PROBEVIEW_BIN, "-json", "-keys", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("probeview: " + path + ": its permissions 0644 let its group or others at it"),
              std::string::npos)
        << r.err;
}

} // namespace
