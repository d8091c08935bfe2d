// IPv4 and IPv6 decoders: crafted packets in, exact table entries out; the fragment port cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "frames.h"
#include "net_read_ip_internal.h"

namespace {

constexpr std::uint32_t LEN = 1000; // packet_length: differs from every packet's own size

const char *const A = "10.0.0.1";
const char *const B = "10.0.0.2";
const char *const X = "2001:db8::1";
const char *const Y = "2001:db8::2";

// One table row. pkt is fed with the two lengths and the filter, and want is the full list of
// entries that must exist afterwards, so an empty want means the packet must add nothing at all.
struct ip_case {
    const char *name;
    frame pkt;
    long wire;    // -1: the packet's size
    long caplen;  // -1: the packet's size
    // Bits that switch counting off: 1 source host, 2 destination host, 4 source port, 8
    // destination port. They add up, so 5 leaves out both source entries, 10 both destination
    // entries, and 15 leaves just the protocol entry of packets that have one.
    std::uint32_t filter;
    std::vector<std::string> want;
};

// Takes the frame by value, so the caller's copy stays as it was and can be used again in other
// rows. off must lie inside the frame, since no bound is tested here.
frame with_byte(frame f, std::size_t off, std::uint8_t v)
{
    f[off] = v;
    return f;
}

// Both decoder tables share this loop. The feed function comes in as a plain function pointer,
// which carries no default arguments, so all four are passed on each call.
void run_cases(const std::vector<ip_case> &cases, void (*feed_fn)(const frame &, std::uint32_t, long, long))
{
    for (const ip_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a reset, so a result can't depend on the rows before it. The filter
        // is set after the reset and before the feed that it has to act on.
        reset_decoders();
        kep_filter = c.filter;
        // LEN is the amount credited to each entry, while c.wire and c.caplen are the lengths the
        // decoder checks headers against. Keeping them apart shows when a size check has been
        // mixed up with the counted length.
        feed_fn(c.pkt, LEN, c.wire, c.caplen);
        EXPECT_EQ(counts(), c.want);
    }
}

TEST(DecodeIp4, Table)
{
    // 28 bytes in all, a 20-byte header and 8 of payload, so the rows with 19 and 20 captured
    // bytes cut it just short of and exactly at the end of the IPv4 header.
    const frame icmp = ipv4(1, A, B, zeros(8));
    const frame tcp_ab = ipv4(6, A, B, tcp(1025, 80));
    // 48 bytes: 40 of IPv6 header and 8 of UDP. Wrapped in IPv4 as protocol 41 it starts at byte
    // 20, which is why the inner limits below are written as 20 + 39.
    const frame inner6 = ipv6(17, X, Y, udp(5000, 53));
    // Most limits come in pairs, one byte short and just enough. Payload size is total length less
    // header length: a total length of 27 leaves 27 - 20 = 7 bytes, below the 8 UDP needs, so the
    // ports are dropped although they were captured. Reading ports is a separate test on captured
    // bytes: 23 gives three port bytes and no ports, 24 gives four and both ports. TCP needs 20
    // payload bytes. Protocols other than TCP and UDP count an "ip" entry instead of ports.
    const std::vector<ip_case> cases = {
        {"ICMP: both hosts and protocol 1", icmp, -1, -1, 0, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 1"})},
        {"wire length 19 counts nothing", ipv4(1, A, B, {}), 19, -1, 0, {}},
        {"wire length 20 is decoded", ipv4(1, A, B, {}), 20, -1, 0, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 1"})},
        {"19 captured bytes count nothing", icmp, -1, 19, 0, {}},
        {"20 captured bytes are enough for an ICMP packet", icmp, -1, 20, 0, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 1"})},
        {"total length below the header length counts nothing", ipv4(6, A, B, tcp(1, 2), {.total_len = 19}), -1, -1, 0, {}},
        {"total length equal to the header length", ipv4(1, A, B, {}, {.total_len = 20}), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 1"})},
        {"source equal to destination counts the host once", ipv4(1, A, A, {}), -1, -1, 0, expect(LEN, {"host 10.0.0.1", "ip 1"})},
        {"same host, source filtered: counted once as destination", ipv4(1, A, A, {}), -1, -1, 1, expect(LEN, {"host 10.0.0.1", "ip 1"})},
        {"same host, destination filtered: counted once as source", ipv4(1, A, A, {}), -1, -1, 2, expect(LEN, {"host 10.0.0.1", "ip 1"})},
        {"both host directions filtered", icmp, -1, -1, 3, expect(LEN, {"ip 1"})},
        {"kep_filter 15: TCP adds nothing", tcp_ab, -1, -1, 15, {}},
        {"kep_filter 15: ICMP adds only protocol 1", icmp, -1, -1, 15, expect(LEN, {"ip 1"})},
        {"filter 1 leaves out the source host", tcp_ab, -1, -1, 1, expect(LEN, {"host 10.0.0.2", "tcp 1025", "tcp 80"})},
        {"filter 4 leaves out the source port", tcp_ab, -1, -1, 4, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "tcp 80"})},
        {"filter 8 leaves out the destination port", tcp_ab, -1, -1, 8, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "tcp 1025"})},
        {"filter 12 leaves out both ports", tcp_ab, -1, -1, 12, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2"})},
        {"TCP with a 19-byte payload counts only the hosts", ipv4(6, A, B, head(tcp(1025, 80), 19)), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2"})},
        {"TCP with a 20-byte payload counts the ports", tcp_ab, -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"})},
        {"UDP with a 7-byte payload counts only the hosts", ipv4(17, A, B, head(udp(5000, 53), 7)), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2"})},
        {"UDP with an 8-byte payload counts the ports", ipv4(17, A, B, udp(5000, 53)), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "udp 5000", "udp 53"})},
        {"the total length, not the captured bytes, gives the payload", ipv4(17, A, B, udp(5000, 53), {.total_len = 27}), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2"})},
        {"the total length is not compared with the wire length", tcp_ab, 20, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"})},
        {"equal ports count one port entry once", ipv4(17, A, B, udp(53, 53)), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "udp 53"})},
        {"equal ports with the source port filtered: destination counted", ipv4(17, A, B, udp(53, 53)), -1, -1, 4,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "udp 53"})},
        {"port bytes cut after three: only hosts", tcp_ab, -1, 23, 0, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2"})},
        {"four port bytes captured are enough", tcp_ab, -1, 24, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"})},
        {"header length 16 counts nothing", ipv4(17, A, B, udp(5000, 53), {.ihl = 4}), -1, -1, 0, {}},
        {"header length 0 counts nothing", ipv4(41, A, B, inner6, {.ihl = 0}), -1, -1, 0, {}},
        {"header options move the ports", ipv4(6, A, B, tcp(1025, 80), {.ihl = 6}), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"})},
        {"the version is not examined", with_byte(icmp, 0, 0x65), -1, -1, 0, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 1"})},
        {"protocol 0 is an ordinary protocol", ipv4(0, A, B, {}), -1, -1, 0, expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 0"})},
        {"address 0.0.0.0 is an ordinary host", ipv4(2, "0.0.0.0", "224.0.0.1", {}), -1, -1, 0,
         expect(LEN, {"host 0.0.0.0", "host 224.0.0.1", "ip 2"})},
        {"protocol 41: IPv4 hosts, 41, then the inner packet", ipv4(41, A, B, inner6), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 41", "host6 2001:db8::1", "host6 2001:db8::2", "udp6 5000", "udp6 53"})},
        {"protocol 41: filters apply to the inner packet too", ipv4(41, A, B, inner6), -1, -1, 5, expect(LEN, {"host 10.0.0.2", "ip 41", "host6 2001:db8::2", "udp6 53"})},
        {"protocol 41: the inner wire length comes from the total length", ipv4(41, A, B, inner6, {.total_len = 20 + 39}), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 41"})},
        {"protocol 41: inner header cut at 39 captured bytes", ipv4(41, A, B, inner6), -1, 20 + 39, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 41"})},
        {"protocol 41: header length beyond the captured bytes", ipv4(41, A, B, inner6, {.ihl = 15}), -1, 40, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 41"})},
        {"protocol 41: decoded whatever the fragment fields say", ipv4(41, A, B, inner6, {.frag = 0x2010}), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "ip 41", "host6 2001:db8::1", "host6 2001:db8::2", "udp6 5000", "udp6 53"})},
        {"a later fragment with nothing cached counts only the hosts", ipv4(17, A, B, zeros(16), {.frag = 0x0010}), -1, -1, 0,
         expect(LEN, {"host 10.0.0.1", "host 10.0.0.2"})},
    };
    run_cases(cases, feed_ip4);
}

TEST(DecodeIp6, Table)
{
    // 48 bytes, with the ports at bytes 40 to 43. Cutting the capture at 43 therefore loses the
    // last port byte, and 44 is the smallest capture that yields both ports.
    const frame udp_xy = ipv6(17, X, Y, udp(5000, 53));
    const frame tcp_xy = ipv6(6, X, Y, tcp(1025, 80));
    const frame icmp6 = ipv6(58, X, Y, zeros(8));
    // Length byte 10 means (10 + 1) * 8 = 88 bytes, so the routing header fills bytes 40 to 127
    // and UDP starts at 128. It is this long so that the capture can end well inside it.
    const frame routing_long = ipv6(43, X, Y, cat({ext6(17, 10, 88), udp(5000, 53)}));
    // Extension headers are taken off the payload length before the TCP and UDP minimums are
    // tested: 8 + 19 bytes less an 8-byte hop-by-hop header leaves 19, one too few for TCP. With
    // payload length 8 and a 16-byte routing header the result would be negative, and then even
    // the hosts are not counted. A walk that stops early counts the type it stopped at, as with 43
    // and 44.
    const std::vector<ip_case> cases = {
        {"UDP: both hosts and both ports", udp_xy, -1, -1, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "udp6 5000", "udp6 53"})},
        {"TCP over IPv6", tcp_xy, -1, -1, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "tcp6 1025", "tcp6 80"})},
        {"ICMPv6: protocol 58", icmp6, -1, -1, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "ip6 58"})},
        {"wire length 39 counts nothing", icmp6, 39, -1, 0, {}},
        {"39 captured bytes count nothing", icmp6, -1, 39, 0, {}},
        {"no captured bytes count nothing", icmp6, -1, 0, 0, {}},
        {"40 captured bytes are enough", ipv6(59, X, Y, {}), -1, 40, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "ip6 59"})},
        {"hop-by-hop then TCP: ports read 48 bytes in", ipv6(0, X, Y, cat({ext6(6, 0, 8), tcp(1025, 80)})), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "tcp6 1025", "tcp6 80"})},
        {"hop-by-hop then TCP: the payload is the payload length less 8",
         ipv6(0, X, Y, cat({ext6(6, 0, 8), tcp(1025, 80)}), 8 + 19), -1, -1, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2"})},
        {"AH with length byte 4 is 24 bytes long", ipv6(51, X, Y, cat({ext6(17, 4, 24), udp(5000, 53)})), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "udp6 5000", "udp6 53"})},
        {"destination options, routing, hop-by-hop chain to UDP",
         ipv6(0, X, Y, cat({ext6(60, 0, 8), ext6(43, 1, 16), ext6(17, 2, 24), udp(5000, 53)})), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "udp6 5000", "udp6 53"})},
        {"a fragment header ends the walk: protocol 44, no ports", ipv6(44, X, Y, cat({ext6(17, 0, 8), udp(5000, 53)})), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "ip6 44"})},
        {"a routing header longer than the captured bytes counts as 43", routing_long, -1, 40 + 24, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "ip6 43"})},
        {"a routing header whose length byte is not captured counts as 43", routing_long, -1, 41, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "ip6 43"})},
        {"extension headers longer than the payload length count nothing", ipv6(43, X, Y, cat({ext6(17, 1, 16), udp(1, 2)}), 8), -1, -1, 0, {}},
        {"source equal to destination counts the host once", ipv6(58, X, X, {}), -1, -1, 0, expect(LEN, {"host6 2001:db8::1", "ip6 58"})},
        {"same host, source filtered: counted once as destination", ipv6(58, X, X, {}), -1, -1, 1, expect(LEN, {"host6 2001:db8::1", "ip6 58"})},
        {"addresses differing only in the last byte are two hosts", ipv6(58, "::1", "::2", {}), -1, -1, 0, expect(LEN, {"host6 ::1", "host6 ::2", "ip6 58"})},
        {"addresses differing only in the first byte are two hosts", ipv6(58, "2001::", "3001::", {}), -1, -1, 0,
         expect(LEN, {"host6 2001::", "host6 3001::", "ip6 58"})},
        {"the all-ones address is an ordinary host", ipv6(58, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", X, {}), -1, -1, 0,
         expect(LEN, {"host6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "host6 2001:db8::1", "ip6 58"})},
        {"kep_filter 15: UDP adds nothing", udp_xy, -1, -1, 15, {}},
        {"kep_filter 15: ICMPv6 adds only protocol 58", icmp6, -1, -1, 15, expect(LEN, {"ip6 58"})},
        {"filter 10: source host and source port only", udp_xy, -1, -1, 10, expect(LEN, {"host6 2001:db8::1", "udp6 5000"})},
        {"TCP with a 19-byte payload counts only the hosts", ipv6(6, X, Y, head(tcp(1025, 80), 19)), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2"})},
        {"UDP with a 7-byte payload counts only the hosts", ipv6(17, X, Y, head(udp(5000, 53), 7)), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2"})},
        {"UDP payload length 7 with 8 bytes captured", ipv6(17, X, Y, udp(5000, 53), 7), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2"})},
        {"port bytes cut after three: only hosts", udp_xy, -1, 43, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2"})},
        {"four port bytes captured are enough", udp_xy, -1, 44, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "udp6 5000", "udp6 53"})},
        {"equal ports count once", ipv6(17, X, Y, udp(547, 547)), -1, -1, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "udp6 547"})},
        {"IPv4 in IPv6 is not decoded: protocol 4", ipv6(4, X, Y, ipv4(17, A, B, udp(1, 2))), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "ip6 4"})},
        {"IPv6 in IPv6 is not decoded: protocol 41", ipv6(41, X, Y, udp_xy), -1, -1, 0,
         expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "ip6 41"})},
        {"ESP: protocol 50", ipv6(50, X, Y, zeros(16)), -1, -1, 0, expect(LEN, {"host6 2001:db8::1", "host6 2001:db8::2", "ip6 50"})},
    };
    run_cases(cases, feed_ip6);
}

