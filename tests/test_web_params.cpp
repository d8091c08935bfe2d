// The web API's parsing of times, ranges, steps, probes and keys, and the memory history against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "web/params.h"
#include "web/history.h"
#include "store/spread.h"
#include "rp_names.h"

namespace {

// One text for pc_parse_time and what must come of it. On rows that must be refused, want is a
// filler that the test does not compare.
struct time_case {
    const char *text;
    bool ok;
    std::uint32_t want;  // worked out with date -u -d ... +%s
};

// The rows probe both ends of the 32-bit range: 4294967295 is taken, while 4294967296, its written
// form 2106-02-07T06:28:16Z and the second before 1970 are refused. An offset is taken away from
// the written time, so 03:10:05+01:00 and 21:40:05-0430 of the day before both come to 02:10:05
// UTC. A fraction is dropped, not rounded: .75 leaves the second at 05.
const time_case TIMES[] = {
    {"0", true, 0},
    {"1766544000", true, 1766544000},
    {"4294967295", true, 4294967295u},
    {"4294967296", false, 0},
    {"2026-12-24", true, 1798070400},
    {"2026-12-24T02:10", true, 1798078200},
    {"2026-12-24T02:10:05Z", true, 1798078205},
    {"2026-12-24 02:10:05", true, 1798078205},
    {"2026-12-24T02:10:05.75Z", true, 1798078205},
    {"2026-12-24T03:10:05+01:00", true, 1798078205},
    {"2026-12-23T21:40:05-0430", true, 1798078205},
    {"2024-02-29", true, 1709164800},
    {"2025-02-29", false, 0},
    {"2026-13-01", false, 0},
    {"2026-12-24T24:00", false, 0},
    {"2026-12-24T02:10:05.Z", false, 0},
    {"2026-12-24T02", false, 0},
    {"1969-12-31T23:59:59Z", false, 0},
    {"2106-02-07T06:28:16Z", false, 0},
    {"yesterday", false, 0},
    {"-1", false, 0},
    {"12abc", false, 0},
    {"", false, 0},
};

// Uses EXPECT throughout, so one bad row does not hide the rows after it, and each failure names
// the text that caused it.
TEST(WebParams, Times)
{
    for (const time_case &c : TIMES) {
        std::uint32_t t = 7;
        std::string err;
        EXPECT_EQ(pc_parse_time(c.text, &t, &err), c.ok) << c.text << " " << err;
        if (c.ok) {
            EXPECT_EQ(t, c.want) << c.text;
        } else {
            // A refusal must come with a message that holds a quote mark, even when the refused
            // text is empty.
            EXPECT_NE(err.find("'"), std::string::npos) << c.text;
        }
    }
}

// The parameters of one request, the time stamp that ends the range when no to is given, and the
// range that must result.
struct range_case {
    pc_params p;
    std::uint32_t latest;
    bool ok;
    std::uint32_t from, to;
};

TEST(WebParams, Ranges)
{
    // Where from is missing, the start is the end less the span or the default range, stopped at
    // 0: a span of 30 before 100 gives 70, a span of 300 gives 0 rather than wrapping below it. An
    // empty range (60 to 60) is refused like a reversed one, span and from together are refused,
    // and PC_MAX_RANGE itself is still allowed while one second more is not.
    const range_case cases[] = {
        {{}, 10000, true, 10000 - PC_DEFAULT_RANGE, 10000},
        {{}, 100, true, 0, 100},
        {{{"from", "50"}}, 100, true, 50, 100},
        {{{"from", "50"}, {"to", "60"}}, 100, true, 50, 60},
        {{{"from", "60"}, {"to", "50"}}, 100, false, 0, 0},
        {{{"from", "60"}, {"to", "60"}}, 100, false, 0, 0},
        {{{"from", "0"}, {"to", std::to_string(PC_MAX_RANGE)}}, 0, true, 0, PC_MAX_RANGE},
        {{{"from", "0"}, {"to", std::to_string(PC_MAX_RANGE + 1)}}, 0, false, 0, 0},
        {{{"to", "x"}}, 100, false, 0, 0},
        {{{"span", "30"}}, 100, true, 70, 100},
        {{{"span", "300"}}, 100, true, 0, 100},
        {{{"span", "30"}, {"to", "1000"}}, 100, true, 970, 1000},
        {{{"span", "30"}, {"from", "10"}}, 100, false, 0, 0},
        {{{"span", "0"}}, 100, false, 0, 0},
        {{{"span", std::to_string(PC_MAX_RANGE + 1)}}, 100, false, 0, 0},
    };
    for (const range_case &c : cases) {
        pc_range r{};
        std::string err;
        // An ASSERT, because the bounds of a range that was wrongly refused or wrongly accepted
        // say nothing worth comparing.
        ASSERT_EQ(pc_parse_range(c.p, c.latest, &r, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(r.from, c.from);
            EXPECT_EQ(r.to, c.to);
        }
    }
}

// A range's length in seconds, the step asked for, and the finest step the data can give. The
// answer depends on these alone here, as each range starts at 1000.
struct step_case {
    std::uint32_t span;
    const char *step;  // nullptr: automatic
    std::uint32_t min_step;
    bool ok;
    std::uint32_t want;
};

// The automatic rows hold a chart to 720 points: 3600 s in steps of 5 is exactly 720, and one
// second more would need a 721st, so the step goes to 10. The minimum can raise an automatic step
// (600 s gives 60, not 1), but a step asked for below it is refused instead of raised. A step
// asked for may give up to 5000 points, so 5001 s by 1 fails.
const step_case STEPS[] = {
    {300, nullptr, 1, true, 1},         // 300 points
    {3600, nullptr, 1, true, 5},        // 720 points
    {3601, nullptr, 1, true, 10},
    {86400, nullptr, 1, true, 120},     // 720 points
    {86400, nullptr, 60, true, 120},
    {600, nullptr, 60, true, 60},
    {400 * 86400, nullptr, 1, true, 86400},
    {3600, "1", 1, true, 1},
    {3600, "7", 1, true, 7},
    {5000, "1", 1, true, 1},            // 5000 points: the most
    {5001, "1", 1, false, 0},
    {86400, "10", 60, false, 0},        // finer than the data
    {3600, "0", 1, false, 0},
    {3600, "abc", 1, false, 0},
    {3600, "1e3", 1, false, 0},
};

TEST(WebParams, Steps)
{
    for (const step_case &c : STEPS) {
        pc_params p;
        // The automatic choice is tested with the parameter left out altogether, which is not the
        // same as an empty or zero step; zero is refused in the table.
        if (c.step != nullptr)
            p.emplace("step", c.step);
        std::uint32_t st = 0;
        std::string err;
        ASSERT_EQ(pc_parse_step(p, pc_range{1000, 1000 + c.span}, c.min_step, &st, &err), c.ok)
            << c.span << " " << (c.step ? c.step : "auto") << " " << err;
        if (c.ok) {
            EXPECT_EQ(st, c.want) << c.span << " " << (c.step ? c.step : "auto");
        }
    }
}

// A key's text, the type number and four id words it must parse to, and the id as rendered back,
// which comes without the type in front.
struct key_case {
    const char *text;
    bool ok;
    std::uint32_t type;
    std::uint32_t id[4];
    const char *shown;  // the key as rendered back
};

const key_case KEYS[] = {
    {"tcp:443", true, 16, {443, 0, 0, 0}, "443"},
    {"16:443", true, 16, {443, 0, 0, 0}, "443"},
    {"udp6:53", true, 40, {53, 0, 0, 0}, "53"},
    {"eth:0x0806", true, 1, {0x0806, 0, 0, 0}, "0x0806"},
    {"eth:0X86DD", true, 1, {0x86dd, 0, 0, 0}, "0x86dd"},
    {"ip:47", true, 8, {47, 0, 0, 0}, "47"},
    {"ip:256", false, 0, {0, 0, 0, 0}, ""},
    {"host:192.0.2.1", true, 129, {0xc0000201, 0, 0, 0}, "192.0.2.1"},
    {"129:10.0.0.255", true, 129, {0x0a0000ff, 0, 0, 0}, "10.0.0.255"},
    {"host6:2001:db8::1", true, 130, {0x20010db8, 0, 0, 1}, "2001:db8::1"},
    {"host6:2001:DB8:0:0::1", true, 130, {0x20010db8, 0, 0, 1}, "2001:db8::1"},
    {"host:2001:db8::1", false, 0, {0, 0, 0, 0}, ""},
    {"tcp:65536", false, 0, {0, 0, 0, 0}, ""},
    {"tcp:-1", false, 0, {0, 0, 0, 0}, ""},
    {"eth:0x", false, 0, {0, 0, 0, 0}, ""},
    {"eth:0x12345", false, 0, {0, 0, 0, 0}, ""},
    {"eth:806", false, 0, {0, 0, 0, 0}, ""},
    {"7:1", false, 0, {0, 0, 0, 0}, ""},
    {"tcp", false, 0, {0, 0, 0, 0}, ""},
    {":443", false, 0, {0, 0, 0, 0}, ""},
};

TEST(WebParams, Keys)
{
    for (const key_case &c : KEYS) {
        rp_record r{};
        std::string err;
        ASSERT_EQ(pc_parse_key(c.text, &r, &err), c.ok) << c.text << " " << err;
        if (!c.ok) {
            // Searching backwards from position 0 can match at the very start alone, so this
            // demands that the message begin with the prefix, not merely contain it.
            EXPECT_EQ(err.rfind("key: ", 0), 0u) << err;
            continue;
        }
        EXPECT_EQ(r.type, c.type) << c.text;
        // All four words are compared, so that a short key which leaves something in the later
        // words is caught as well.
        for (int w = 0; w < 4; w++)
            EXPECT_EQ(r.id[w], c.id[w]) << c.text << " word " << w;
        char shown[64];
        // Different spellings must come back as one: 0X86DD is shown as 0x86dd, and
        // 2001:DB8:0:0::1 as 2001:db8::1.
        rp_render_key(r, shown, sizeof shown);
        EXPECT_STREQ(shown, c.shown);
    }
}

TEST(WebParams, ProbesAndNames)
{
    // The probe's address as the page names it again, or nullptr when refused.
    struct probe_case {
        const char *text;
        const char *addr;
        std::uint16_t port;
    };
    // A port is required, though it may be 0. An IPv6 address needs brackets, since in
    // 2001:db8::1:40000 the last group could belong to the address or be the port; an IPv4 address
    // must not have them.
    const probe_case cases[] = {
        {"192.0.2.7:40123", "192.0.2.7", 40123},
        {"192.0.2.7:0", "192.0.2.7", 0},
        {"[2001:db8::1]:40000", "2001:db8::1", 40000},
        {"[2001:DB8:0::1]:40000", "2001:db8::1", 40000},
        {"[::1]:1", "::1", 1},
        {"192.0.2.7", nullptr, 0},
        {"192.0.2.7:", nullptr, 0},
        {"192.0.2:1", nullptr, 0},
        {"host:1", nullptr, 0},
        {"192.0.2.7:65536", nullptr, 0},
        {"2001:db8::1:40000", nullptr, 0},
        {"[2001:db8::1]", nullptr, 0},
        {"[192.0.2.7]:1", nullptr, 0},
    };
    for (const probe_case &c : cases) {
        rp_ip a{};
        std::uint16_t p = 0;
        std::string err;
        EXPECT_EQ(pc_parse_probe(c.text, &a, &p, &err), c.addr != nullptr) << c.text;
        if (c.addr == nullptr) {
            // Each refusal has to show the bracketed form as an example, whatever was wrong with
            // the text.
            EXPECT_NE(err.find("[2001:db8::7]:40123"), std::string::npos) << err;
            continue;
        }
        char t[64];
        rp_ip_text(a, t, sizeof t);
        EXPECT_STREQ(t, c.addr) << c.text;
        EXPECT_EQ(p, c.port) << c.text;
    }
    // The first list names the parameters taken, the second those that may be repeated. The same
    // four pairs pass when b may repeat, fail on b when nothing may, and fail on c when it is not
    // in the first list.
    pc_params p{{"a", "1"}, {"b", "2"}, {"b", "3"}, {"c", "4"}};
    std::string err;
    EXPECT_TRUE(pc_params_check(p, {"a", "b", "c"}, {"b"}, &err)) << err;
    EXPECT_FALSE(pc_params_check(p, {"a", "b", "c"}, {}, &err));
    EXPECT_EQ(err, "parameter 'b' given more than once");
    EXPECT_FALSE(pc_params_check(p, {"a", "b"}, {"b"}, &err));
    EXPECT_EQ(err, "unknown parameter 'c' (this takes a, b)");
}

// The history against a model that keeps every record: sums over random
// ranges agree as long as nothing has left the rings.
// A report's bytes over the steps its seconds fall in, worked out by hand.
TEST(WebParams, SpreadOverSteps)
{
    // A report covers the span seconds that end with ts, so ts - span + 1 up to ts. The first step
    // starts at from, and the length of want sets how many steps are asked for.
    struct spread_case {
        std::uint32_t ts, span;
        std::uint64_t bytes;
        std::uint32_t from, step;
        std::vector<std::uint64_t> want;
    };
    // In the row cut at both ends, the report covers 101..160 at 100 bytes a second and the three
    // steps cover 110..139, so each gets 1000 and the other 3000 bytes are left out. The row
    // before the range ends at 99, one second short of the first step.
    const spread_case CASES[] = {
        // 30 s stamped 130 covers 101..130: 4, 5, 5, 5, 5, 5, 1 seconds of 100 bytes each.
        {130, 30, 3000, 100, 5, {400, 500, 500, 500, 500, 500, 100, 0}},
        // One second: all of it in the step of its time stamp.
        {130, 1, 777, 100, 5, {0, 0, 0, 0, 0, 0, 777, 0}},
        // Shares rounded down as they run: 10 over 3 seconds is 3, 3, 4.
        {102, 3, 10, 100, 1, {3, 3, 4}},
        // Cut by the range at both ends: only the seconds inside count.
        {160, 60, 6000, 110, 10, {1000, 1000, 1000}},
        // Wholly before the range, wholly after it.
        {99, 30, 3000, 100, 5, {0, 0}},
        {200, 30, 3000, 100, 5, {0, 0}},
    };
    for (const spread_case &c : CASES) {
        std::vector<std::uint64_t> got(c.want.size(), 0);
        pc_spread(c.ts, c.span, c.bytes, c.from, c.step, got.size(), got.data());
        EXPECT_EQ(got, c.want) << c.ts << " " << c.span << " " << c.bytes;
    }
    // Over steps that hold all its seconds, a report's bytes are all there.
    std::minstd_rand rng(5);
    for (int i = 0; i < 2000; i++) {
        const std::uint32_t span = 1 + static_cast<std::uint32_t>(rng() % PC_SPAN_MAX);
        const std::uint32_t step = 1 + static_cast<std::uint32_t>(rng() % 400);
        const std::uint64_t bytes = rng();
        // Starting at twice the longest span keeps ts - span + 1 from wrapping below zero in
        // unsigned arithmetic.
        const std::uint32_t ts = 2 * PC_SPAN_MAX + static_cast<std::uint32_t>(rng() % 1000);
        // Enough steps for the longest span: rounding from down adds less than one step in front,
        // so the seconds touch at most PC_SPAN_MAX / step + 2 steps. With fewer, bytes would be
        // cut off at the end and the sum below would fall short.
        std::vector<std::uint64_t> got(PC_SPAN_MAX / step + 1000 / step + 4, 0);
        // The start of the step that holds the report's first second, so nothing is cut off at the
        // front.
        const std::uint32_t from = (ts - span + 1) / step * step;
        pc_spread(ts, span, bytes, from, step, got.size(), got.data());
        std::uint64_t sum = 0;
        for (const std::uint64_t b : got)
            sum += b;
        // The sum is exact, not close: each second gets the difference between two running shares,
        // so the rounding of one is made up by a later one.
        EXPECT_EQ(sum, bytes) << ts << " " << span << " " << step;
    }
}

// Seconds a report covers, from the interval measured between reports.
TEST(WebParams, ReportSpan)
{
    // The interval is rounded to the nearest second and then held between 1 and 3600: 0 and 0.25
    // give 1, 1.6 gives 2, and a day gives 3600.
    const std::pair<double, std::uint32_t> CASES[] = {
        {0, 1}, {0.25, 1}, {1.0004, 1}, {1.6, 2}, {29.9996, 30}, {300, 300}, {3600.4, 3600}, {86400, 3600},
    };
    for (const auto &[interval, span] : CASES) {
        rp_seq s{};
        s.interval = interval;
        EXPECT_EQ(pc_report_span(s), span) << interval;
    }
}

// Feeds the same random reports to pc_history and to a flat list, then compares totals and series
// over random ranges. The seed is fixed, so a failure comes back on the next run. Four probes
// share one address and differ by port, which also checks that the port tells them apart.
TEST(WebParams, HistoryAgainstAModel)
{
    // Each probe sends 700 reports into a ring of 500, so its first 200 are overwritten. The four
    // rings need 2000 slots, far below the total of 100000, so the budget plays no part here.
    constexpr std::size_t RING = 500;
    pc_history h(RING, 100000);
    std::minstd_rand rng(11);  // 32-bit draws
    // One record of one report, flattened. The first id word is enough as a key, because the other
    // words stay zero in this test.
    struct rec {
        int probe;
        std::uint32_t ts;
        std::uint32_t type;
        std::uint32_t key;
        std::uint32_t bytes;
        std::uint32_t span;  // seconds up to ts it covers: the interval, 1 for a first report
    };
    std::vector<rec> model;
    const std::uint32_t types[] = {1, 6, 16, 17, 40, 129};
    for (int p = 0; p < 4; p++) {
        rp_seq s{};
        for (std::uint32_t i = 0; i < 700; i++) {
            rp_report r{};
            r.seq_no = i + 1;
            // A probe's reports are two seconds apart, which gives the span of 2 that the model
            // uses. Adding p shifts the probes against each other, so that their stamps
            // interleave.
            r.ts_sec = 1000000 + i * 2 + static_cast<std::uint32_t>(p);
            int n = 0;
            for (int k = 0; k < 12; k++) {
                rp_record &x = r.rec[n];
                x.type = types[rng() % 6];
                x.id[0] = static_cast<std::uint32_t>(rng() % 40);
                x.size = static_cast<std::uint32_t>(rng() % 5000);
                bool dup = false;
                for (int j = 0; j < n; j++)
                    dup = dup || (r.rec[j].type == x.type && r.rec[j].id[0] == x.id[0]);
                // A repeated key is dropped by not advancing n: the next draw overwrites the slot.
                // If the last draw is the repeat, it stays behind the n counted records and is not
                // part of the report.
                if (dup)
                    continue;
                n++;
            }
            // Protocol records first, as on the wire.
            std::stable_partition(r.rec, r.rec + n, [](const rp_record &x) { return x.type < 128; });
            // The counts tell where the protocol records end and the host records begin, so they
            // have to be taken after the partition and must add up to n.
            r.nproto = static_cast<int>(std::count_if(r.rec, r.rec + n, [](const rp_record &x) { return x.type < 128; }));
            r.nhost = n - r.nproto;
            // Done in a statement of its own, before h.take, so that h.take is handed the sequence
            // state as it stands after this report.
            const rp_seq_event ev = rp_seq_take(&s, r);
            h.take(rp_ip_v4(0x7f000001), static_cast<std::uint16_t>(5000 + p), r, ev, s, 0, 1.0 * i);
            // The model keeps what the rings still hold: the newest RING reports.
            if (i >= 700 - RING)
                for (int k = 0; k < n; k++)
                    model.push_back({p, r.ts_sec, r.rec[k].type, r.rec[k].id[0], r.rec[k].size, i == 0 ? 1u : 2u});
        }
    }
    // The stamp of the oldest report still held for probe 0: 200 reports are gone, so 1000400. No
    // range starts before it, and hi lies just past the last stamp, 1001401.
    const std::uint32_t lo = 1000000 + (700 - RING) * 2;
    const std::uint32_t hi = 1000000 + 700 * 2 + 4;
    for (int trial = 0; trial < 50; trial++) {
        const std::uint32_t a = lo + static_cast<std::uint32_t>(rng() % (hi - lo));
        // At least a + 1 and at most hi, so a range is never empty.
        const std::uint32_t b = a + 1 + static_cast<std::uint32_t>(rng() % (hi - a));
        // From -1 to 3, where -1 leaves the selection at its default, all probes.
        const int probe = static_cast<int>(rng() % 5) - 1;
        pc_probe_sel sel;
        if (probe >= 0) {
            sel.all = false;
            sel.addr = rp_ip_v4(0x7f000001);
            sel.port = static_cast<std::uint16_t>(5000 + probe);
        }
        for (const bool hosts : {false, true}) {
            std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> want;
            // Totals count a report whole by its time stamp, with a included and b not. The series
            // further down differs: it spreads the bytes over the seconds covered.
            for (const rec &r : model)
                if ((probe < 0 || r.probe == probe) && r.ts >= a && r.ts < b && (r.type >= 128) == hosts)
                    want[{r.type, r.key}] += r.bytes;
            std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> got;
            // A limit of 1000 is above the 200 protocol keys and 40 host keys that can occur, so
            // nothing is cut off. Going through a map leaves the order of the entries unchecked.
            for (const pc_top_entry &t : h.top(sel, a, b, hosts, 1000))
                got[{t.rec.type, t.rec.id[0]}] = t.bytes;
            EXPECT_EQ(got, want) << a << ".." << b << " probe " << probe;
        }
        // A series of three keys with a random step.
        const std::uint32_t step = 1 + static_cast<std::uint32_t>(rng() % 60);
        // Three distinct keys (the API drops a key asked for twice).
        std::vector<rp_record> keys;
        while (keys.size() < 3) {
            rp_record k{};
            k.type = types[rng() % 6];
            k.id[0] = static_cast<std::uint32_t>(rng() % 40);
            if (std::none_of(keys.begin(), keys.end(),
                             [&](const rp_record &o) { return o.type == k.type && o.id[0] == k.id[0]; }))
                keys.push_back(k);
        }
        const pc_series s = h.series(sel, a, b, step, keys);
        ASSERT_EQ(s.from, a / step * step);
        // The range is widened to whole steps. For 1000403 to 1000510 by 60, from is 1000380 and
        // there are three points, reaching up to 1000560. These are ASSERTs because the sums below
        // are sized and indexed by both values.
        ASSERT_EQ(s.points, (b - s.from + step - 1) / step);
        for (std::size_t k = 0; k < keys.size(); k++) {
            // Each report's bytes second by second, the running share rounded down.
            std::vector<std::uint64_t> want(s.points, 0);
            for (const rec &r : model) {
                if ((probe >= 0 && r.probe != probe) || r.type != keys[k].type || r.key != keys[k].id[0])
                    continue;
                for (std::uint32_t j = 0; j < r.span; j++) {
                    // Seconds are tested one by one rather than by the report's stamp: a report
                    // stamped just past the last step still has its earlier second inside it.
                    const std::uint32_t t = r.ts + 1 - r.span + j;
                    if (t >= s.from && t < s.from + s.points * step)
                        want[(t - s.from) / step] += std::uint64_t{r.bytes} * (j + 1) / r.span -
                                                     std::uint64_t{r.bytes} * j / r.span;
                }
            }
            EXPECT_EQ(s.bytes[k], want) << "key " << k << " step " << step;
        }
    }
    EXPECT_EQ(h.probes(), 4u);
    pc_live l;
    ASSERT_TRUE(h.probe(rp_ip_v4(0x7f000001), 5002, &l));
    EXPECT_EQ(l.last.seq_no, 700u);
    EXPECT_EQ(l.ring, RING);
    // The newest stamp over all probes is that of probe 3, whose offset puts its last report three
    // seconds after probe 0's.
    EXPECT_EQ(h.latest(pc_probe_sel{}), 1000000u + 699 * 2 + 3);
}

// The budget for all rings together: once spent, a probe keeps the slots it has.
TEST(WebParams, HistoryBudget)
{
    // At most 100 slots for a probe and 150 for all together. The probes are fed one after
    // another, so the first fills its 100, the second gets the remaining 50 and the third none.
    pc_history h(100, 150);
    rp_seq s{};
    for (std::uint16_t p = 0; p < 3; p++) {
        // Each probe numbers its reports from 1, so the sequence state has to start afresh with
        // it.
        s = rp_seq{};
        for (std::uint32_t i = 0; i < 120; i++) {
            rp_report r{};
            r.seq_no = i + 1;
            r.ts_sec = 5000 + i;
            r.nproto = 1;
            r.rec[0].type = 16;
            r.rec[0].id[0] = 80;
            // One byte a report makes a total of bytes the same as the number of reports held.
            r.rec[0].size = 1;
            h.take(rp_ip_v4(1), p, r, rp_seq_take(&s, r), s, 0, 0);
        }
    }
    pc_live l;
    ASSERT_TRUE(h.probe(rp_ip_v4(1), 0, &l));
    EXPECT_EQ(l.ring, 100u);
    ASSERT_TRUE(h.probe(rp_ip_v4(1), 1, &l));
    EXPECT_EQ(l.ring, 50u);
    // A probe without a single slot is still known and can be looked up; it just has no history.
    ASSERT_TRUE(h.probe(rp_ip_v4(1), 2, &l));
    EXPECT_EQ(l.ring, 0u);
    EXPECT_TRUE(h.ring_full());
    // The second probe's ring holds its newest 50 reports.
    const auto top = h.top(pc_probe_sel{false, rp_ip_v4(1), 1}, 0, 100000, false, 10);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].bytes, 50u);
    // Reports 70 to 119 are left of the 120, and the first of them is stamped 5000 + 70.
    EXPECT_EQ(h.oldest(pc_probe_sel{false, rp_ip_v4(1), 1}), 5070u);
}

} // namespace
