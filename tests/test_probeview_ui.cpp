// The screen's logic without a terminal: fitting text, columns giving way, the header folding, the fleet list and its sorts, and the keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pv_fit.h"
#include "pv_fleet.h"
#include "pv_format.h"
#include "pv_options.h"
#include "pv_state.h"
#include "pv_ui.h"
#include "pv_view.h"
#include "rp_names.h"

namespace {

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so the three bytes of an
// ellipsis or of a sparkline block make one column. A double-width or combining character would be
// miscounted; the checks here hold for text in which each code point takes one column.
int cols_of(const std::string &s)
{
    int c = 0;
    for (const char ch : s)
        c += (static_cast<unsigned char>(ch) & 0xc0) != 0x80 ? 1 : 0;
    return c;
}

TEST(ProbeviewFit, EllipsesAndFolding)
{
    // A text of exactly the width stays as it is; one column less costs two characters, because
    // the mark needs a column too: 15 characters at 14 become 13 and the mark. Width 1 leaves the
    // mark alone and width 0 leaves nothing. The block characters take three bytes each, so that
    // case fails if the cut is made by bytes instead of characters.
    struct {
        const char *in;
        int width;
        bool utf8;
        const char *want;
    } cases[] = {
        {"192.168.200.135", 20, true, "192.168.200.135"},
        {"192.168.200.135", 15, true, "192.168.200.135"},
        {"192.168.200.135", 14, true, "192.168.200.1\u2026"},
        {"192.168.200.135", 14, false, "192.168.200.1~"},
        {"abc", 1, true, "\u2026"},
        {"abc", 0, true, ""},
        {"\u2581\u2582\u2583\u2584", 3, true, "\u2581\u2582\u2026"},
    };
    for (const auto &c : cases) {
        char buf[64];
        // pv_ellipsize shortens the text in place, so each case works on a copy and c.in stays
        // intact for the failure message.
        std::snprintf(buf, sizeof buf, "%s", c.in);
        pv_ellipsize(buf, sizeof buf, c.width, c.utf8);
        EXPECT_STREQ(buf, c.want) << c.in << " at " << c.width;
    }

    const char *const fields[] = {"probe 10.0.0.1:4000", "net 10.0.0.0", "seq 12345", "lost 0"};
    char lines[3][128];
    struct {
        int width;
        // The fields are 19, 12, 9 and 6 columns wide. With two spaces between them the first
        // three take 19 + 2 + 12 + 2 + 9 = 44, which fits 45, and the fourth would make 52 and
        // moves to the next line. At 34 the break comes after 33 columns. At 10 no field fits
        // whole: each is cut to the width, with the indent counted, and "lost 0" is dropped
        // because the three lines are used up.
        std::vector<std::string> want;
    } folds[] = {
        {80, {"probe 10.0.0.1:4000  net 10.0.0.0  seq 12345  lost 0"}},
        {45, {"probe 10.0.0.1:4000  net 10.0.0.0  seq 12345", "  lost 0"}},
        {34, {"probe 10.0.0.1:4000  net 10.0.0.0", "  seq 12345  lost 0"}},
        {20, {"probe 10.0.0.1:4000", "  net 10.0.0.0", "  seq 12345  lost 0"}},
        {10, {"probe 10.0", "  net 10.0", "  seq 1234"}},
    };
    for (const auto &f : folds) {
        // The lines are passed as one block with the size of a line as the step, and 3 is the most
        // lines the call may fill.
        const int n = pv_fold(fields, 4, f.width, "  ", "  ", lines[0], sizeof lines[0], 3);
        // A wrong line count has to stop the test here, since n is the index limit for f.want in
        // the loop below.
        ASSERT_EQ(n, static_cast<int>(f.want.size())) << f.width;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(lines[i], f.want[static_cast<std::size_t>(i)]) << f.width;
            EXPECT_LE(cols_of(lines[i]), f.width);
        }
    }
}