// Calls read_ipv6hdr directly, because the table entries show just the outcome of the walk and not
// the header length it returns.
TEST(DecodeIp6, HeaderChainWalk)
{
    struct chain_case {
        const char *name;
        frame pkt;
        // -1 means the whole packet, any other value the number of leading bytes handed to the
        // walk.
        long caplen;
        // Expected return value: the fixed 40 bytes plus the extension headers that were included.
        // It can be larger than the number of captured bytes, so code that uses it as an offset
        // has to compare the two first.
        std::int32_t hl;
        // Expected type at the end of the walk: the upper protocol if every extension header was
        // passed, otherwise the type of the header where the walk stopped.
        std::int32_t proto;
    };
    const frame routing_long = ipv6(43, X, Y, cat({ext6(17, 10, 88), udp(5000, 53)}));
    // Hop-by-hop, routing and destination options take (length byte + 1) * 8 bytes, AH (length
    // byte + 2) * 4, so byte 4 gives 24 and 40 + 24 = 64. For the long routing header, 41 captured
    // bytes lack the length byte, and the result is 40 with type 43. With 64 or 127 bytes the size
    // is known and added, 40 + 88 = 128, but the type remains 43. At 128 bytes the header is whole
    // and its next type, 17, is taken.
    const std::vector<chain_case> cases = {
        {"no extension header", ipv6(17, X, Y, udp(1, 2)), -1, 40, 17},
        {"hop-by-hop of 8 bytes", ipv6(0, X, Y, cat({ext6(6, 0, 8), tcp(1, 2)})), -1, 48, 6},
        {"hop-by-hop ending exactly at the captured end", ipv6(0, X, Y, cat({ext6(6, 0, 8), tcp(1, 2)})), 48, 48, 6},
        {"AH length byte 4: 24 bytes", ipv6(51, X, Y, cat({ext6(17, 4, 24), udp(1, 2)})), -1, 64, 17},
        {"AH length byte 0: 8 bytes", ipv6(51, X, Y, cat({ext6(59, 0, 8)})), -1, 48, 59},
        {"destination options then no next header", ipv6(60, X, Y, ext6(59, 0, 8)), -1, 48, 59},
        {"length byte not captured: the header is not included", routing_long, 41, 40, 43},
        {"header not wholly captured: included, type kept", routing_long, 64, 128, 43},
        {"one byte short of the whole header", routing_long, 127, 128, 43},
        {"whole header captured", routing_long, 128, 128, 17},
        {"fragment header ends the walk", ipv6(44, X, Y, ext6(17, 0, 8)), -1, 40, 44},
        {"second header's length byte not captured", ipv6(0, X, Y, cat({ext6(60, 0, 8), ext6(17, 0, 8)})), 49, 48, 60},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t cap = c.caplen >= 0 ? static_cast<std::size_t>(c.caplen) : c.pkt.size();
        const frame bytes = head(c.pkt, cap); // exact size: ASan catches a read past it
        // No row expects -1, so a call that leaves the output unwritten fails the check below.
        std::int32_t proto = -1;
        EXPECT_EQ(read_ipv6hdr(byte_view(bytes.data(), bytes.size()), &proto), c.hl);
        EXPECT_EQ(proto, c.proto);
    }
}

