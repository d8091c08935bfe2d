// The viewer's text: type and key names, rates, bars, sparklines, JSON escaping, screen rows, options.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "proc.h"
#include "pv_fleet.h"
#include "pv_format.h"
#include "pv_json.h"
#include "pv_names.h"
#include "rp_names.h"
#include "pv_options.h"
#include "pv_state.h"
#include "pv_ui.h"
#include "pv_view.h"
#include "pcapwrite.h"
#include "tmux.h"

namespace {

// Builds a record with a byte count of 0 and returns the text rp_render_key writes for it. Words
// left out are 0, so the one-word types pass just `a`. The longest key expected in these tests is
// a full IPv6 address of 39 characters, well inside the 128 bytes, so nothing is cut short here.
std::string key_of(std::uint32_t type, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0, std::uint32_t d = 0)
{
    rp_record r{type, 0, {a, b, c, d}};
    char buf[128];
    rp_render_key(r, buf, sizeof buf);
    return buf;
}

// Sets just the first key word, which is where protocol numbers, ports and IPv4 addresses sit. An
// id without a name is expected to come back as an empty string, not as its number.
std::string name_of(std::uint32_t type, std::uint32_t id)
{
    rp_record r{type, 0, {id, 0, 0, 0}};
    char buf[128];
    rp_render_name(r, buf, sizeof buf);
    return buf;
}

TEST(ProbeviewNames, TypeCodesAndKeys)
{
    // Type 77 has no name of its own and must fall back to text that still shows the number.
    struct {
        std::uint32_t type;
        const char *name;
    } types[] = {{1, "eth"},    {8, "ip"},    {16, "tcp"},   {17, "udp"},     {32, "ip6"},
                 {40, "udp6"}, {41, "tcp6"}, {129, "host"}, {130, "host6"}, {77, "type 77"}};
    for (const auto &t : types) {
        char buf[32];
        rp_render_type(t.type, buf, sizeof buf);
        EXPECT_STREQ(buf, t.name) << t.type;
    }
    // EtherTypes read as hex with at least four digits, so 0x0800 keeps its leading zero. The key
    // is taken as a plain number: no byte swapping is expected.
    EXPECT_EQ(key_of(1, 0x86dd), "0x86dd");
    EXPECT_EQ(key_of(1, 0x0800), "0x0800");
    EXPECT_EQ(key_of(8, 47), "47");
    EXPECT_EQ(key_of(16, 65535), "65535");
    // The key word's most significant byte is the address's first octet.
    EXPECT_EQ(key_of(129, 0x0a010203), "10.1.2.3");
    EXPECT_EQ(key_of(129, 0), "0.0.0.0");
    // Each key word holds two address groups, the earlier one in the top half: 0x20010db8 gives
    // 2001 and db8. The five zero groups that follow collapse into "::", and the last group is 1.
    EXPECT_EQ(key_of(130, 0x20010db8, 0, 0, 1), "2001:db8::1");
    EXPECT_EQ(key_of(130, 0, 0, 0, 1), "::1");
    // Leading zeros are dropped group by group: 0x021122ff splits into 0211 and 22ff and reads as
    // "211:22ff".
    EXPECT_EQ(key_of(130, 0xfe800000, 0, 0x021122ff, 0xfe334455), "fe80::211:22ff:fe33:4455");
    EXPECT_EQ(key_of(130, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // A type without a key format of its own shows the first word as eight hex digits; 42 is 0x2a.
    EXPECT_EQ(key_of(200, 42), "0x0000002a");
}

// Keys are written without printf; printf's own text for the same formats
// is the reference, over every kind of key, the edges of each word, values
// drawn at random, and buffers too short for the text.
TEST(ProbeviewNames, KeysReadAsPrintfWritesThem)
{
    // The fixed words sit where the text changes length or a field is full: 9 and 10, 99 and 100,
    // the octet edge at 255 and 256, the 16-bit edge, and the top bit, which a signed conversion
    // would print as a minus sign.
    std::vector<std::uint32_t> words = {0, 1, 9, 10, 99, 100, 255, 256, 0xffff, 0x10000, 0x7fffffff, 0x80000000,
                                        0xffffffff, 0x0a010203, 0xc0a80001, 0x00ff00ff};
    // A fixed seed makes each run draw the same values, so a failure can be repeated. The xorshift
    // steps below need a seed other than 0, since 0 would only ever yield 0.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 2000; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Of every width: a random value shifted down by 0 to 31 bits.
        words.push_back(static_cast<std::uint32_t>(x >> 32) >> (x % 32));
    }
    // 7, 200 and 0x12345 have no branch of their own below and exercise the eight-digit fallback.
    // IPv6 hosts, type 130, use all four words and are compared with inet_ntop in the next test.
    const std::uint32_t types[] = {1, 8, 16, 17, 32, 40, 41, 129, 7, 200, 0x12345};
    for (const std::uint32_t type : types) {
        for (const std::uint32_t w : words) {
            char want[64];
            // The 4 in "%04x" is a minimum width. A word above 16 bits must therefore keep all its
            // digits: 0x10000 is expected as "0x10000", not cut to "0x0000". In the same way "%u"
            // expects a port word of 0xffffffff to read 4294967295.
            if (type == 1)
                std::snprintf(want, sizeof want, "0x%04x", w);
            else if (type == 129)
                std::snprintf(want, sizeof want, "%u.%u.%u.%u", w >> 24, (w >> 16) & 0xff, (w >> 8) & 0xff, w & 0xff);
            else if (type == 8 || type == 16 || type == 17 || type == 32 || type == 40 || type == 41)
                std::snprintf(want, sizeof want, "%u", w);
            else
                std::snprintf(want, sizeof want, "0x%08x", w);
            // ASSERT stops at the first mismatch. With 11 types and 2016 words there are 22176
            // keys, and one broken format would otherwise flood the output.
            ASSERT_EQ(key_of(type, w), want) << "type " << type << " word " << w;
            // Cut short as snprintf cuts: the first size - 1 bytes.
            for (const std::size_t size : {1u, 2u, 5u}) {
                char got[8];
                // Filled with 'x' so that a missing terminator cannot pass unnoticed thanks to a
                // zero that happened to be there. For "0x0800" a size of 5 must give "0x08", and a
                // size of 1 leaves room for the terminator alone, so the text is empty.
                std::memset(got, 'x', sizeof got);
                const rp_record r{type, 0, {w, 0, 0, 0}};
                rp_render_key(r, got, size);
                ASSERT_EQ(std::string(got), std::string(want).substr(0, size - 1)) << type << " " << w << " " << size;
            }
        }
    }
}

// IPv6 keys as the C library's inet_ntop writes them: the reference over
// runs of zero groups of every length and place, ties between runs, the
// forms with a dotted IPv4 tail and their near misses, and random addresses.
TEST(ProbeviewNames, Ipv6KeysReadAsInetNtopWritesThem)
{
    std::vector<std::array<std::uint16_t, 8>> addrs = {
        {0, 0, 0, 0, 0, 0, 0, 0},          {0, 0, 0, 0, 0, 0, 0, 1},      {1, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, {0, 0, 0, 0, 0, 0xfffe, 1, 2},
        {0, 0, 0, 0, 0, 0xffff, 0, 0},     {0, 0, 0, 0, 0, 0xffff, 0, 1}, {0, 0, 0, 0, 1, 0xffff, 1, 2},
        {1, 0, 0, 1, 0, 0, 0, 1},          {1, 0, 0, 1, 0, 0, 1, 1},      {1, 0, 1, 0, 1, 0, 1, 0},
        {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
        {0, 0, 0, 0, 0, 1, 0, 0},          {0, 0xffff, 0, 0, 0, 0, 1, 2},
    };
    std::uint64_t x = 0x2545f4914f6cdd1dull;
    for (int n = 0; n < 20000; n++) {
        // The low bit of x makes about half the groups zero, so runs of several zeros and ties
        // between them turn up often. Groups drawn evenly from 16 bits would be zero once in 65536
        // and would hardly ever test the "::" choice.
        std::array<std::uint16_t, 8> a{};
        for (auto &g : a) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Zero half the time, else of any width.
            g = static_cast<std::uint16_t>((x & 1) != 0 ? 0 : (x >> 16) >> ((x >> 8) % 16));
        }
        addrs.push_back(a);
    }
    for (const auto &a : addrs) {
        // inet_ntop reads the address in network order, so the high byte of each group goes first
        // whatever the byte order of the machine.
        std::uint8_t bytes[16];
        for (std::size_t i = 0; i < 8; i++) {
            bytes[2 * i] = static_cast<std::uint8_t>(a[i] >> 8);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(a[i]);
        }
        char want[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, bytes, want, sizeof want), nullptr);
        // Two groups make one key word, the earlier in the top half. The widening to 32 bits comes
        // before the shift because a 16-bit value is promoted to int, and 0xffff shifted by 16
        // does not fit a 32-bit int.
        const std::string got = key_of(130, std::uint32_t{a[0]} << 16 | a[1], std::uint32_t{a[2]} << 16 | a[3],
                                       std::uint32_t{a[4]} << 16 | a[5], std::uint32_t{a[6]} << 16 | a[7]);
        ASSERT_EQ(got, want);
    }
}

// The record type selects the table: type 1 looks ids up as EtherTypes, types 8 and 32 as IP
// protocol numbers. Numbers without an entry, and 100000, which is beyond the 8-bit protocol
// field, must give an empty name rather than a made-up one.
TEST(ProbeviewNames, ProtocolNames)
{
    EXPECT_EQ(name_of(1, 0x0800), "ip");
    EXPECT_EQ(name_of(1, 0x0806), "arp");
    EXPECT_EQ(name_of(1, 0x86dd), "ipv6");
    EXPECT_EQ(name_of(1, 0x8100), "vlan");
    EXPECT_EQ(name_of(1, 0x888e), "eapol");
    EXPECT_EQ(name_of(1, 0x1234), "");
    EXPECT_EQ(name_of(8, 1), "icmp");
    EXPECT_EQ(name_of(8, 2), "igmp");
    EXPECT_EQ(name_of(8, 47), "gre");
    EXPECT_EQ(name_of(8, 50), "esp");
    EXPECT_EQ(name_of(32, 58), "icmp6");
    EXPECT_EQ(name_of(32, 59), "ipv6-nonxt");
    EXPECT_EQ(name_of(8, 100000), "");
    EXPECT_EQ(name_of(129, 0x7f000001), "") << "host names come from the resolver only";
}

// Compares with the database of the machine the test runs on, so a port may have a name on one
// system and none on another. Both outcomes are checked: a port the system does not know must
// render as an empty name.
TEST(ProbeviewNames, PortsFromTheServicesDatabase)
{
    // Expected names as the system's own lookup gives them, one port at a time.
    const std::uint32_t ports[] = {22, 25, 53, 80, 123, 161, 443, 514, 8080};
    int known = 0;
    for (std::uint32_t port : ports) {
        for (bool udp : {false, true}) {
            // getservbyport takes the port in network byte order, hence htons; the record's key
            // word holds it in host order.
            const servent *se = getservbyport(htons(static_cast<std::uint16_t>(port)), udp ? "udp" : "tcp");
            // Copied into a string at once, because the entry getservbyport returns may be
            // overwritten by the next lookup.
            const std::string want = se != nullptr ? se->s_name : "";
            known += se != nullptr;
            // Types 16 and 17 are TCP and UDP over IPv4, 41 and 40 the same over IPv6. The port
            // name must not depend on the IP version.
            EXPECT_EQ(name_of(udp ? 17u : 16u, port), want) << port << (udp ? "/udp" : "/tcp");
            EXPECT_EQ(name_of(udp ? 40u : 41u, port), want) << port << (udp ? "/udp6" : "/tcp6");
        }
    }
    // If no port is known, every expected name above was empty and the matches say nothing about
    // lookups, so the test reports itself as skipped instead of passed.
    if (known == 0)
        GTEST_SKIP() << "the services database knows none of the ports; nothing was compared";
    const servent *http = getservbyport(htons(80), "tcp");
    if (http != nullptr) {
        EXPECT_EQ(name_of(16, 80), "http");
    }
    // Cut to 16 bits, 70000 would turn into port 4464; a key that large has to be refused before
    // the lookup.
    EXPECT_EQ(name_of(16, 70000), "") << "not a port";
}

TEST(ProbeviewFormat, RatesAndBytes)
{
    // Three significant digits, with the unit picked after rounding: 999.6 rounds to 1000 and so
    // reads "1.00 kb/s", not "1000 b/s", and 999999 moves up to "1.00 Mb/s" likewise. A negative
    // rate is shown as 0.
    struct {
        double v;
        const char *want;
    } rates[] = {{0, "0 b/s"},          {-5, "0 b/s"},           {999, "999 b/s"},       {999.6, "1.00 kb/s"},
                 {1500, "1.50 kb/s"},   {12345, "12.3 kb/s"},    {123456, "123 kb/s"},   {999999, "1.00 Mb/s"},
                 {1e6, "1.00 Mb/s"},    {45.6e6, "45.6 Mb/s"},   {2.5e9, "2.50 Gb/s"},   {1e13, "10.0 Tb/s"}};
    for (const auto &r : rates) {
        char buf[32];
        pv_format_rate(r.v, buf, sizeof buf);
        EXPECT_STREQ(buf, r.want) << r.v;
    }
    char buf[32];
    // Units step by 1000, not 1024: 11960 is 11.96 kB and rounds to 12.0, where steps of 1024
    // would give 11.7. The largest 32-bit count, 4294967295, reads 4.29 GB.
    pv_format_bytes(11960, buf, sizeof buf);
    EXPECT_STREQ(buf, "12.0 kB");
    pv_format_bytes(512, buf, sizeof buf);
    EXPECT_STREQ(buf, "512 B");
    pv_format_bytes(4294967295u, buf, sizeof buf);
    EXPECT_STREQ(buf, "4.29 GB");
}

TEST(ProbeviewFormat, BarsAndSparklines)
{
    char buf[128];
    // Half of 10 cells is five marks, and the rest is filled with blanks so that whatever follows
    // the bar stays in its column. A share above 1 is held at a full bar, as the 2.0 case shows.
    pv_format_bar(0.5, 10, buf, sizeof buf);
    EXPECT_STREQ(buf, "#####     ");
    pv_format_bar(0.001, 10, buf, sizeof buf);
    EXPECT_STREQ(buf, "#         ") << "a small share stays visible";
    pv_format_bar(0, 4, buf, sizeof buf);
    EXPECT_STREQ(buf, "    ");
    pv_format_bar(2.0, 4, buf, sizeof buf);
    EXPECT_STREQ(buf, "####");
    pv_format_bar(0.5, 100, buf, 8);
    EXPECT_EQ(std::strlen(buf), 7u) << "never past the buffer";

    // Heights are relative to the largest sample, here 8: 1, 2, 4 and 8 become one, two, four and
    // eight eighths of a block, and 0 stays blank. Five samples fill five cells even though 60 are
    // allowed; the line is not stretched. The flag chooses between block glyphs and plain ASCII
    // marks.
    const std::uint32_t vals[] = {0, 1, 2, 4, 8};
    EXPECT_EQ(pv_format_spark(vals, 5, 60, true, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, " \u2581\u2582\u2584\u2588");
    EXPECT_EQ(pv_format_spark(vals, 5, 60, false, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, " _.:#");
    // More samples than cells: each cell shows the largest of its group.
    const std::uint32_t ten[] = {8, 0, 0, 0, 0, 4, 0, 0, 0, 2};
    EXPECT_EQ(pv_format_spark(ten, 10, 5, false, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "# : .") << "pairs (8,0)(0,0)(0,4)(0,0)(0,2)";
    const std::uint32_t zeros[] = {0, 0, 0};
    // With nothing but zeros there is no largest value to scale by, and the line must come out
    // blank.
    pv_format_spark(zeros, 3, 10, true, buf, sizeof buf);
    EXPECT_STREQ(buf, "   ");
    // A buffer too small for all glyphs: whole glyphs only, always terminated.
    pv_format_spark(vals, 5, 60, true, buf, 8);
    // The blank takes one byte and each block glyph three in UTF-8, so 1 + 3 + 3 and the
    // terminator fill the 8 bytes exactly. The third glyph is left out whole.
    EXPECT_STREQ(buf, " \u2581\u2582");
}

std::string jstr(const char *s)
{
    char buf[256];
    pv_jbuf j{};
    pv_j_init(j, buf, sizeof buf);
    pv_j_str(j, s);
    return buf;
}

TEST(ProbeviewJson, StringsAreEscaped)
{
    EXPECT_EQ(jstr("plain"), "\"plain\"");
    EXPECT_EQ(jstr("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(jstr("tab\there\nnl\r"), "\"tab\\there\\nnl\\r\"");
    // JSON demands escapes for control bytes below 0x20; DEL, 0x7f, is expected to be escaped as
    // well. Valid UTF-8 of two, three and four bytes passes through unchanged in the next check.
    EXPECT_EQ(jstr("\x01\x1f\x7f"), "\"\\u0001\\u001f\\u007f\"");
    EXPECT_EQ(jstr("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"");
    // Not UTF-8: a stray continuation, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF.
    EXPECT_EQ(jstr("\x80"), "\"\\ufffd\"");
    // Each byte of a broken sequence gets its own replacement mark: the two bytes of the cut
    // sequence give two, and the four bytes beyond U+10FFFF further down give four.
    EXPECT_EQ(jstr("x\xe2\x82"), "\"x\\ufffd\\ufffd\"");
    EXPECT_EQ(jstr("\xc0\xaf"), "\"\\ufffd\\ufffd\"");
    EXPECT_EQ(jstr("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
    EXPECT_EQ(jstr("\xf4\x90\x80\x80"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\"");
    EXPECT_EQ(jstr("\xff"), "\"\\ufffd\"");

    char small[8];
    pv_jbuf j{};
    pv_j_init(j, small, sizeof small);
    // Ten digits, two quotes and the terminator need 13 bytes and the buffer has 8. The writer
    // must raise the flag and still leave a terminated string.
    pv_j_str(j, "0123456789");
    EXPECT_TRUE(j.overflow);
    EXPECT_LT(std::strlen(small), sizeof small);
}

// The second report of a pair; tests make its predecessor by copying it and lowering the sequence
// number and the time. The bytes add up across layers: 125000 of IP over Ethernet are 100000 of
// TCP port 443 plus 25000 of GRE, and the two hosts also sum to 125000.
rp_report sample_report()
{
    rp_report r{};
    r.localnet[0] = 192;
    r.localnet[1] = 168;
    r.recv_pkts = 1000;
    r.drop_pkts = 2;
    r.seq_no = 2;
    r.ts_sec = 1700000001;
    r.ts_usec = 500000;
    r.rec[0] = {1, 125000, {0x0800, 0, 0, 0}};
    r.rec[1] = {16, 100000, {443, 0, 0, 0}};
    r.rec[2] = {8, 25000, {47, 0, 0, 0}};
    r.rec[3] = {129, 100000, {0xc0000201, 0, 0, 0}};
    r.rec[4] = {130, 25000, {0x20010db8, 0, 0, 1}};
    // Protocol records come first in `rec` and host records follow directly, so these two counts
    // must match the entries filled in above: 0 to 2 are protocols, 3 and 4 are hosts.
    r.nproto = 3;
    r.nhost = 2;
    return r;
}

// Names with every awkward byte, as a hostile name server might hand over.
bool awkward_namer(const rp_record &rec, char *buf, std::size_t bufsize)
{
    // Returning false means there is no name for the record. The IPv6 host takes this path, which
    // puts a null name in the JSON.
    if (rec.type != 129)
        return false;
    // A quote, a backslash, a newline, a control byte and 0xff, which is not valid anywhere in
    // UTF-8: each needs a different treatment by the JSON writer.
    std::snprintf(buf, bufsize, "evil\"\\\n\x01\xff.example");
    return true;
}

// Feeds two reports to one probe, writes the second as a JSON line and has jq read it back. The
// values are thus checked after decoding by another parser, not just as bytes of text.
TEST(ProbeviewJson, ReportLineParsesWithJq)
{
    if (run_program({"jq", "--version"}).status != 0) {
        // Without jq a developer's run is skipped, but a CI run fails, so the check cannot drop
        // out there without anyone noticing.
        if (running_in_ci())
            FAIL() << "jq is missing, and CI=true";
        GTEST_SKIP() << "jq is not installed; install jq to check the JSON with an independent parser";
    }
    // Probes are kept in state shared by the whole process, and other tests use the same address
    // and port. Without the reset, their earlier reports could decide the sequence event and the
    // deltas here.
    pv_state_reset();
    pv_probe *p = pv_probe_get(rp_ip_v4(0x7f000001), 40000, 0);
    // The predecessor is 1.5 s older by its own time stamps and has 400 packets received against
    // 1000. The expected output below therefore shows an interval of 1.5 and a delta of 600,
    // although the arrival times passed in, 0.0 and 1.0, are one second apart.
    rp_report first = sample_report();
    first.seq_no = 1;
    first.ts_sec = 1700000000;
    first.ts_usec = 0;
    first.recv_pkts = 400;
    pv_take_report(p, first, 0.0);
    const rp_report r = sample_report();
    const rp_seq_event ev = pv_take_report(p, r, 1.0);
    char line[8192];
    pv_jbuf j{};
    pv_j_init(j, line, sizeof line);
    ASSERT_TRUE(pv_json_report(j, *p, r, ev, awkward_namer));
    // The host name from the namer holds a raw newline, so this also proves that it was escaped.
    ASSERT_EQ(std::strchr(line, '\n'), nullptr) << "one line per report";

    const std::string path = temp_file("report.json");
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(line, f);
    std::fclose(f);
    // jq joins the report's fields, the number of records and one slash-separated group per record
    // into a single string. With -r it prints the decoded text, so the escapes are undone before
    // the comparison.
    const proc_result q = run_program(
        {"jq", "-r",
         "[.probe, .localnet, .seq, .event, .ts, .received, .received_delta, .dropped, .interval, .lost, "
         "(.records | length), (.records[] | \"\\(.type)/\\(.type_name)/\\(.key)/\\(.name)/\\(.bytes)/\\(.bps)\")] "
         "| map(tostring) | join(\"|\")",
         path});
    ASSERT_EQ(q.status, 0) << q.err << "\n" << line;
    // Rates are bytes times 8 over the 1.5 s interval: 125000 gives 666666.7 and 100000 gives
    // 533333.3. The 0xff of the host name returns as ef bf bd, the UTF-8 form of U+FFFD.
    EXPECT_EQ(q.out,
              "127.0.0.1:40000|192.168.0.0|2|next|1700000001.5|1000|600|2|1.5|0|5|"
              "1/eth/0x0800/ip/125000/666666.7|"
              "16/tcp/443/https/100000/533333.3|"
              "8/ip/47/gre/25000/133333.3|"
              "129/host/192.0.2.1/evil\"\\\n\x01\xef\xbf\xbd.example/100000/533333.3|"
              "130/host6/2001:db8::1/null/25000/133333.3\n");

    pv_jbuf tiny{};
    char small[64];
    pv_j_init(tiny, small, sizeof small);
    EXPECT_FALSE(pv_json_report(tiny, *p, r, ev, nullptr)) << "a cut-off object is reported, not passed on";
}

TEST(ProbeviewJson, ProbeNameFromTheNamesFile)
{
    const std::string path = temp_file("json.names");
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("127.0.0.1:40000 uplink-3\n127.0.0.2 core\n", f);
    std::fclose(f);
    std::vector<std::string> errs;
    ASSERT_TRUE(pv_names_load(path.c_str(), nullptr, 0, &errs)) << (errs.empty() ? "" : errs[0]);
    pv_state_reset();
    struct {
        std::uint32_t addr;
        std::uint16_t port;
        const char *want;  // the start of the line
    } cases[] = {
        {0x7f000001, 40000, "{\"probe\":\"127.0.0.1:40000\",\"name\":\"uplink-3\",\"localnet\":"},
        {0x7f000001, 40001, "{\"probe\":\"127.0.0.1:40001\",\"name\":null,\"localnet\":"},
        {0x7f000002, 9, "{\"probe\":\"127.0.0.2:9\",\"name\":\"core\",\"localnet\":"},
    };
    for (const auto &c : cases) {
        pv_probe *p = pv_probe_get(rp_ip_v4(c.addr), c.port, 0);
        const rp_report r = sample_report();
        const rp_seq_event ev = pv_take_report(p, r, 1.0);
        char line[8192];
        pv_jbuf j{};
        pv_j_init(j, line, sizeof line);
        ASSERT_TRUE(pv_json_report(j, *p, r, ev, nullptr));
        // rfind with position 0 can match only at the start of the line, so this is a prefix test
        // that leaves the rest of the object open.
        EXPECT_EQ(std::string(line).rfind(c.want, 0), 0u) << line;
    }
    // The loaded names are shared by the whole process, like the probes, and would otherwise still
    // be there for tests that run later.
    pv_names_clear();
}

// Renders one probe at several widths. The row count and the fit are checked at each width; the
// contents only from 120 columns up, where the header is a single row and the indexes are fixed: 1
// is a heading, 2 to 4 the protocols, 5 a heading, 6 and 7 the hosts.
TEST(ProbeviewView, RowsShowNamesRatesBarsAndFitTheWidth)
{
    pv_state_reset();
    pv_probe *p = pv_probe_get(rp_ip_v4(0x7f000001), 40000, 0);
    rp_report first = sample_report();
    first.seq_no = 1;
    first.ts_sec = 1700000000;
    first.ts_usec = 0;
    pv_take_report(p, first, 0.0);
    pv_take_report(p, sample_report(), 1.0);
    pv_row rows[64];
    for (int width : {200, 120, 80, 40, 10}) {
        pv_view_opts o{width, true, false};
        const int n = pv_view_probe(*p, o, rows, 64);
        int head_rows = 0;
        while (head_rows < n && rows[head_rows].kind == PV_ROW_PROBE)
            head_rows++;
        EXPECT_EQ(head_rows, width >= 120 ? 1 : width >= 80 ? 2 : 3) << "the header folds when narrow";
        ASSERT_EQ(n, head_rows + 1 + 3 + 1 + 2) << "header, two headings, three protocols, two hosts";
        for (int i = 0; i < n; i++) {
            int cols = 0;
            // Counts the bytes that are not UTF-8 continuation bytes, which have the form
            // 10xxxxxx. A three-byte block glyph thus counts as one column.
            for (const char *c = rows[i].text; *c != '\0'; c++)
                cols += (static_cast<unsigned char>(*c) & 0xc0) != 0x80;
            EXPECT_LE(cols, width) << "row " << i << " at width " << width << ": " << rows[i].text;
        }
        if (width < 120)
            continue;
        const std::string head = rows[0].text;
        EXPECT_NE(head.find("probe 127.0.0.1:40000"), std::string::npos) << head;
        EXPECT_NE(head.find("net 192.168.0.0"), std::string::npos) << head;
        EXPECT_NE(head.find("interval 1.50 s"), std::string::npos) << head;
        // Both reports carry 1000 received packets, so the growth is 0; just the sequence number
        // and the time were changed for the first one.
        EXPECT_NE(head.find("rx 1000 (+0)"), std::string::npos) << head;
        EXPECT_NE(head.find("lost 0"), std::string::npos) << head;
        EXPECT_EQ(rows[1].kind, PV_ROW_HEAD);
        const std::string eth = rows[2].text;
        EXPECT_EQ(eth.rfind("eth   0x0800 ip", 0), 0u) << eth;
        EXPECT_NE(eth.find("667 kb/s"), std::string::npos) << eth;
        EXPECT_NE(eth.find(" 50% ##########"), std::string::npos) << eth << " (125000 of 250000)";
        // Both reports hold the same 125000 bytes for this record, so each sample equals the
        // largest and is drawn as a full block.
        EXPECT_NE(eth.find("\u2588\u2588"), std::string::npos) << "two full reports of history: " << eth;
        EXPECT_NE(std::string(rows[3].text).find("443 https"), std::string::npos) << rows[3].text;
        EXPECT_NE(std::string(rows[4].text).find("47 gre"), std::string::npos) << rows[4].text;
        EXPECT_NE(std::string(rows[6].text).find("192.0.2.1"), std::string::npos) << rows[6].text;
        // Shares are taken within a section: this host has 100000 of the hosts' 125000 bytes,
        // which is 80%, while Ethernet has half of the protocols' 250000.
        EXPECT_NE(std::string(rows[6].text).find(" 80% "), std::string::npos) << rows[6].text;
        EXPECT_NE(std::string(rows[7].text).find("2001:db8::1"), std::string::npos) << rows[7].text;
    }

    // Works in place, one '?' per replaced byte, so the two bytes of the accented letter give two.
    // With the escape byte gone, "[2J" is plain text and no longer clears the terminal.
    char s[] = "ok\x1b[2J\x07\xc3\xa9";
    pv_sanitize(s);
    EXPECT_STREQ(s, "ok?[2J???");
}

// Two reports a second apart, the second received at 100 s, with a rx and drop growth per interval.
void feed_fleet_probe(const rp_ip &addr, std::uint16_t port, const rp_record &proto, const rp_record &host,
                      std::uint32_t rx, std::uint32_t drop)
{
    pv_probe *p = pv_probe_get(addr, port, 0);
    // The counters in a report are running totals, so multiplying by i makes them grow by `rx` and
    // `drop` between the two reports. For the largest rx used, 2000000000, the second total is
    // 4000000000 and still fits 32 bits.
    for (std::uint32_t i = 1; i <= 2; i++) {
        rp_report r{};
        r.localnet[0] = 10;
        r.seq_no = i;
        r.ts_sec = 1700000000u + i;
        r.recv_pkts = rx * i;
        r.drop_pkts = drop * i;
        r.rec[0] = proto;
        r.rec[1] = host;
        r.nproto = 1;
        r.nhost = 1;
        pv_take_report(p, r, 98.0 + i);
    }
}

// Splits at white space, so that headings and cells can be compared without depending on the
// padding between columns.
std::vector<std::string> words_of(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        v.push_back(w);
    return v;
}

// Uses the widest IPv4 probe and the widest IPv6 host next to a short probe, then narrows the
// terminal. Columns must disappear in a set order while both host addresses stay whole for as long
// as they can fit.
TEST(ProbeviewFleetWidths, AddressesStayWholeAsColumnsGiveWay)
{
    pv_state_reset();
    const std::string v6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    const std::string v4 = "255.255.255.255";
    feed_fleet_probe(rp_ip_v4(0xffffffff), 65535, {17, 5000, {137, 0, 0, 0}},
                     {130, 5000, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}}, 2000000000u, 123456);
    feed_fleet_probe(rp_ip_v4(0x0a000001), 1, {1, 5000, {0x0800, 0, 0, 0}}, {129, 5000, {0xffffffff, 0, 0, 0}}, 7, 0);
    pv_probe *list[PV_MAX_PROBES];
    const int n = pv_probe_list(list, PV_MAX_PROBES);
    ASSERT_EQ(n, 2);
    const std::string probes[] = {"10.0.0.1:1", "255.255.255.255:65535"};  // by address

    // Worked out by hand: the mark and the columns with a blank before each
    // take 1 + 22 (PROBE) + 9 (NET "10.0.0.0") + 6 (INT "1.00s") + 6 (HEARD)
    // + 6 (RX "2.00G") + 5 (DROP) + 5 (LOST) + 4 (RST) + 4 (BAD) = 68; the
    // protocol "udp netbios-ns" wants 1 + 14, the IPv6 host 1 + 39, and the
    // protocol is kept while 8 columns of it fit.
    const std::string ALL = "PROBE NET INT HEARD RX DROP LOST RST BAD PROTOCOL HOST";
    // The widths sit on both sides of each step. All columns need 68 + 15 + 40 = 123. At 122 the
    // protocol loses a column, and at 117 it is down to 8. At 116 it would have 7, so NET goes and
    // its 9 columns let the protocol be whole again. After PROTOCOL, 53 + 40 = 93 holds until RST
    // goes at 92.
    struct {
        int width;
        std::string headings;
        const char *proto;  // the first probe's protocol as shown, "" without the column
    } cases[] = {
        {200, ALL, "udp netbios-ns"},
        {123, ALL, "udp netbios-ns"},
        {122, ALL, "udp netbios-\u2026"},
        {117, ALL, "udp net\u2026"},
        {116, "PROBE INT HEARD RX DROP LOST RST BAD PROTOCOL HOST", "udp netbios-ns"},
        {108, "PROBE INT HEARD RX DROP LOST RST BAD PROTOCOL HOST", "udp net\u2026"},
        {107, "PROBE HEARD RX DROP LOST RST BAD PROTOCOL HOST", "udp netbios-\u2026"},
        {102, "PROBE HEARD RX DROP LOST RST BAD PROTOCOL HOST", "udp net\u2026"},
        {101, "PROBE HEARD RX DROP LOST RST BAD HOST", ""},
        {93, "PROBE HEARD RX DROP LOST RST BAD HOST", ""},
        {92, "PROBE HEARD RX DROP LOST BAD HOST", ""},
        {88, "PROBE HEARD RX DROP LOST HOST", ""},
        {84, "PROBE HEARD RX DROP HOST", ""},
        {80, "PROBE HEARD RX DROP HOST", ""},
        {79, "PROBE HEARD RX HOST", ""},
        {74, "PROBE HEARD HOST", ""},
        {69, "PROBE HEARD HOST", ""},
        {60, "PROBE HEARD HOST", ""},
    };
    static pv_row rows[PV_MAX_PROBES + 1];
    for (const auto &c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width));
        pv_view_opts o{c.width, true, false};
        // One heading and two probes. The cursor is at index 0, which is why the first probe's
        // line starts with "> " below, and the time is 100.0, the moment the second reports came
        // in.
        ASSERT_EQ(pv_fleet_rows(list, n, 0, o, 100.0, rows, PV_MAX_PROBES + 1), 3);
        std::string head;
        for (const std::string &w : words_of(rows[0].text))
            head += (head.empty() ? "" : " ") + w;
        EXPECT_EQ(head, c.headings);
        for (int i = 0; i < 3; i++)
            EXPECT_LE(text_cols(rows[i].text), c.width) << rows[i].text;
        const std::string first = rows[1].text;
        const std::string second = rows[2].text;
        EXPECT_EQ(first.rfind("> " + probes[0] + " ", 0), 0u) << first;
        EXPECT_EQ(second.rfind("  " + probes[1] + " ", 0), 0u) << second;
        EXPECT_EQ(first.substr(first.size() - v4.size() - 1), " " + v4) << first;
        // 69 is the mark, PROBE and HEARD, 1 + 22 + 6 = 29, plus a blank and the 39 characters of
        // the address.
        if (c.width >= 69) {
            EXPECT_EQ(second.substr(second.size() - v6.size() - 1), " " + v6) << second;
        } else {
            // Narrower than an address can take: shortened, and saying so.
            const std::vector<std::string> w = words_of(second);
            // At width 60, 29 columns are taken by the mark, PROBE and HEARD; one blank and the
            // ellipsis leave 60 - 29 - 2 = 29 characters of the address.
            EXPECT_EQ(w.back(), v6.substr(0, static_cast<std::size_t>(c.width - 29 - 2)) + "\u2026") << second;
        }
        if (c.proto[0] != '\0') {
            EXPECT_NE(second.find(std::string(" ") + c.proto + " "), std::string::npos) << second;
        }
        // RX shows the growth over the last interval, 2000000000, and not the running total, which
        // stands at 4000000000.
        if (c.headings.find(" RX ") != std::string::npos) {
            EXPECT_NE(second.find(" 2.00G "), std::string::npos) << second;
        }
    }

    // At every width from 80 up the list only ever loses columns as it narrows, in the order they give way.
    const std::vector<std::string> order = {"NET", "INT", "PROTOCOL", "RST", "BAD", "LOST", "DROP", "RX"};
    std::size_t gone = 0;
    for (int width = 200; width >= 69; width--) {
        pv_view_opts o{width, false, false};
        pv_fleet_rows(list, n, 0, o, 100.0, rows, PV_MAX_PROBES + 1);
        // Blanks at both ends let the first and last headings be found as whole words by the same
        // " NAME " search.
        const std::string head = " " + std::string(rows[0].text) + " ";
        // The columns gone are the first of the order, and never fewer than at a wider terminal.
        std::size_t missing = 0;
        while (missing < order.size() && head.find(" " + order[missing] + " ") == std::string::npos)
            missing++;
        // `missing` counts the columns gone from the front of the order. All later ones must still
        // be present, so a column that left out of turn is caught here.
        for (std::size_t k = missing; k < order.size(); k++)
            EXPECT_NE(head.find(" " + order[k] + " "), std::string::npos) << order[k] << " at " << width << ": " << head;
        EXPECT_GE(missing, gone) << width << ": " << head;
        gone = missing;
        const std::string second = rows[2].text;
        EXPECT_EQ(second.substr(second.size() - v6.size() - 1), " " + v6) << width;
        EXPECT_EQ(std::string(rows[1].text).substr(std::strlen(rows[1].text) - v4.size() - 1), " " + v4) << width;
    }
    EXPECT_EQ(gone, order.size()) << "every column that gives way went by 69 columns";
}

// The longest IPv6 probe beside the longest IPv6 host takes more than 80
// columns even with every column given way: the hosts go to lines of their own.
TEST(ProbeviewFleetWidths, LongIpv6HostsGetALineOfTheirOwnBelowTheirProbe)
{
    pv_state_reset();
    const std::string v6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // 47 characters: 39 for the address, two brackets and ":65535". With the blank before it, this
    // is the 48 in the sum below.
    const std::string probe6 = "[" + v6 + "]:65535";
    rp_ip all_ones{};
    all_ones.b.fill(0xff);
    feed_fleet_probe(all_ones, 65535, {17, 5000, {137, 0, 0, 0}},
                     {130, 5000, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}}, 2000000000u, 123456);
    feed_fleet_probe(rp_ip_v4(0x0a000001), 1, {1, 5000, {0x0800, 0, 0, 0}}, {129, 5000, {0xffffffff, 0, 0, 0}}, 7, 0);
    pv_probe *list[PV_MAX_PROBES];
    const int n = pv_probe_list(list, PV_MAX_PROBES);
    ASSERT_EQ(n, 2);

    // On one line: 1 + 48 (PROBE) + 6 (HEARD) + 1 + 39 (the host) = 95.
    static pv_row rows[2 * PV_MAX_PROBES + 1];
    for (int width = 200; width >= 79; width--) {
        SCOPED_TRACE("width " + std::to_string(width));
        pv_view_opts o{width, true, false};
        // Receives the number of rows each probe takes: 2 when hosts have lines of their own, else
        // 1. The row array is therefore sized for two rows per probe and the heading.
        int per = 0;
        const int total = pv_fleet_rows(list, n, 0, o, 100.0, rows, 2 * PV_MAX_PROBES + 1, &per);
        // From 95 columns the longest line fits whole, and below 80 the host is shortened instead.
        // The second row is used just between the two.
        const bool own_line = width >= 80 && width < 95;
        ASSERT_EQ(per, own_line ? 2 : 1);
        ASSERT_EQ(total, 1 + n * per);
        for (int i = 0; i < total; i++)
            EXPECT_LE(text_cols(rows[i].text), width) << rows[i].text;
        const std::string head = rows[0].text;
        EXPECT_EQ(head.find(" HOST") == std::string::npos, own_line) << head;
        const std::string v4line = rows[1].text;
        // The second probe starts after the heading and all rows of the first: index 2 with one
        // row per probe, 3 with two.
        const std::string v6line = rows[1 + per].text;
        EXPECT_EQ(v4line.rfind("> 10.0.0.1:1 ", 0), 0u) << v4line;
        EXPECT_EQ(v6line.rfind("  " + probe6 + " ", 0), 0u) << v6line;
        if (own_line) {
            // Each host under its probe, in the probe's own kind of row (the cursor's here).
            EXPECT_STREQ(rows[2].text, "    host 255.255.255.255");
            EXPECT_EQ(rows[2].kind, PV_ROW_SELECTED);
            EXPECT_EQ(std::string(rows[4].text), "    host " + v6);
            EXPECT_EQ(rows[4].kind, rows[3].kind);
            // The line without the host has room for the counters again.
            EXPECT_NE(head.find(" RX "), std::string::npos) << head;
        } else if (width >= 95) {
            EXPECT_EQ(v6line.substr(v6line.size() - v6.size() - 1), " " + v6) << v6line;
        } else {
            // Below 80 columns the host is shortened, as on any narrow terminal.
            const std::string host = words_of(v6line).back();
            // The ellipsis is three bytes in UTF-8, so taking 3 from the size gives the number of
            // address characters that were kept.
            EXPECT_EQ(host, v6.substr(0, host.size() - 3) + "\u2026") << v6line;
        }
    }

    // The screen keeps a probe's two rows together as the cursor moves down the list.
    pv_state_reset();
    // The 30 probes differ in the last address byte alone, 0 to 29, so the last one in the list
    // ends in ff1d. A width of 80 puts each host on its own line.
    constexpr int PROBES = 30;
    for (int i = 0; i < PROBES; i++) {
        rp_ip a = all_ones;
        a.b[15] = static_cast<std::uint8_t>(i);
        feed_fleet_probe(a, 65535, {17, 5000, {137, 0, 0, 0}},
                         {130, 5000, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffff00u + static_cast<unsigned>(i)}},
                         1000, 0);
    }
    pv_view_opts o{80, true, false};
    pv_title_info t{"port 7288", 6, 0, 0, "", 0};
    static pv_screen_text screen;
    pv_ui ui{};
    pv_ui_init(ui);
    pv_ui_build(ui, o, 24, 100.0, t, &screen);
    ASSERT_EQ(ui.mode, PV_MODE_FLEET);
    // The key moves the cursor to the last probe; the rows on the screen change with the build
    // that follows.
    pv_ui_key(ui, PV_KEY_END);
    pv_ui_build(ui, o, 24, 100.0, t, &screen);
    // 22 body rows: the heading and ten probes of two rows each.
    ASSERT_EQ(screen.nrows, 21);
    // 22 body rows less the heading leave 21, which hold ten whole probes. The odd row stays
    // unused rather than showing a probe without its host, and the last ten of 30 are 21 to 30.
    EXPECT_NE(std::strstr(screen.status, "probes 21-30 of 30"), nullptr) << screen.status;
    EXPECT_EQ(std::string(screen.rows[19].text).rfind("> [ffff:", 0), 0u) << screen.rows[19].text;
    EXPECT_NE(std::strstr(screen.rows[19].text, "ff1d]:65535"), nullptr) << screen.rows[19].text;
    EXPECT_STREQ(screen.rows[20].text, "    host ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff1d");
    // Row 0 is the heading, so probe rows have odd indexes and the row after each must be its
    // host.
    for (int i = 1; i < screen.nrows; i += 2)
        EXPECT_EQ(std::string(screen.rows[i + 1].text).rfind("    host ", 0), 0u) << i << ": " << screen.rows[i + 1].text;
}

struct opt_case {
    std::vector<const char *> args;
    bool ok;
    const char *what; // expected in the error, or a field check below
};

// Runs the parser on an argument list made up from `args`, with a program name in front as main
// would receive it. The arguments passed in are string literals, so they outlive this call even if
// the options keep pointers to them, but the parser must not write to them. The error text starts
// out empty.
pv_options parse(std::vector<const char *> args, int *rc, std::string *err)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("probeview"));
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    pv_options o{};
    char e[256] = "";
    *rc = pv_parse_options(static_cast<int>(argv.size()), argv.data(), &o, e, sizeof e);
    *err = e;
    return o;
}

// Each call starts from a fresh options struct, so nothing set by one command line carries over to
// the next. The first block pins the defaults.
TEST(ProbeviewOptions, CommandLine)
{
    int rc = 0;
    std::string err;
    pv_options o = parse({}, &rc, &err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.port, 7288);
    EXPECT_FALSE(o.multicast);
    EXPECT_FALSE(o.json);
    EXPECT_EQ(o.count, 0u);

    o = parse({"-port", "9000", "-json", "-resolve", "-count", "5"}, &rc, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(o.port, 9000);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.resolve);
    EXPECT_EQ(o.count, 5u);

    o = parse({"-multicast"}, &rc, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_TRUE(o.multicast);
    EXPECT_STREQ(o.group, "224.8.8.0");
    EXPECT_STREQ(o.ifaddr, "");
    // The group and the interface address after -multicast are both optional. An argument such as
    // -json must end the list and be read as an option, not be taken for the interface.
    o = parse({"-multicast", "239.1.2.3", "-json"}, &rc, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_STREQ(o.group, "239.1.2.3");
    EXPECT_TRUE(o.json);
    o = parse({"-multicast", "239.1.2.3", "10.0.0.5", "-port", "1"}, &rc, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_STREQ(o.ifaddr, "10.0.0.5");
    EXPECT_EQ(o.port, 1);
    o = parse({"-help"}, &rc, &err);
    EXPECT_TRUE(o.help);

    // Ports must lie in 1 to 65535 with nothing after the digits, and "-1" is read as the value of
    // -port, not as another option. A dotted address outside the multicast range and a word that
    // is no address at all get different messages.
    const std::vector<std::pair<std::vector<const char *>, const char *>> bad = {
        {{"-port"}, "-port needs a port number"},
        {{"-port", "0"}, "-port needs a port number"},
        {{"-port", "65536"}, "-port needs a port number"},
        {{"-port", "80x"}, "-port needs a port number"},
        {{"-port", "-1"}, "-port needs a port number"},
        {{"-count", "0"}, "-count needs a number"},
        {{"-count"}, "-count needs a number"},
        {{"-multicast", "10.0.0.1"}, "10.0.0.1 is not a multicast group"},
        {{"-multicast", "somehost"}, "somehost is not a dotted group address"},
        {{"-verbose"}, "unknown argument: -verbose"},
        {{"127.0.0.1"}, "unknown argument: 127.0.0.1"},
    };
    for (const auto &b : bad) {
        parse(b.first, &rc, &err);
        EXPECT_EQ(rc, -1) << b.second;
        EXPECT_NE(err.find(b.second), std::string::npos) << "got: " << err;
    }
    // The usage names every option.
    // -from takes a network, or a probe's name from the names file.
    o = parse({"-names", "fleet.names", "-from", "uplink-3", "-from", "10.0.0.0/8", "-from", "core"}, &rc, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_STREQ(o.names, "fleet.names");
    // Each -from lands in one of two lists, depending on whether it reads as a network. The names
    // keep their order although a network stands between them on the command line.
    ASSERT_EQ(o.nfrom_names, 2);
    EXPECT_STREQ(o.from_names[0], "uplink-3");
    EXPECT_STREQ(o.from_names[1], "core");
    ASSERT_EQ(o.nfrom, 1);
    EXPECT_EQ(o.from[0].addr, rp_ip_v4(0x0a000000u));
    for (const char *opt : {"-port", "-multicast", "-json", "-resolve", "-count", "-help", "-names", "-from name"})
        EXPECT_NE(std::strstr(PV_USAGE, opt), nullptr) << opt;
}

} // namespace
