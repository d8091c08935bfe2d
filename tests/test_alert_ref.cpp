// Alert evaluation against a literal reference: random rules, probes and reports, every change and every firing alert compared after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "alert_ref.h"
#include "alerts/evaluate.h"
#include "alerts/rules.h"
#include "rp_seq.h"
#include "rp_senders.h"

namespace {

// What a change or an alert is, as one line, so that lists compare whole
// and a mismatch reads plainly.
std::string text(const pc_alert &a)
{
    char who[RP_SENDER_NAME_LEN];
    rp_sender_name(a.addr, a.port, who, sizeof who);
    std::ostringstream o;
    // 17 significant digits tell any two different doubles apart, so a value that is off by the
    // last bit still shows as a mismatch.
    o.precision(17);
    o << a.rule << " " << who << " " << pc_alert_key_text(a) << " " << (a.firing ? "firing" : "resolved") << " value "
      << a.value << " peak " << a.peak << " last " << a.last << " started " << a.started << " ended " << a.ended
      << (a.why.empty() ? "" : " " + a.why);
    return o.str();
}

// Sorted, because the order in which the two evaluators list alerts within one step is not part of
// what is compared.
std::vector<std::string> texts(const std::vector<pc_alert> &v)
{
    std::vector<std::string> out;
    for (const pc_alert &a : v)
        out.push_back(text(a));
    std::sort(out.begin(), out.end());
    return out;
}

// One rule over a small world, so that rules meet the reports often.
std::string random_rule(std::mt19937_64 &g, const std::string &name)
{
    const char *WATCHES[] = {"tcp:1",           "tcp:2",           "udp:3",          "host:10.0.0.1",
                             "host:10.0.0.5",   "host6:2001:db8::2", "tcp:*",        "udp:*",
                             "host:*",          "host6:*",         "host:10.0.0.0/30", "host:10.0.0.0/29",
                             "host:10.0.0.0/24", "host:0.0.0.0/0", "host:10.0.0.4/31", "host6:2001:db8::/126",
                             "host6:2001:db8::/64", "packets",     "drops",          "restart",
                             "silent"};
    // In ascending order: the clear rate below is picked by index and relies on it.
    const char *RATES[] = {"0", "800", "4k", "8k", "12k", "16k"};
    // The empty entries leave about three rules in seven without a scope. The others match by
    // address, by address and port, or by prefix.
    const char *SCOPES[] = {"", "", "", " on 127.0.0.1", " on 127.0.0.1:1001", " on 10.3.0.0/16",
                            " on 127.0.0.0/8,10.3.0.1:40000"};
    const std::string w = WATCHES[g() % std::size(WATCHES)];
    std::string line = "alert " + name + " " + w + " > ";
    if (w == "silent") {
        // 2 to 5 seconds, close to the 1 to 4 seconds that a step without reports adds, so
        // silences fall on both sides of the limit. This watch gets no clear or for part.
        line += std::to_string(2 + g() % 4) + "s";
    } else {
        if (w == "restart") {
            line += "0";
        } else if (w == "drops") {
            line += std::to_string(g() % 20) + "%";
        } else if (w == "packets") {
            line += std::to_string(g() % 1500);
        } else {
            // Index 0 is skipped, so the threshold is at least 800. The clear index runs from 0 to
            // t, so clear is at most the threshold: with t = 2 the rule says "> 4k" and clears at
            // 0, 800 or 4k.
            const std::size_t t = 1 + g() % (std::size(RATES) - 1);
            line += RATES[t];
            if (g() % 2)
                line += std::string(" clear ") + RATES[g() % (t + 1)];
        }
        if (g() % 2)
            line += " for " + std::to_string(1 + g() % 3);
        // A second way to write clear, with a hold time of its own. It is added just to rate rules
        // that have no clear yet, so a line does not get two.
        if (w != "restart" && w != "drops" && w != "packets" && line.find(" clear ") == std::string::npos && g() % 2)
            line += " clear 0 for " + std::to_string(1 + g() % 3);
    }
    return line + SCOPES[g() % std::size(SCOPES)];
}

// One simulated sender. next, ts, recv and drop are what it puts in its coming report, while seq
// is the receiving side's view of it, fed by rp_seq_take.
struct sim_probe {
    std::uint32_t addr;
    std::uint16_t port;
    rp_seq seq{};
    std::uint32_t next = 1;
    std::uint32_t ts = 1700000000;
    std::uint32_t recv = 0, drop = 0;
    rp_report last{};
    double away_until = 0;  // down until then; back as a new sender of its address, as with -source-port 0
};

// A report of up to ten distinct protocol keys and ten distinct hosts, sizes
// around the thresholds.
rp_report random_report(std::mt19937_64 &g, sim_probe &p)
{
    rp_report r{};
    std::vector<rp_record> proto, host;
    const std::uint32_t types[] = {TYPE_TCP, TYPE_UDP};
    for (const std::uint32_t t : types)
        for (std::uint32_t port = 1; port <= 6; port++)
            if (g() % 3 != 0)
                proto.push_back({t, static_cast<std::uint32_t>(g() % 2200), {port, 0, 0, 0}});
    for (std::uint32_t h = 0; h < 8; h++)
        if (g() % 2 != 0)
            host.push_back({TYPE_HOST, static_cast<std::uint32_t>(g() % 2200), {0x0a000000u + h, 0, 0, 0}});
    for (std::uint32_t h = 0; h < 6; h++)
        if (g() % 2 != 0)
            host.push_back({TYPE_HOSTV6, static_cast<std::uint32_t>(g() % 2200), {0x20010db8u, 0, 0, h}});
    // Shuffled before the cut below, so that which keys go missing is random and not always the
    // highest ports and addresses.
    std::shuffle(proto.begin(), proto.end(), g);
    std::shuffle(host.begin(), host.end(), g);
    // Full tables now and then, for the absent keys' bound.
    proto.resize(std::min<std::size_t>(proto.size(), g() % 3 == 0 ? 10 : g() % 10));
    // The min means resize can only shorten. One time in three the cap is 10, otherwise 0 to 9, so
    // both lists together fill at most 20 records.
    host.resize(std::min<std::size_t>(host.size(), g() % 3 == 0 ? 10 : g() % 10));
    // Protocol records come first in rec and host records follow directly; the two counts are all
    // that marks the border.
    r.nproto = static_cast<int>(proto.size());
    r.nhost = static_cast<int>(host.size());
    for (std::size_t i = 0; i < proto.size(); i++)
        r.rec[i] = proto[i];
    for (std::size_t i = 0; i < host.size(); i++)
        r.rec[proto.size() + i] = host[i];
    // Mostly the next report; sometimes a gap, a restart, a copy or a straggler.
    const unsigned what = static_cast<unsigned>(g() % 20);
    // A copy needs an earlier report in p.last, hence the check on next. It returns before any
    // counter moves, so the following report continues as if the copy had not been sent.
    if (what == 0 && p.next > 3) {
        r = p.last;  // a copy
        return r;
    }
    if (what == 1) {
        // The sequence and packet counters start again, but the timestamp goes on rising, as a
        // clock does over a restart.
        p.next = 1;  // started over
        p.recv = p.drop = 0;
    } else if (what == 2) {
        // With next at 7 this report carries 9, so 7 and 8 are missing, and the timestamp moves on
        // by 3 instead of 1.
        p.next += 2;  // two lost
        p.ts += 2;
    }
    r.seq_no = p.next++;
    r.ts_sec = ++p.ts;
    r.ts_usec = static_cast<std::uint32_t>(g() % 1000000);
    // The packet counters are running totals since the probe's start, so each report adds to the
    // last value instead of replacing it.
    p.recv += static_cast<std::uint32_t>(g() % 2000);
    p.drop += static_cast<std::uint32_t>(g() % 100);
    r.recv_pkts = p.recv;
    r.drop_pkts = p.drop;
    p.last = r;
    return r;
}

// Two evaluators, fast and ref, get the same rules, reports and times. Each step does one thing:
// lets time pass, reloads the rules or delivers a report. Then the changes of that step and the
// full list of firing alerts must agree. The seeds are fixed, and the traces name the seed and
// step of a mismatch.
TEST(AlertRef, EvaluationMatchesTheLiteralReferenceOverRandomRulesAndReports)
{
    // What the comparisons covered, so that a run that met nothing fails.
    std::map<std::string, int> seen;
    std::uint64_t absent = 0;
    for (std::uint64_t seed = 1; seed <= 25; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 g(seed);
        std::vector<std::string> lines;
        for (int i = 0; i < 30; i++)
            lines.push_back(random_rule(g, "r" + std::to_string(i)));
        auto joined = [](const std::vector<std::string> &v) {
            std::string t;
            for (const std::string &l : v)
                t += l + "\n";
            return t;
        };
        pc_rule_set rs;
        std::vector<std::string> errs;
        // errs[0] is read only when the assertion fails, so an empty list does no harm on success.
        ASSERT_TRUE(pc_rules_parse(joined(lines), "rules", &rs, &errs)) << errs[0] << "\n" << joined(lines);
        pc_alerts fast(rs, 1000000);
        alert_ref ref(rs);
        std::vector<pc_alert> got;
        // The callback appends, so got gathers the changes of every call within a step; it is
        // emptied when the next step begins.
        fast.on_changes([&got](const std::vector<pc_alert> &c) { got.insert(got.end(), c.begin(), c.end()); });
        std::vector<sim_probe> probes = {{0x7f000001, 1001}, {0x7f000001, 1002}, {0x0a030001, 40000}, {0x0a030002, 5}};
        // Simulated seconds, moved on by hand in each branch, so results do not depend on how fast
        // the test runs.
        double wall = 1800000000;
        for (int step = 0; step < 600; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            std::vector<pc_alert> want;
            got.clear();
            const unsigned what = static_cast<unsigned>(g() % 40);
            if (what == 0) {
                // Time passes with no report: silences.
                wall += static_cast<double>(1 + g() % 4);
                fast.tick(wall, wall);
                want = ref.tick(wall);
            } else if (what == 1) {
                // The file again: a third of the rules as they were (moved), a
                // third changed under the same name, a third gone, a few new.
                std::vector<std::string> next_lines;
                // The names stay unique: kept and changed rules reuse their own, and new ones
                // carry the step number. 30 rules become 10 kept, 10 changed and 5 new. The name
                // starts at offset 6, after "alert ", and ends at the next blank: "alert r7 tcp:1
                // > 4k" gives "r7".
                for (std::size_t i = 0; i < lines.size(); i++) {
                    if (i % 3 == 0)
                        next_lines.insert(next_lines.begin(), lines[i]);
                    else if (i % 3 == 1)
                        next_lines.push_back(random_rule(g, lines[i].substr(6, lines[i].find(' ', 6) - 6)));
                }
                for (int i = 0; i < 5; i++)
                    next_lines.push_back(random_rule(g, "n" + std::to_string(step) + "x" + std::to_string(i)));
                lines = next_lines;
                pc_rule_set next;
                const std::string dedup = joined(lines);
                errs.clear();
                ASSERT_TRUE(pc_rules_parse(dedup, "rules", &next, &errs)) << errs[0];
                std::size_t kept = 0, added = 0, removed = 0;
                wall += 0.5;
                fast.reload(next, wall, &kept, &added, &removed);
                want = ref.reload(next, wall);
            } else if (sim_probe &p = probes[g() % probes.size()]; p.away_until > wall) {
                // A probe that is down: time passes.
                wall += 1;
                fast.tick(wall, wall);
                want = ref.tick(wall);
            } else {
                // A time that is set but has passed means the probe is back. Its port moves by
                // 100, say 1001 to 1101, and its sequence state is fresh, so both evaluators see
                // an unknown sender, which a scope naming port 1001 no longer covers.
                if (p.away_until > 0) {
                    p.port = static_cast<std::uint16_t>(p.port + 100);
                    p.seq = rp_seq{};
                    p.next = 1;
                    p.recv = p.drop = 0;
                    p.away_until = 0;
                } else if (g() % 80 == 0) {
                    // The report of this step still goes out; the 5 seconds of silence begin after
                    // it.
                    p.away_until = wall + 5;
                }
                const rp_report r = random_report(g, p);
                // The report is judged once, and both evaluators get the same event and the state
                // as it is after this call. Calling it once for each would make the second see a
                // duplicate.
                const rp_seq_event ev = rp_seq_take(&p.seq, r);
                wall += 0.25;
                fast.take(rp_ip_v4(p.addr), p.port, r, ev, p.seq, wall, wall);
                want = ref.take(p.addr, p.port, r, ev, p.seq, wall);
            }
            // Fatal, because once the two disagree their states differ and later steps would only
            // repeat the mismatch.
            ASSERT_EQ(texts(got), texts(want));
            for (const pc_alert &a : want) {
                seen[a.firing ? "fired" : "resolved"]++;
                if (a.why == "rule removed" || a.why == "rule changed")
                    seen["resolved by a reload"]++;
                else if (!a.why.empty())
                    seen["resolved, " + a.why]++;
                // Alerts on a protocol or host key are counted together as "key", the others under
                // the name of their watch.
                seen[std::string(a.firing ? "fired " : "resolved ") + (a.has_key ? "key" : pc_watch_name(a.watch))]++;
            }
            // Also compared when nothing changed in this step, which catches a peak or last value
            // that drifts while an alert keeps firing.
            ASSERT_EQ(texts(fast.firing(true, rp_ip{}, 0)), texts(ref.firing()));
        }
        absent += ref.absent_judged();
    }
    // Agreement proves little if a kind of alert hardly occurred, so each must have been seen more
    // than 10 times over all seeds. A change to the random choices above can bring these counts
    // down.
    for (const char *k : {"fired key", "resolved key", "fired packets", "fired drops", "fired restart", "resolved restart",
                          "fired silent", "resolved silent", "resolved by a reload", "resolved, no data"})
        EXPECT_GT(seen[k], 10) << k;
    EXPECT_GT(seen["resolved, gone"], 0) << "a sender replaced by another of its address";
    EXPECT_GT(absent, 100) << "keys judged by the bound of their table";
}

} // namespace