// ---- fragment port cache ------------------------------------------------------

frame frag4(std::uint8_t proto, std::uint16_t id, std::uint16_t frag, const frame &payload, const char *src = A, const char *dst = B)
{
    // frag is the raw 16-bit header field: 0x2000 is the more-fragments flag and the low 13 bits
    // are the offset in units of 8 bytes. 0x2003 is thus a middle fragment at byte 24, and 0x0006
    // the last one, at byte 48.
    return ipv4(proto, src, dst, payload, {.frag = frag, .id = id});
}

// What a fragment from A to B counts when no ports can be found for it. Tests with other addresses
// can't compare against this.
const std::vector<std::string> HOSTS_ONLY = expect(LEN, {"host 10.0.0.1", "host 10.0.0.2"});

// Expected entries for a UDP packet from A to B. The two ports must differ: equal ports would list
// the same entry twice here, while the decoder counts it once.
std::vector<std::string> udp_ports(int sport, int dport)
{
    // The 1000 in these strings is the value of LEN written out, so the two have to change
    // together.
    return sorted({"host 10.0.0.1 1000", "host 10.0.0.2 1000", "udp " + std::to_string(sport) + " 1000",
                   "udp " + std::to_string(dport) + " 1000"});
}

// Busy entries all lie before free ones, and the links agree both ways.
void check_list(int want_entries, int want_busy)
{
    // Walks the list from the head, so an entry that is no longer linked shows up as a wrong
    // count. The callers expect 8 entries throughout: entries change between busy and free, but
    // none is added or removed.
    int n = 0;
    int busy = 0;
    bool seen_free = false;
    const ip4f_entry *prev = nullptr;
    for (const ip4f_entry *e = ip4f_list.head; e != nullptr; e = e->ip4f_link.next) {
        EXPECT_EQ(e->ip4f_link.prev, prev);
        if (e->ip4f_busy) {
            // One free entry ends the busy part of the list. A busy one found after it breaks the
            // order, even if both totals are right.
            EXPECT_FALSE(seen_free) << "busy entry behind a free one";
            busy++;
        } else {
            seen_free = true;
        }
        prev = e;
        n++;
    }
    // After the walk prev is the last entry reached, or null if the list was empty, and the tail
    // must agree in either case.
    EXPECT_EQ(ip4f_list.tail, prev);
    EXPECT_EQ(n, want_entries);
    EXPECT_EQ(busy, want_busy);
}