TEST(ProbeviewFit, CountsInFiveColumns)
{
    // The pairs sit on either side of a rounding step. 99949 still rounds to 99.9k, but 99950
    // would round to 100.0k, six columns, so the decimal goes and it reads 100k. In the same way
    // 999500 would be 1000k and moves up to 1.00M. The largest 64-bit value checks that the units
    // reach far enough.
    struct {
        std::uint64_t v;
        const char *want;
    } cases[] = {{0, "0"},          {9999, "9999"},        {10000, "10.0k"},     {12345, "12.3k"},
                 {99949, "99.9k"},  {99950, "100k"},       {123456, "123k"},     {999499, "999k"},
                 {999500, "1.00M"}, {2000000000, "2.00G"}, {UINT64_MAX, "18.4E"}};
    for (const auto &c : cases) {
        char buf[16];
        pv_format_count(c.v, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.v;
        EXPECT_LE(std::strlen(buf), 5u);
    }
}

// The last three words default to zero, so an IPv4 host or a protocol needs only a, while an IPv6
// address fills all four words.
rp_record rec(std::uint32_t type, std::uint32_t size, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0,
              std::uint32_t d = 0)
{
    return rp_record{type, size, {a, b, c, d}};
}

// Gives p reports numbered 1..count, one second apart, with the records and
// the capture counts growing by rx and drop per report; the last is received at now.
void feed(pv_probe *p, const std::vector<rp_record> &proto, const std::vector<rp_record> &host, int count,
          std::uint32_t rx, std::uint32_t drop, double now)
{
    // Report i arrives at now - (count - i): with count 60 and now 100 the first is received at 41
    // and the last at 100. The counters are running totals, so the view has to take differences to
    // get back to rx and drop.
    for (int i = 1; i <= count; i++) {
        rp_report r{};
        r.localnet[0] = 10;
        r.seq_no = static_cast<std::uint32_t>(i);
        r.ts_sec = 1700000000u + static_cast<std::uint32_t>(i);
        r.recv_pkts = rx * static_cast<std::uint32_t>(i);
        r.drop_pkts = drop * static_cast<std::uint32_t>(i);
        for (const rp_record &x : proto)
            r.rec[r.nproto++] = x;
        // Hosts follow the protocols in the same array, at nproto + nhost. The protocol loop must
        // therefore be finished first; a protocol added later would overwrite the first host.
        for (const rp_record &x : host)
            r.rec[r.nproto + r.nhost++] = x;
        pv_take_report(p, r, now - (count - i));
    }
}

// Cells of the sparkline at the end of a row: the eighth-block characters.
int spark_cells(const std::string &row)
{
    // The eight blocks U+2581 to U+2588 are the bytes E2 96 81 to E2 96 88. The ellipsis begins
    // with E2 80, so a shortened name adds nothing to the count.
    int n = 0;
    for (std::size_t i = 0; i + 2 < row.size(); i++)
        if (row.compare(i, 2, "\xe2\x96") == 0 && static_cast<unsigned char>(row[i + 2]) >= 0x81 &&
            static_cast<unsigned char>(row[i + 2]) <= 0x88)
            n++;
    return n;
}

TEST(ProbeviewLayout, SparklineGivesWayFirstThenNames)
{
    // The probes live in state shared by the whole test program, so each test clears it before
    // adding its own; otherwise probes from an earlier test would still be listed.
    pv_state_reset();
    pv_probe *p = pv_probe_get(rp_ip_v4(0x0a000001), 4000, 0);
    // A minute of steady reports, so every history cell is drawn; the host's
    // 39-column address is the widest name.
    const rp_record ip6 = rec(130, 1000, 0xfd12ab34, 0xcd56ef78, 0x9abcdef0, 0x12345678);
    feed(p, {rec(16, 12345, 443)}, {ip6}, 60, 10, 0, 100.0);
    char addr[64];
    rp_render_key(ip6, addr, sizeof addr);
    // Eight groups of four digits and seven colons make 39. No group has a leading zero or is
    // zero, so nothing in the address can be abbreviated. The comparison of 39 characters further
    // down depends on this length.
    ASSERT_EQ(cols_of(addr), 39) << addr;

    pv_row rows[16];
    // 1000 stands for "no wider screen seen yet". It is above any value a row of 200 columns can
    // give, so the first pass meets both "not more than before" checks.
    int last_spark = 1000;
    int last_label = 1000;
    bool saw_ellipsis = false;
    // Narrowing one column at a time lets each row be compared with the one just before it, which
    // shows the order in which things give way and not only the result at a few sizes.
    for (int width = 200; width >= 80; width--) {
        pv_view_opts o{width, true, false};
        const int n = pv_view_probe(*p, o, rows, 16);
        // The host is the only one in the report and hosts come after protocols, so its row is the
        // last.
        const std::string host = rows[n - 1].text;
        for (int i = 0; i < n; i++)
            EXPECT_LE(cols_of(rows[i].text), width) << rows[i].text;
        const int spark = spark_cells(host);
        const bool shortened = host.find("\u2026") != std::string::npos;
        // The name begins at offset 6 and runs to the next space; an address holds no space, so
        // this finds its end whether it is whole or shortened.
        const std::size_t label_end = host.find(' ', 6);
        const int label = cols_of(host.substr(6, label_end - 6));
        EXPECT_LE(spark, last_spark) << "width " << width;
        EXPECT_LE(label, last_label) << "width " << width;
        if (shortened) {
            EXPECT_EQ(spark, 0) << "a name is shortened only once the sparkline is gone, at " << width << ": " << host;
            saw_ellipsis = true;
        } else {
            EXPECT_EQ(host.substr(6, 39), addr) << width;
        }
        // A name may shrink only if the row one column wider had already lost its whole sparkline,
        // hence last_spark and not spark. The first pass is left out because there is no wider row
        // to compare with.
        if (label < last_label && last_label != 1000) {
            EXPECT_EQ(last_spark, 0) << "the name shrank while the sparkline still had cells, at " << width;
        }
        last_spark = spark;
        last_label = label;
        // Every figure stands whole in every row.
        char bytes[32];
        char rate[32];
        // 1000 bytes in a one-second interval are 8000 bits per second, and the only host has 100%
        // of the host traffic. Looking for the texts with a space on both sides makes sure that no
        // digit or unit was cut off.
        pv_format_bytes(1000, bytes, sizeof bytes);
        pv_format_rate(8000, rate, sizeof rate);
        EXPECT_NE(host.find(std::string(" ") + bytes + " "), std::string::npos) << host;
        EXPECT_NE(host.find(std::string(" ") + rate + " "), std::string::npos) << host;
        EXPECT_NE(host.find("100% "), std::string::npos) << host;
    }
    EXPECT_TRUE(saw_ellipsis) << "at 80 columns the address must be shortened";
    EXPECT_EQ(last_spark, 0);
    pv_view_opts wide{200, true, false};
    pv_view_probe(*p, wide, rows, 16);
    // Row 4 is the host: at 200 columns the header takes one row, followed by the protocol
    // heading, the one protocol, the host heading in row 3 and then the host.
    EXPECT_EQ(spark_cells(rows[4].text), 60) << "a minute of one-second reports: " << rows[4].text;
    EXPECT_NE(std::string(rows[3].text).find("LAST MINUTE"), std::string::npos) << rows[3].text;

    // Narrower than the design: whole fields are left out, none is cut.
    for (int width = 79; width >= 20; width--) {
        pv_view_opts o{width, true, false};
        const int n = pv_view_probe(*p, o, rows, 16);
        for (int i = 0; i < n; i++) {
            const std::string r = rows[i].text;
            EXPECT_LE(cols_of(r), width) << r;
            // The protocol's 12345 bytes show as 12.3 with a unit. A row without " 12.3" passes,
            // as the field may be left out, but when the number is there a unit must be there too.
            if (rows[i].kind == PV_ROW_ENTRY) {
                const std::size_t k = r.find(" kB");
                const std::size_t b = r.find(" B");
                EXPECT_TRUE(k != std::string::npos || b != std::string::npos || r.find(" 12.3") == std::string::npos)
                    << "a byte count without its unit: " << r;
            }
        }
    }
}

TEST(ProbeviewLayout, HeaderFoldsWithWholeFields)
{
    pv_state_reset();
    pv_probe *p = pv_probe_get(rp_ip_v4(0xc0a8c887), 65535, 0);
    feed(p, {rec(1, 5000, 0x0800)}, {rec(129, 5000, 0xc0a80001)}, 3, 123456, 789, 10.0);
    // After three reports the totals are 3 x 123456 = 370368 and 3 x 789 = 2367, with the gain of
    // the last interval in brackets.
    const std::vector<std::string> fields = {"probe 192.168.200.135:65535", "net 10.0.0.0", "interval 1.00 s",
                                             "rx 370368 (+123456)", "drop 2367 (+789)", "seq 3", "lost 0",
                                             "restarts 0", "bad 0"};
    pv_row rows[16];
    for (const int width : {200, 140, 120, 100, 90, 80}) {
        pv_view_opts o{width, true, false};
        const int n = pv_view_probe(*p, o, rows, 16);
        int head = 0;
        std::string all;
        // The header is the run of PV_ROW_PROBE rows at the top; the first row of another kind
        // ends it.
        for (; head < n && rows[head].kind == PV_ROW_PROBE; head++) {
            EXPECT_LE(cols_of(rows[head].text), width) << rows[head].text;
            if (head > 0) {
                EXPECT_EQ(std::string(rows[head].text).rfind("  ", 0), 0u) << "a folded line is indented";
            }
            // The line break between rows keeps a field that was split over two lines from being
            // found as whole.
            all += std::string(rows[head].text) + "\n";
        }
        // The nine fields take 115 columns without the gaps. At 120 that leaves 5 columns for
        // eight gaps, so the header must fold; at 140 there is room for all on one line.
        EXPECT_EQ(head, width >= 140 ? 1 : 2) << all;
        for (const std::string &f : fields)
            EXPECT_NE(all.find(f), std::string::npos) << "\"" << f << "\" is not whole at " << width << ":\n" << all;
    }
}

// Five probes with known figures, for the sorts.
struct probe_fig {
    const char *name;
    std::uint32_t addr;
    std::uint16_t port;
    std::uint32_t rx, drop;  // per report
    double heard;            // when the last report came
};

// A and B share an address and differ only in port, with the higher port listed first, and D has
// the lowest address but stands fourth. A sort that merely kept the input order for equal figures
// would give a different result.
const probe_fig FIVE[] = {
    {"A", 0x0a000001, 1000, 50, 0, 5},
    {"B", 0x0a000001, 999, 50, 3, 9},
    {"C", 0x0a000002, 1, 900, 3, 2},
    {"D", 0x09000001, 5, 0, 0, 9},
    {"E", 0x0a000003, 7, 120, 7, 7},
};

void feed_five()
{
    pv_state_reset();
    for (const probe_fig &f : FIVE) {
        pv_probe *p = pv_probe_get(rp_ip_v4(f.addr), f.port, 0);
        // Two reports are fed so that there is an interval between them, over which the counters
        // grow by exactly rx and drop.
        feed(p, {rec(1, 100, 0x0800)}, {rec(129, 100, f.addr)}, 2, f.rx, f.drop, f.heard);
    }
}

// Turns the sorted list into a string of letters, such as "DBACE", so that one comparison checks
// the whole order. Address and port are both needed to find the letter, because A and B have the
// same address.
std::string order(pv_sort s)
{
    pv_probe *list[PV_MAX_PROBES];
    const int n = pv_probe_list(list, PV_MAX_PROBES);
    pv_fleet_sort(list, n, s);
    std::string o;
    for (int i = 0; i < n; i++)
        for (const probe_fig &f : FIVE)
            if (rp_ip_v4(f.addr) == list[i]->addr && f.port == list[i]->port)
                o += f.name;
    return o;
}

TEST(ProbeviewFleet, SortOrders)
{
    feed_five();
    // Worked out by hand from the table above; ties go by address, then port.
    EXPECT_EQ(order(PV_SORT_ADDRESS), "DBACE");
    // Traffic and drops put the largest figure first, while last heard puts the earliest time
    // first, so the probe that has been silent longest comes out on top.
    EXPECT_EQ(order(PV_SORT_TRAFFIC), "CEBAD") << "900, 120, 50 (port 999 before 1000), 0";
    EXPECT_EQ(order(PV_SORT_DROPS), "EBCDA") << "7, 3 (10.0.0.1 before 10.0.0.2), 0 (9.0.0.1 first)";
    EXPECT_EQ(order(PV_SORT_HEARD), "CAEDB") << "heard at 2, 5, 7, 9 and 9";
}

TEST(ProbeviewFleet, LinesFitAndMarkSilentProbes)
{
    pv_state_reset();
    // Every probe has the widest address and port, an IPv6 top host and big counts.
    for (int i = 0; i < PV_MAX_PROBES; i++) {
        pv_probe *p = pv_probe_get(rp_ip_v4(0xc0a8c800 + static_cast<std::uint32_t>(100 + i)), static_cast<std::uint16_t>(65000 + i), 0);
        // The second report's total is 4000000000, which still fits 32 unsigned bits; a bigger
        // step would wrap. With reports one second apart, the first ten probes were last heard 3.5
        // seconds ago and must count as silent, the others 2.5 seconds ago and must not. The zero
        // groups in the host address stand singly, so no "::" shortens it.
        feed(p, {rec(17, 5000, 137)}, {rec(130, 5000, 0x20010db8, 0xffff, 0xffff, static_cast<std::uint32_t>(i + 1))}, 2,
             4000000000u / 2, 123456, i < 10 ? 100.0 - 3.5 : 100.0 - 2.5);
    }
    pv_probe *list[PV_MAX_PROBES];
    const int n = pv_probe_list(list, PV_MAX_PROBES);
    ASSERT_EQ(n, PV_MAX_PROBES);
    static pv_row rows[PV_MAX_PROBES + 1];
    for (const int width : {80, 100, 132, 200}) {
        pv_view_opts o{width, true, false};
        const int nr = pv_fleet_rows(list, n, 7, o, 100.0, rows, PV_MAX_PROBES + 1);
        // One heading row comes before the probes, so row i belongs to list[i - 1] in all that
        // follows.
        ASSERT_EQ(nr, n + 1);
        EXPECT_EQ(rows[0].kind, PV_ROW_HEAD);
        for (int i = 1; i < nr; i++) {
            const std::string r = rows[i].text;
            EXPECT_LE(cols_of(r), width) << r;
            char who[RP_SENDER_NAME_LEN];
            pv_probe_name(*list[i - 1], who, sizeof who);
            EXPECT_NE(r.find(std::string(" ") + who + " "), std::string::npos) << r;
            // 2000000000 packets per interval shown in five columns, 123456 drops likewise.
            EXPECT_NE(r.find(" 2.00G 123k "), std::string::npos) << r;
            // The protocol is shortened, then gives way, with the local network and the interval before it.
            const bool net_shown = r.find(" 10.0.0.0 1.00s ") != std::string::npos;
            EXPECT_EQ(net_shown, width >= 132) << r;
            const bool proto_whole = r.find(" udp netbios-ns ") != std::string::npos;
            const bool proto_short = r.find(" udp netbios\u2026 ") != std::string::npos;
            EXPECT_EQ(proto_whole, width >= 132) << r;
            EXPECT_EQ(proto_short, width == 100) << r;
            EXPECT_EQ(r.find(" udp") == std::string::npos, width < 100) << r;
            const bool silent = i - 1 < 10;
            // The age is cut to whole seconds, 3.5 to 3 and 2.5 to 2, and the mark takes the place
            // of a space so the columns stay aligned.
            EXPECT_NE(r.find(silent ? "3s! " : "2s  "), std::string::npos) << r;
            const bool cursor = i - 1 == 7;
            EXPECT_EQ(r[0], cursor ? '>' : ' ') << r;
            // The cursor is on index 7, which is also one of the silent probes: the selected kind
            // wins over the silent one, while the "3s!" text above is still required in that row.
            EXPECT_EQ(rows[i].kind, cursor ? PV_ROW_SELECTED : silent ? PV_ROW_SILENT : PV_ROW_ENTRY) << r;
            char host[64];
            std::snprintf(host, sizeof host, " 2001:db8:0:ffff:0:ffff:0:%x", i);
            // The host ends the row, so comparing the tail shows that it is whole; row i carries
            // the host numbered i because feeding started at i + 1 from zero.
            EXPECT_EQ(r.substr(r.size() - std::strlen(host)), host) << "whole at " << width << ": " << r;
        }
    }
}

// Three probes, each with ten protocol and ten host entries: 24 rows at 80 columns.
void feed_three_tall()
{
    pv_state_reset();
    for (std::uint32_t k = 0; k < 3; k++) {
        std::vector<rp_record> proto;
        std::vector<rp_record> host;
        for (std::uint32_t i = 0; i < 10; i++) {
            // The sizes fall by one from 10000, so no two entries of a list tie and their order is
            // fixed.
            proto.push_back(rec(16, 10000 - i, 1000 + i));
            host.push_back(rec(129, 10000 - i, 0x0a000000 + i));
        }
        feed(pv_probe_get(rp_ip_v4(0x7f000001), static_cast<std::uint16_t>(40000 + k), 0), proto, host, 2, 10, 0, 50.0);
    }
}

struct key_case {
    std::vector<int> keys;
    pv_mode mode;
    int probe;          // port - 40000 of the probe shown alone, or -1
    int scroll;         // first row shown, or -1 when it does not matter
    const char *title;  // in the title, or nullptr
    const char *status; // in the status line, or nullptr
    bool help;
};

TEST(ProbeviewKeys, EachKeyDoesWhatItSays)
{
    feed_three_tall();
    constexpr int W = 80;
    constexpr int H = 24;
    pv_view_opts o{W, true, false};
    pv_row rows[64];
    const int tall = pv_view_probe(*pv_probe_find(rp_ip_v4(0x7f000001), 40000), o, rows, 64);
    ASSERT_EQ(tall, 2 + 1 + 10 + 1 + 10);
    // The title and the status line take one line each, leaving 22 of 24 for the body. With 24
    // rows to show, the furthest scroll is 24 - 22 = 2, seen as "rows 3-24 of 24".
    const int last = tall - (H - 2);  // the scroll that shows the last row at the bottom

    const int TAB = '\t';
    // Each case starts from a fresh screen whose cursor is on the first probe. Tab from the list
    // opens the second one, and three of them wrap round to the first; BTAB goes from the first to
    // the last. Moves at an end stop there: three times Down with a furthest scroll of 2 leaves it
    // at 2. A change of probe sets the scroll back to 0, and going back to the list keeps the
    // cursor on the probe that was shown.
    const key_case cases[] = {
        {{}, PV_MODE_FLEET, -1, -1, "fleet of 3 by address", nullptr, false},
        {{TAB}, PV_MODE_PROBE, 1, 0, "probe 2 of 3: 127.0.0.1:40001", "rows 1-22 of 24", false},
        {{TAB, TAB}, PV_MODE_PROBE, 2, 0, "probe 3 of 3: 127.0.0.1:40002", nullptr, false},
        {{TAB, TAB, TAB}, PV_MODE_PROBE, 0, 0, "probe 1 of 3", nullptr, false},
        {{PV_KEY_BTAB}, PV_MODE_PROBE, 2, 0, "probe 3 of 3", nullptr, false},
        {{'n', 'n', 'p'}, PV_MODE_PROBE, 1, 0, "probe 2 of 3", nullptr, false},
        {{'p', 'p'}, PV_MODE_PROBE, 1, 0, "probe 2 of 3", nullptr, false},
        {{'f'}, PV_MODE_PROBE, 0, 0, "probe 1 of 3", nullptr, false},
        {{PV_KEY_DOWN, PV_KEY_ENTER}, PV_MODE_PROBE, 1, 0, "probe 2 of 3", nullptr, false},
        {{PV_KEY_END, PV_KEY_ENTER}, PV_MODE_PROBE, 2, 0, "probe 3 of 3", nullptr, false},
        {{PV_KEY_END, PV_KEY_UP, PV_KEY_ENTER}, PV_MODE_PROBE, 1, 0, nullptr, nullptr, false},
        {{PV_KEY_PGDN, PV_KEY_ENTER}, PV_MODE_PROBE, 2, 0, nullptr, nullptr, false},
        {{PV_KEY_PGDN, PV_KEY_HOME, PV_KEY_ENTER}, PV_MODE_PROBE, 0, 0, nullptr, nullptr, false},
        {{TAB, 'f'}, PV_MODE_FLEET, -1, -1, "fleet of 3", nullptr, false},
        {{TAB, 'f', 'f'}, PV_MODE_PROBE, 1, 0, "probe 2 of 3", nullptr, false},
        {{TAB, 'f', PV_KEY_UP, PV_KEY_ENTER}, PV_MODE_PROBE, 0, 0, "probe 1 of 3", nullptr, false},
        {{TAB, PV_KEY_DOWN}, PV_MODE_PROBE, 1, 1, nullptr, "rows 2-23 of 24", false},
        {{TAB, PV_KEY_DOWN, PV_KEY_DOWN, PV_KEY_DOWN}, PV_MODE_PROBE, 1, last, nullptr, nullptr, false},
        {{TAB, PV_KEY_END}, PV_MODE_PROBE, 1, last, nullptr, "rows 3-24 of 24", false},
        {{TAB, PV_KEY_END, PV_KEY_UP}, PV_MODE_PROBE, 1, last - 1, nullptr, nullptr, false},
        {{TAB, PV_KEY_END, PV_KEY_HOME}, PV_MODE_PROBE, 1, 0, nullptr, nullptr, false},
        {{TAB, PV_KEY_PGDN}, PV_MODE_PROBE, 1, last, nullptr, nullptr, false},
        {{TAB, PV_KEY_PGDN, PV_KEY_PGUP}, PV_MODE_PROBE, 1, 0, nullptr, nullptr, false},
        {{TAB, PV_KEY_END, TAB}, PV_MODE_PROBE, 2, 0, nullptr, nullptr, false},
        {{PV_KEY_ENTER}, PV_MODE_PROBE, 0, 0, "probe 1 of 3", nullptr, false},
        {{'s'}, PV_MODE_FLEET, -1, -1, "by traffic", nullptr, false},
        {{'s', 's'}, PV_MODE_FLEET, -1, -1, "by drops", nullptr, false},
        {{'s', 's', 's'}, PV_MODE_FLEET, -1, -1, "by last heard", nullptr, false},
        {{'s', 's', 's', 's'}, PV_MODE_FLEET, -1, -1, "by address", nullptr, false},
        {{'?'}, PV_MODE_FLEET, -1, -1, nullptr, "Enter open", true},
        {{'?', '?'}, PV_MODE_FLEET, -1, -1, nullptr, nullptr, false},
        {{'?', TAB}, PV_MODE_PROBE, 1, 0, nullptr, "rows 1-22", false},
        {{'x'}, PV_MODE_FLEET, -1, -1, "fleet of 3", nullptr, false},
        {{PV_KEY_RESIZE}, PV_MODE_FLEET, -1, -1, "fleet of 3", nullptr, false},
    };
    pv_title_info t{"port 7288", 6, 0, 0, "", 0};
    static pv_screen_text screen;
    for (const key_case &c : cases) {
        // Names the keys of the running case in every failure message: keys below 0x100 as the
        // character itself, the others as # and their distance from PV_KEY_RESIZE.
        std::string trace;
        for (const int k : c.keys)
            trace += (k < 0x100 ? std::string(1, static_cast<char>(k)) : "#" + std::to_string(k - PV_KEY_RESIZE)) + " ";
        SCOPED_TRACE("keys: " + trace);
        pv_ui ui{};
        pv_ui_init(ui);
        // The first build settles the start view, so it has to come before any key. Building again
        // after each key lets the next one act on what would then be on the screen.
        pv_ui_build(ui, o, H, 50.0, t, &screen);
        for (const int k : c.keys) {
            pv_ui_key(ui, k);
            pv_ui_build(ui, o, H, 50.0, t, &screen);
        }
        EXPECT_EQ(ui.mode, c.mode);
        EXPECT_FALSE(ui.quit);
        EXPECT_EQ(ui.help, c.help);
        EXPECT_LE(screen.nrows, H - 2);
        EXPECT_LE(cols_of(screen.title), W) << screen.title;
        EXPECT_LE(cols_of(screen.status), W) << screen.status;
        for (int i = 0; i < screen.nrows; i++)
            EXPECT_LE(cols_of(screen.rows[i].text), W) << screen.rows[i].text;
        if (c.probe >= 0) {
            // A failed ASSERT ends the whole test, not just this case, so the cases after it are
            // not run.
            ASSERT_TRUE(ui.have_cur);
            EXPECT_EQ(ui.cur_port, 40000 + c.probe);
            // The body is that probe's rows from the scroll position on.
            const int n = pv_view_probe(*pv_probe_find(rp_ip_v4(0x7f000001), static_cast<std::uint16_t>(40000 + c.probe)), o,
                                        rows, 64);
            // Guards the comparison below: the rows from screen.first on must be at least as many
            // as the screen shows, or the index would run past the rows filled in.
            ASSERT_GE(n - screen.first, screen.nrows);
            for (int i = 0; i < screen.nrows; i++)
                EXPECT_STREQ(screen.rows[i].text, rows[screen.first + i].text);
        }
        if (c.scroll >= 0) {
            EXPECT_EQ(screen.first, c.scroll);
        }
        if (c.title != nullptr) {
            EXPECT_NE(std::strstr(screen.title, c.title), nullptr) << screen.title;
        }
        // Without an expected status, and with help off, the help text must be absent; this
        // catches a second ? that fails to close the help.
        if (c.status != nullptr) {
            EXPECT_NE(std::strstr(screen.status, c.status), nullptr) << screen.status;
        } else if (!c.help) {
            EXPECT_EQ(std::strstr(screen.status, "Enter open"), nullptr) << screen.status;
        }
    }
    pv_ui ui{};
    pv_ui_init(ui);
    EXPECT_TRUE(pv_ui_key(ui, 'q'));
    EXPECT_TRUE(ui.quit);
}

TEST(ProbeviewKeys, StartViewFollowsWhatFits)
{
    pv_title_info t{"port 7288", 0, 0, 0, "", 0};
    static pv_screen_text screen;
    // Three tall probes: the list on 24 lines and on 50, all of them on 80 lines.
    feed_three_tall();
    struct {
        // One ui is kept through all four sizes with no key pressed, so the start view has to
        // follow the size both ways: the last entry must fall back from all probes to the list. At
        // 200 columns a probe takes 23 rows, and three take at least 69, too many for 48 body
        // lines but not for 78.
        int width, height;
        pv_mode want;
    } sizes[] = {{80, 24, PV_MODE_FLEET}, {200, 50, PV_MODE_FLEET}, {200, 80, PV_MODE_ALL}, {80, 24, PV_MODE_FLEET}};
    pv_ui ui{};
    pv_ui_init(ui);
    for (const auto &s : sizes) {
        pv_view_opts o{s.width, true, false};
        pv_ui_build(ui, o, s.height, 50.0, t, &screen);
        EXPECT_EQ(ui.mode, s.want) << s.width << " x " << s.height;
    }
    // One probe alone is shown and scrolls, however tall.
    pv_state_reset();
    pv_probe *p = pv_probe_get(rp_ip_v4(0x7f000001), 40000, 0);
    std::vector<rp_record> proto;
    for (std::uint32_t i = 0; i < 10; i++)
        proto.push_back(rec(16, 100, i));
    feed(p, proto, proto, 1, 1, 0, 1.0);
    // The ui still holds the view chosen for the three earlier probes, which are gone from the
    // state, so it is set up anew.
    pv_ui_init(ui);
    pv_view_opts o{80, true, false};
    pv_ui_build(ui, o, 24, 1.0, t, &screen);
    EXPECT_EQ(ui.mode, PV_MODE_ALL);
    EXPECT_NE(std::strstr(screen.status, "rows 1-22 of"), nullptr) << screen.status;
    // No probe yet.
    pv_state_reset();
    pv_ui_init(ui);
    pv_ui_build(ui, o, 24, 1.0, t, &screen);
    ASSERT_EQ(screen.nrows, 1);
    EXPECT_STREQ(screen.rows[0].text, "waiting for reports ...");
    // With an empty list there is no probe for these keys to open; they must leave the waiting
    // line in place.
    pv_ui_key(ui, '\t');
    pv_ui_key(ui, PV_KEY_ENTER);
    pv_ui_build(ui, o, 24, 1.0, t, &screen);
    EXPECT_STREQ(screen.rows[0].text, "waiting for reports ...") << "keys without probes change nothing shown";
}

// Gives an empty string when the file cannot be opened, so callers must check for that before
// searching the text.
std::string read_file(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

TEST(ProbeviewKeys, ManPageUsageAndNamesGuideNameEveryKey)
{
    const std::string man = read_file(std::string(PROBE_SOURCE_DIR) + "/docs/probeview.1");
    const std::string guide = read_file(std::string(PROBE_SOURCE_DIR) + "/docs/names.md");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(guide.empty());
    // Cuts out the section from the KEYS heading up to the JSON heading, so a key named elsewhere
    // in the page does not count. JSON has to come after KEYS for the length to be right.
    const std::string keys = man.substr(man.find(".SH KEYS"), man.find(".SH JSON") - man.find(".SH KEYS"));
    // The names file: its option, its format and what SIGHUP does, in the
    // usage, the names guide and the man page.
    for (const char *k : {"names", "ADDRESS[:PORT] NAME", "SIGHUP"}) {
        EXPECT_NE(std::strstr(PV_USAGE, k), nullptr) << k << " in the usage";
        // The guide may write the signal as plain HUP; searching for that also finds SIGHUP.
        EXPECT_NE(guide.find(k == std::string("SIGHUP") ? "HUP" : k), std::string::npos) << k << " in the guide";
    }
    EXPECT_NE(man.find(".BI \\-names \" file\""), std::string::npos) << "-names in the man page";
    EXPECT_NE(man.find("SIGHUP reads the file again"), std::string::npos);
    for (const char *k : {"Tab", "Shift-Tab", "PgUp", "PgDn", "Home", "End", "Enter", "Ctrl-C"}) {
        EXPECT_NE(keys.find(k), std::string::npos) << k << " in the man page";
        EXPECT_NE(std::strstr(PV_USAGE, k), nullptr) << k << " in the usage";
    }
    // The words of the man page's key tags (".BR Tab \", \" n" names Tab and n).
    std::vector<std::string> tags;
    std::istringstream in(keys);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".B", 0) != 0)
            continue;
        // Drops the macro name and splits the rest at spaces: Tab ", " n gives Tab, a quote with a
        // comma, a lone quote and n. The quote with the comma is skipped; the lone quote is kept
        // but equals none of the keys looked for.
        std::istringstream w(line.substr(line.find(' ') + 1));
        for (std::string word; w >> word;)
            if (word != "\",")
                tags.push_back(word);
    }
    // One letter would be found somewhere in almost any text, so these keys are compared with
    // whole tags, and in the usage they need a space before and a colon or comma after.
    for (const char *k : {"n", "p", "f", "s", "?", "q"}) {
        EXPECT_NE(std::find(tags.begin(), tags.end(), k), tags.end()) << k << " in the man page";
        const std::string u = PV_USAGE;
        EXPECT_TRUE(u.find(std::string(" ") + k + ":") != std::string::npos ||
                    u.find(std::string(" ") + k + ",") != std::string::npos)
            << k << " in the usage";
    }
}

} // namespace