// The life of one cache entry: the first fragment stores the ports, a middle one uses them and
// keeps the entry, the last one uses them and frees it.
TEST(DecodeIp4Frag, ThreeFragmentUdpDatagram)
{
    reset_decoders();
    // 8 bytes of UDP header and 16 more make 24, so the next fragment has offset 3 (3 * 8 = 24)
    // and the one after it offset 6.
    feed_ip4(frag4(17, 7, 0x2000, udp(5000, 53, 16)), LEN);
    // take_counts() has to empty the tables as well as return them: the same entries are expected
    // again below with 1000, not with a running total of 2000.
    EXPECT_EQ(take_counts(), udp_ports(5000, 53)) << "first fragment";
    check_list(8, 1);
    // The payload is all zeros, so ports 5000 and 53 can't come from this packet's own bytes, just
    // from the cache.
    feed_ip4(frag4(17, 7, 0x2003, zeros(24)), LEN);
    EXPECT_EQ(take_counts(), udp_ports(5000, 53)) << "middle fragment";
    check_list(8, 1);
    feed_ip4(frag4(17, 7, 0x0006, zeros(24)), LEN);
    EXPECT_EQ(take_counts(), udp_ports(5000, 53)) << "last fragment";
    // The fragment without the more-fragments flag gave the entry back. It stays in the list,
    // hence still 8 entries but none busy.
    check_list(8, 0);
    feed_ip4(frag4(17, 7, 0x0006, zeros(24)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY) << "the last fragment again";
}

// What makes a packet a first fragment worth storing is the more-fragments flag with offset 0. The
// other two flag bits must make no difference, in either direction.
TEST(DecodeIp4Frag, FirstFragmentFlags)
{
    struct flag_case {
        const char *name;
        std::uint16_t first_frag;
        bool stored;
    };
    const flag_case cases[] = {
        {"more fragments", 0x2000, true},
        {"more fragments and don't fragment", 0x6000, true},
        {"more fragments and the reserved bit", 0xa000, true},
        {"don't fragment only: not a fragment", 0x4000, false},
        {"no flags: not a fragment", 0x0000, false},
    };
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_decoders();
        feed_ip4(frag4(17, 9, c.first_frag, udp(5000, 53, 16)), LEN);
        EXPECT_EQ(take_counts(), udp_ports(5000, 53));
        // This fragment serves as the probe: its ports appear if, and only if, the packet before
        // it was stored.
        feed_ip4(frag4(17, 9, 0x0003, zeros(8)), LEN);
        EXPECT_EQ(take_counts(), c.stored ? udp_ports(5000, 53) : HOSTS_ONLY);
    }
}

TEST(DecodeIp4Frag, NinthDatagramEvictsTheFirst)
{
    reset_decoders();
    for (std::uint16_t id = 1; id <= 9; id++) {
        // Each datagram gets its own source port, 5000 + id, so the port that is counted later
        // tells which entry was found. The cast is there because id is promoted to int in the sum.
        feed_ip4(frag4(17, id, 0x2000, udp(static_cast<std::uint16_t>(5000 + id), 53, 16)), LEN);
        EXPECT_EQ(take_counts(), udp_ports(5000 + id, 53));
    }
    // Nine datagrams but eight entries: the ninth took over an entry that was in use, and the list
    // did not grow.
    check_list(8, 8);
    // A failed lookup must not disturb the cache. The loop after it still finds datagrams 2 to 9.
    feed_ip4(frag4(17, 1, 0x0003, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY) << "datagram 1 was forgotten";
    for (std::uint16_t id = 2; id <= 9; id++) {
        SCOPED_TRACE(id);
        feed_ip4(frag4(17, id, 0x0003, zeros(8)), LEN);
        EXPECT_EQ(take_counts(), udp_ports(5000 + id, 53));
    }
    // The fragments in the loop had no more-fragments flag, so each one freed the entry it
    // matched.
    check_list(8, 0);
}

TEST(DecodeIp4Frag, AFreeEntryIsTakenBeforeTheOldestBusyOne)
{
    reset_decoders();
    // Three datagrams; the second completes, so its entry is free again.
    for (std::uint16_t id = 1; id <= 3; id++)
        feed_ip4(frag4(17, id, 0x2000, udp(static_cast<std::uint16_t>(5000 + id), 53, 16)), LEN);
    // Offset 3 without the more-fragments flag: this is datagram 2's last fragment, and it frees
    // an entry that lies between the other two in age.
    feed_ip4(frag4(17, 2, 0x0003, zeros(8)), LEN);
    // Datagrams 1 and 3 are still busy. The freed entry has to have moved behind them, or the
    // order check fails.
    check_list(8, 2);
    // Six more fill the cache exactly: nothing is forgotten yet.
    for (std::uint16_t id = 4; id <= 9; id++)
        feed_ip4(frag4(17, id, 0x2000, udp(static_cast<std::uint16_t>(5000 + id), 53, 16)), LEN);
    check_list(8, 8);
    // Throws away what the nine datagrams counted, so the next comparison sees one packet.
    take_counts();
    // The more-fragments flag is set on purpose: this lookup proves that datagram 1 is cached
    // without freeing its entry.
    feed_ip4(frag4(17, 1, 0x2003, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), udp_ports(5001, 53)) << "datagram 1 kept while a free entry was left";
    // The next one takes the entry taken longest ago: datagram 1's.
    feed_ip4(frag4(17, 10, 0x2000, udp(5010, 53, 16)), LEN);
    take_counts();
    // Datagram 1 was looked up just before datagram 10 arrived and is gone all the same. Age runs
    // from when an entry was taken, and a lookup does not renew it.
    feed_ip4(frag4(17, 1, 0x0006, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY);
    // Datagram 3 is still there, so the new datagram displaced one entry and not more.
    feed_ip4(frag4(17, 3, 0x0006, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), udp_ports(5003, 53));
}

// Changes one part of the key at a time, and also swaps the addresses, since fragments going the
// other way belong to another datagram.
TEST(DecodeIp4Frag, LookupMatchesIdAddressesAndProtocol)
{
    struct match_case {
        const char *name;
        frame later;
        bool matches;
    };
    // The later fragments carry the more-fragments flag, so the matching one leaves the entry busy
    // and the final check holds for it too. The TCP row has 24 payload bytes, above TCP's minimum
    // of 20, so a short payload can't be the reason its ports are missing.
    const match_case cases[] = {
        {"same datagram", frag4(17, 0x4242, 0x2003, zeros(8)), true},
        {"other identification", frag4(17, 0x4243, 0x2003, zeros(8)), false},
        {"other source", frag4(17, 0x4242, 0x2003, zeros(8), "10.0.0.3", B), false},
        {"other destination", frag4(17, 0x4242, 0x2003, zeros(8), A, "10.0.0.3"), false},
        {"other protocol", frag4(6, 0x4242, 0x2003, zeros(24)), false},
        {"source and destination swapped", frag4(17, 0x4242, 0x2003, zeros(8), B, A), false},
    };
    for (const match_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_decoders();
        feed_ip4(frag4(17, 0x4242, 0x2000, udp(5000, 53, 16)), LEN);
        take_counts();
        feed_ip4(c.later, LEN);
        const std::vector<std::string> got = take_counts();
        // Two hosts and two ports make 4, hosts alone 2. Just the number is compared, because the
        // hosts differ from row to row.
        EXPECT_EQ(got.size(), c.matches ? 4u : 2u);
        // A mismatch leaves the datagram's entry in place.
        feed_ip4(frag4(17, 0x4242, 0x0006, zeros(8)), LEN);
        EXPECT_EQ(take_counts(), udp_ports(5000, 53));
    }
}

// Counting ports and freeing the entry are separate steps: the payload minimum stops the first and
// must not stop the second, or finished datagrams would go on filling the cache.
TEST(DecodeIp4Frag, ShortLaterTcpFragmentCountsHostsAndStillFreesTheEntry)
{
    reset_decoders();
    feed_ip4(frag4(6, 5, 0x2000, tcp(1025, 80, 4)), LEN);
    EXPECT_EQ(take_counts(), expect(LEN, {"host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"}));
    // 19 bytes is one below TCP's minimum, and the missing more-fragments flag marks the end of
    // the datagram.
    feed_ip4(frag4(6, 5, 0x0003, zeros(19)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY);
    check_list(8, 0);
    // 24 bytes would be enough for TCP, so getting hosts alone here shows that the entry is gone.
    feed_ip4(frag4(6, 5, 0x2003, zeros(24)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY) << "the entry was given back";
}

TEST(DecodeIp4Frag, FirstFragmentsThatCountNoPortsAreNotStored)
{
    struct first_case {
        const char *name;
        frame first;
        long caplen;
    };
    // Two ways for a first fragment to yield no ports: a payload of 7 bytes, below UDP's 8, or a
    // capture that ends at 23, after 20 header bytes and three of the four port bytes.
    const first_case cases[] = {
        {"UDP payload of 7 bytes", frag4(17, 3, 0x2000, head(udp(5000, 53), 7)), -1},
        {"port bytes not captured", frag4(17, 3, 0x2000, udp(5000, 53, 16)), 23},
    };
    for (const first_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_decoders();
        feed_ip4(c.first, LEN, -1, c.caplen);
        EXPECT_EQ(take_counts(), HOSTS_ONLY);
        // 16 payload bytes pass the UDP minimum, so ports would be counted here if the first
        // fragment had been stored.
        feed_ip4(frag4(17, 3, 0x0003, zeros(16)), LEN);
        EXPECT_EQ(take_counts(), HOSTS_ONLY);
    }
}

// The filter decides what is counted, not what is remembered.
TEST(DecodeIp4Frag, FilteredFirstFragmentIsStillStored)
{
    reset_decoders();
    kep_filter = 15;
    feed_ip4(frag4(17, 11, 0x2000, udp(5000, 53, 16)), LEN);
    EXPECT_EQ(take_counts(), std::vector<std::string>{});
    // The filter is lifted without a reset in between, so that the cache still holds what the
    // filtered packet stored.
    kep_filter = 0;
    feed_ip4(frag4(17, 11, 0x0003, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), udp_ports(5000, 53));
}

// Fragments that arrive out of order: an early one counts its hosts and leaves nothing behind, and
// its ports are not added once the first fragment comes.
TEST(DecodeIp4Frag, FragmentBeforeTheFirstFindsNothing)
{
    reset_decoders();
    feed_ip4(frag4(17, 12, 0x2003, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), HOSTS_ONLY);
    // Counts just its own 1000. The fragment that came too early is not made up for, and from here
    // on the datagram is cached as usual.
    feed_ip4(frag4(17, 12, 0x2000, udp(5000, 53, 16)), LEN);
    EXPECT_EQ(take_counts(), udp_ports(5000, 53));
    feed_ip4(frag4(17, 12, 0x0006, zeros(8)), LEN);
    EXPECT_EQ(take_counts(), udp_ports(5000, 53));
}

TEST(DecodeIp4Frag, CachedPortsCountTheirOwnWireLength)
{
    reset_decoders();
    feed_ip4(frag4(17, 13, 0x2000, udp(5000, 53, 16)), 1500);
    take_counts();
    // Offset 0xb9 is 185, and 185 * 8 = 1480, the payload of a 1500-byte first fragment after its
    // 20-byte header. The length credited is this packet's 62, so the cache must supply the ports
    // and not the first fragment's length.
    feed_ip4(frag4(17, 13, 0x00b9, zeros(8)), 62);
    EXPECT_EQ(take_counts(), expect(62, {"host 10.0.0.1", "host 10.0.0.2", "udp 5000", "udp 53"}));
}

} // namespace
