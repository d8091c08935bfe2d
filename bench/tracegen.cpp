// Synthetic capture traces: frame builders, rank tables and the pcap writer.
#include "tracegen.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace {

// Kept independent of the probe's own byte helpers on purpose: the traces
// check the probe's decoders, so they must not share code with them.
void put16(std::uint8_t *p, std::uint32_t v)
{
    // Writes big-endian, the byte order of network headers. Bits above the low 16 are dropped.
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Stretches the one seed into the four words of the main generator. The mixing maps different
// inputs to different outputs, so the four words cannot all be zero, a state that the main
// generator could not leave.
std::uint64_t splitmix64(std::uint64_t *x)
{
    std::uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie between 1 and 63, since shifting by the full 64 bits is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256**: fast, and the same stream on every platform for a seed.
std::uint64_t next64(tracegen *g)
{
    std::uint64_t *s = g->rng;
    // The result is taken from the old state; the lines after it prepare the next call.
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Takes the upper half of the 64 bits.
std::uint32_t next32(tracegen *g) { return static_cast<std::uint32_t>(next64(g) >> 32); }

// Keeps the top 53 bits, as many as a double holds exactly, and scales them to a value from 0 up
// to but not including 1. Several callers rely on 1 being excluded.
double uniform(tracegen *g) { return static_cast<double>(next64(g) >> 11) * 0x1.0p-53; }

// Integer in [lo, hi].
std::uint32_t between(tracegen *g, std::uint32_t lo, std::uint32_t hi)
{
    // For 61 to 200 there are 140 values: a draw of 0.5 gives 61 + 70 = 131, and one just below 1
    // gives 200. The 1 is added as a double, so the full 32-bit range does not wrap.
    return lo + static_cast<std::uint32_t>(uniform(g) * (static_cast<double>(hi - lo) + 1.0));
}

// Cumulative weights 1/(rank+1)^s, normalised to end at 1.
std::vector<double> zipf_cdf(std::size_t n, double s)
{
    // For n = 3 and s = 1 the sums 1, 1.5 and 1.833 become 0.545, 0.818 and 1. An exponent of 0
    // makes the ranks equally likely.
    std::vector<double> c(n);
    double sum = 0;
    for (std::size_t k = 0; k < n; k++) {
        sum += 1.0 / std::pow(static_cast<double>(k + 1), s);
        c[k] = sum;
    }
    for (double &v : c)
        v /= sum;
    return c;
}

// Returns the first rank whose cumulative weight lies above the draw, so rank 0 is the most likely
// for a positive exponent. The table must not be empty, because the fallback subtracts 1 from its
// size.
std::size_t pick(tracegen *g, const std::vector<double> &cdf)
{
    const double u = uniform(g);
    const auto it = std::upper_bound(cdf.begin(), cdf.end(), u);
    return it == cdf.end() ? cdf.size() - 1 : static_cast<std::size_t>(it - cdf.begin());
}

// Server ports ranked roughly by how much traffic they see on a campus link.
constexpr std::uint16_t TCP_SERVICES[] = {443, 80,  22,   993, 25,   8080, 3389, 445,  587, 143,
                                          110, 8443, 3306, 5432, 6379, 9200, 21,  389, 636, 5222};
// This list has 14 ports and the TCP one 20, yet both are drawn from a single 20-rank table;
// next_mix limits the index, so the surplus ranks fall on the last port here.
constexpr std::uint16_t UDP_SERVICES[] = {53,  443, 123, 5353, 67,  161, 514,
                                          1900, 500, 4500, 1194, 137, 5060, 3478};

// Addresses the traces never use: unspecified, loopback, multicast and up,
// and 10.200/16, which the live benchmark gives its own interfaces.
bool reserved4(std::uint32_t a)
{
    const std::uint32_t top = a >> 24;
    return top == 0 || top == 127 || top >= 224 || (a >> 16) == 0x0ac8;
}

std::uint32_t random_host4(tracegen *g)
{
    for (;;) {
        std::uint32_t a;
        const double u = uniform(g);
        // Half the hosts are local (private ranges), half out on the Internet.
        if (u < 0.25)
            a = 0xc0a80000U | (next32(g) & 0xffffU); // 192.168/16
        else if (u < 0.5)
            a = 0x0a000000U | (next32(g) & 0xffffffU); // 10/8
        else
            a = next32(g);
        // Draws until an address fits. Last bytes of 0 and 255 are left out because they look like
        // network and broadcast addresses.
        if (!reserved4(a) && (a & 0xff) != 0 && (a & 0xff) != 0xff)
            return a;
    }
}

void mac_of(std::uint8_t *p, std::uint32_t h)
{
    // Locally administered unicast, derived from the host so a host keeps its address.
    p[0] = 0x02;
    p[1] = 0x5e;
    // Multiplying by an odd number is one-to-one in 32 bits, so different values of h give
    // different addresses.
    put32(p + 2, h * 2654435761U);
}

// Call it last, when the other header fields are set and the checksum field is still zero, as that
// field is part of the sum. It covers a header of exactly 20 bytes, without options.
void ipv4_checksum(std::uint8_t *ip)
{
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (std::uint32_t{ip[i]} << 8) | ip[i + 1];
    // Carries are added back in at the bottom: 0x1a2b4 becomes 0xa2b4 + 1 = 0xa2b5.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(ip + 10, ~sum & 0xffff);
}

enum l4kind : std::uint8_t { L4_TCP, L4_UDP, L4_ICMP };

// s6 and d6 point either into the generator's host table or at the buffers in this same struct, so
// a copy would still point at the original's buffers. They stay null for IPv4, and the ports stay
// 0 for ICMP.
struct endpoints {
    bool v6;
    std::uint32_t s4, d4;
    const std::uint8_t *s6, *d6;
    std::uint8_t s6buf[16], d6buf[16];
    std::uint16_t sport, dport;
};

// Wire length for a frame of this kind, drawn from a mix that looks like a
// busy LAN: many bare ACKs, full-size data segments, DNS-sized datagrams.
std::uint32_t draw_length(tracegen *g, l4kind k)
{
    // One draw picks the size class and the limits are cumulative: 0.55 passes the first two TCP
    // tests and gives 201 to 1000 bytes. About a third of the TCP frames end up at 1514.
    const double u = uniform(g);
    switch (k) {
    case L4_TCP:
        if (u < 0.42)
            return 0; // shortest frame for the headers
        if (u < 0.52)
            return between(g, 61, 200);
        if (u < 0.62)
            return between(g, 201, 1000);
        if (u < 0.67)
            return between(g, 1001, 1513);
        return 1514;
    case L4_UDP:
        if (u < 0.50)
            return between(g, 70, 300);
        if (u < 0.70)
            return between(g, 301, 1300);
        return between(g, 1300, 1514);
    case L4_ICMP:
        return u < 0.8 ? 98 : between(g, 60, 1514);
    }
    return 60;
}

// Writes Ethernet + IP + transport headers for one frame into f->bytes and
// sets f->len; the caller trims to the snapshot length.
void build_ip(tracegen *g, tracegen_frame *f, const endpoints &e, l4kind k, std::uint32_t want, bool syn)
{
    // A want of 0 asks for headers without payload; another value is the wire length, raised if
    // the headers need more. An IPv6 TCP frame with time stamps has 14 + 40 + 32 = 86 header
    // bytes, so a want of 61 becomes 86.
    std::uint8_t *p = f->bytes;
    const std::uint32_t iphl = e.v6 ? 40 : 20;
    std::uint32_t l4hl = 8;
    bool tcp_ts = false;
    if (k == L4_TCP) {
        tcp_ts = !syn && (next32(g) & 1);
        // A SYN carries the 4-byte MSS option, other segments either 12 bytes of time stamps or no
        // options.
        l4hl = syn ? 24 : tcp_ts ? 32 : 20;
    }
    const std::uint32_t hdr = 14 + iphl + l4hl;
    std::uint32_t len = want == 0 ? hdr : want;
    len = std::clamp(len, std::max<std::uint32_t>(hdr, 60), 1514U);
    // Ethernet pads short frames; the IP lengths tell the real payload.
    const std::uint32_t ip_total = want == 0 ? hdr - 14 : len - 14;
    // Fields not written below therefore read as zero, and ipv4_checksum depends on that. Bytes
    // from an earlier, longer frame in the same buffer are wiped up to len. For bare IPv4 TCP
    // headers, 54 bytes are padded to 60 while the IP total length stays 40.
    std::memset(p, 0, len);
    f->len = len;

    // For IPv6 the low 16 bits of the address choose the MAC address. 977 exceeds the range of a
    // byte, so different pairs of bytes give different numbers.
    mac_of(p, e.v6 ? e.d6[15] * 977U + e.d6[14] : e.d4);
    mac_of(p + 6, e.v6 ? e.s6[15] * 977U + e.s6[14] : e.s4);
    put16(p + 12, e.v6 ? 0x86dd : 0x0800);
    std::uint8_t *ip = p + 14;
    const std::uint8_t proto = k == L4_TCP ? 6 : k == L4_UDP ? 17 : e.v6 ? 58 : 1;
    if (e.v6) {
        put32(ip, 0x60000000U | (next32(g) & 0xfffffU));
        // IPv6 counts the payload without its fixed 40-byte header, while the IPv4 field below
        // includes the header.
        put16(ip + 4, ip_total - 40);
        ip[6] = proto;
        ip[7] = 64;
        std::memcpy(ip + 8, e.s6, 16);
        std::memcpy(ip + 24, e.d6, 16);
    } else {
        ip[0] = 0x45;
        put16(ip + 2, ip_total);
        put16(ip + 4, next32(g) & 0xffff);
        if (k == L4_TCP)
            ip[6] = 0x40; // don't fragment
        ip[8] = (next32(g) & 1) ? 64 : 128;
        ip[9] = proto;
        put32(ip + 12, e.s4);
        put32(ip + 16, e.d4);
        ipv4_checksum(ip);
    }
    std::uint8_t *l4 = ip + iphl;
    // Taken from the IP length rather than the frame length, so Ethernet padding is not mistaken
    // for payload.
    const std::uint32_t l4len = ip_total - iphl;
    switch (k) {
    case L4_TCP:
        put16(l4, e.sport);
        put16(l4 + 2, e.dport);
        put32(l4 + 4, next32(g));
        // A SYN acknowledges nothing, so its field stays 0.
        if (!syn)
            put32(l4 + 8, next32(g));
        // The header length goes into the upper four bits in 32-bit words: 32 bytes give 8 and
        // thus 0x80.
        l4[12] = static_cast<std::uint8_t>((l4hl / 4) << 4);
        l4[13] = syn ? 0x02 : (l4len > l4hl ? 0x18 : 0x10); // SYN, PSH|ACK or ACK
        put16(l4 + 14, syn ? 64240 : between(g, 500, 65535));
        if (syn) {
            l4[20] = 2; // MSS option
            l4[21] = 4;
            // 1500 bytes less the IP and TCP headers: 1500 - 40 = 1460 for IPv4, 1500 - 60 = 1440
            // for IPv6.
            put16(l4 + 22, e.v6 ? 1440 : 1460);
        } else if (tcp_ts) {
            l4[20] = 1; // NOP, NOP, timestamps
            l4[21] = 1;
            l4[22] = 8;
            l4[23] = 10;
            put32(l4 + 24, next32(g));
            put32(l4 + 28, next32(g));
        }
        break;
    case L4_UDP:
        put16(l4, e.sport);
        put16(l4 + 2, e.dport);
        put16(l4 + 4, l4len);
        break;
    case L4_ICMP:
        // Echo request or reply; a sweep only asks.
        l4[0] = static_cast<std::uint8_t>((g->o.mode == TRACEGEN_SCAN || (next32(g) & 1)) ? (e.v6 ? 128 : 8)
                                                                                           : (e.v6 ? 129 : 0));
        put16(l4 + 4, next32(g) & 0xffff);
        put16(l4 + 6, static_cast<std::uint32_t>(g->n & 0xffff));
        break;
    }
}

void build_arp(tracegen *g, tracegen_frame *f, std::uint32_t spa, std::uint32_t tpa)
{
    std::uint8_t *p = f->bytes;
    // 60 bytes is the shortest Ethernet frame without its check sequence; the ARP data ends at
    // byte 42 and the rest is padding.
    std::memset(p, 0, 60);
    f->len = 60;
    // About three in four are requests, sent to the broadcast address.
    const bool request = next32(g) % 4 != 0;
    if (request)
        std::memset(p, 0xff, 6);
    else
        mac_of(p, tpa);
    mac_of(p + 6, spa);
    put16(p + 12, 0x0806);
    std::uint8_t *a = p + 14;
    put16(a, 1);          // Ethernet
    put16(a + 2, 0x0800); // IPv4
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, request ? 1 : 2);
    mac_of(a + 8, spa);
    put32(a + 14, spa);
    // A request is asking for this address, so the field stays zero there.
    if (!request)
        mac_of(a + 18, tpa);
    put32(a + 24, tpa);
}

void set_host6(std::uint8_t *out, std::uint64_t hi, std::uint64_t lo)
{
    for (int i = 0; i < 8; i++) {
        // The highest byte goes first: i = 0 shifts by 56, i = 7 by 0.
        out[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    }
}

void next_mix(tracegen *g, tracegen_frame *f)
{
    const tracegen_opts &o = g->o;
    if (uniform(g) < o.arp_share) {
        const std::size_t a = pick(g, g->cdf4);
        std::size_t b = pick(g, g->cdf4);
        // No host should talk to itself. The step to the next rank needs at least two hosts, which
        // tracegen_init checks for this mode.
        if (b == a)
            b = (a + 1) % g->host4.size();
        build_arp(g, f, g->host4[a], g->host4[b]);
        return;
    }
    endpoints e{};
    e.v6 = uniform(g) < o.ipv6_share;
    const std::vector<double> &cdf = e.v6 ? g->cdf6 : g->cdf4;
    const std::size_t nh = cdf.size();
    const std::size_t a = pick(g, cdf);
    std::size_t b = pick(g, cdf);
    // The offset from a lies between 1 and nh - 1, so the result differs from a for any nh of 2 or
    // more. With nh = 2 the remainder is 0 and the other host is taken.
    if (b == a)
        b = (a + 1 + next32(g) % (nh - 1)) % nh;
    if (e.v6) {
        // Points into the host table, which must not be resized while the frame is built.
        e.s6 = &g->host6[16 * a];
        e.d6 = &g->host6[16 * b];
    } else {
        e.s4 = g->host4[a];
        e.d4 = g->host4[b];
    }
    const double u = uniform(g);
    // The shares are stacked: with 0.05 for ICMP and 0.25 for UDP, a draw below 0.05 is ICMP, one
    // below 0.30 UDP and the rest TCP.
    const l4kind k = u < o.icmp_share ? L4_ICMP : u < o.icmp_share + o.udp_share ? L4_UDP : L4_TCP;
    if (k != L4_ICMP) {
        std::uint16_t svc;
        if (k == L4_TCP)
            svc = TCP_SERVICES[std::min(pick(g, g->cdfsvc), std::size(TCP_SERVICES) - 1)];
        else
            svc = UDP_SERVICES[std::min(pick(g, g->cdfsvc), std::size(UDP_SERVICES) - 1)];
        const std::uint16_t client = g->port[pick(g, g->cdfport)];
        // Requests and answers in about equal numbers.
        if (next32(g) & 1) {
            e.sport = client;
            e.dport = svc;
        } else {
            e.sport = svc;
            e.dport = client;
        }
    }
    // About one TCP frame in fifty opens a connection. It passes 0 as its length, because a SYN is
    // built here without payload.
    const bool syn = k == L4_TCP && uniform(g) < 0.02;
    build_ip(g, f, e, k, syn ? 0 : draw_length(g, k), syn);
}

void next_scan(tracegen *g, tracegen_frame *f)
{
    const tracegen_opts &o = g->o;
    // The targets follow from the frame number rather than from a draw, so the sweep visits a new
    // address per frame; the 28 bits used for IPv4 repeat after 268435456 frames.
    const std::uint64_t i = g->n;
    const std::uint32_t scanner = 0xc6336407U; // 198.51.100.7
    const std::uint32_t target = 0x10000000U + static_cast<std::uint32_t>(i & 0x0fffffffU);
    if (uniform(g) < o.arp_share) {
        build_arp(g, f, 0x0a000001U, 0x0a000000U + static_cast<std::uint32_t>(i & 0xffffffU));
        return;
    }
    endpoints e{};
    e.v6 = uniform(g) < o.ipv6_share;
    if (e.v6) {
        set_host6(e.s6buf, 0x20010db8ffff0000ULL, 7);
        set_host6(e.d6buf, 0x20010db85ca10000ULL, i);
        e.s6 = e.s6buf;
        e.d6 = e.d6buf;
    } else {
        e.s4 = scanner;
        e.d4 = target;
    }
    // The two port cycles differ in length, 64512 and 65535, so they drift apart: at i = 65535 the
    // destination is back at 1 while the source is 2047.
    e.sport = static_cast<std::uint16_t>(1024 + i % 64512);
    e.dport = static_cast<std::uint16_t>(1 + i % 65535);
    const double u = uniform(g);
    const l4kind k = u < o.icmp_share ? L4_ICMP : u < o.icmp_share + o.udp_share ? L4_UDP : L4_TCP;
    // TCP probes are bare SYNs and UDP probes bare headers, both through a length of 0; echo
    // requests have 98 bytes.
    build_ip(g, f, e, k, k == L4_ICMP ? 98 : 0, k == L4_TCP);
}

} // namespace

bool tracegen_init(tracegen *g, const tracegen_opts &o, const char **why)
{
    // The options are checked before g is touched, so a refused call leaves an earlier generator
    // as it was.
    const char *msg = nullptr;
    // Written as a negation so that NaN is refused too.
    if (!(o.fps > 0))
        msg = "frames per second must be above 0";
    else if (o.snaplen < 14)
        msg = "snapshot length must be at least 14";
    else if (o.mode == TRACEGEN_MIX && (o.hosts4 < 2 || o.hosts6 < 2))
        msg = "a mixed trace needs at least 2 hosts of each IP version";
    else if (o.mode == TRACEGEN_MIX && (o.ports < 1 || o.ports > 64512))
        msg = "client ports must be between 1 and 64512";
    else if (!(o.zipf >= 0))
        msg = "the Zipf exponent must not be negative";
    else if (o.ipv6_share < 0 || o.ipv6_share > 1 || o.arp_share < 0 || o.arp_share > 1 ||
             o.udp_share < 0 || o.icmp_share < 0 || o.udp_share + o.icmp_share > 1)
        msg = "shares must lie between 0 and 1 (UDP and ICMP together too)";
    if (msg) {
        if (why)
            *why = msg;
        return false;
    }
    g->o = o;
    g->n = 0;
    g->st = tracegen_stats{};
    // Starts at the maximum so that the first frame replaces it; a trace without frames keeps this
    // value.
    g->st.min_len = UINT32_MAX;
    // The seeding must come before the host and port draws below, which use the same stream as the
    // frames.
    std::uint64_t x = o.seed;
    for (std::uint64_t &w : g->rng)
        w = splitmix64(&x);
    // Emptied first so that a generator can be set up again, since the loops below fill up to a
    // size.
    g->host4.clear();
    g->host6.clear();
    g->port.clear();
    g->cdf4.clear();
    g->cdf6.clear();
    g->cdfport.clear();
    g->cdfsvc = zipf_cdf(std::max(std::size(TCP_SERVICES), std::size(UDP_SERVICES)), 1.2);
    if (o.mode == TRACEGEN_MIX) {
        std::unordered_set<std::uint32_t> seen4;
        // The set filters out repeats while the vector keeps the order of the draws. That order is
        // the rank, so the first host gets the most traffic when the exponent is above 0.
        while (g->host4.size() < o.hosts4) {
            const std::uint32_t a = random_host4(g);
            if (seen4.insert(a).second)
                g->host4.push_back(a);
        }
        g->host6.resize(16 * std::size_t{o.hosts6});
        for (std::size_t i = 0; i < o.hosts6; i++) {
            // A few dozen /64 networks; the interface identifier keeps hosts apart.
            const std::uint64_t net = 0x20010db800000000ULL | (next64(g) % 48) << 16;
            // The low 16 bits of the random part are cleared to make room for the index: host 5
            // ends in 0005. build_ip derives the MAC address from the same bits.
            set_host6(&g->host6[16 * i], net, (next64(g) & ~0xffffULL) | i);
        }
        std::unordered_set<std::uint16_t> seenp;
        // 32768 to 60999 is exactly 28232 ports. A larger request widens the range to 1024 to
        // 65535, whose 64512 ports are the limit checked above; beyond it the loop could not end.
        const std::uint32_t lo = o.ports <= 28232 ? 32768 : 1024;
        const std::uint32_t hi = o.ports <= 28232 ? 60999 : 65535;
        while (g->port.size() < o.ports) {
            const auto p = static_cast<std::uint16_t>(between(g, lo, hi));
            if (seenp.insert(p).second)
                g->port.push_back(p);
        }
        g->cdf4 = zipf_cdf(o.hosts4, o.zipf);
        g->cdf6 = zipf_cdf(o.hosts6, o.zipf);
        g->cdfport = zipf_cdf(o.ports, o.zipf);
    }
    return true;
}

bool tracegen_next(tracegen *g, tracegen_frame *f)
{
    // At the end of the trace f is left untouched.
    if (g->n >= g->o.frames)
        return false;
    if (g->o.mode == TRACEGEN_SCAN)
        next_scan(g, f);
    else
        next_mix(g, f);
    // Evenly spaced time stamps, computed from the frame number so they never drift.
    const auto us = static_cast<std::int64_t>(std::llround(static_cast<double>(g->n) * 1e6 / g->o.fps));
    // At 3 frames a second, frame 1 falls on 333333 microseconds, and frame 3 on 1000000, which
    // becomes one full second and 0.
    f->ts_sec = g->o.start_sec + us / 1000000;
    f->ts_usec = static_cast<std::int32_t>(us % 1000000);
    // The buffer still holds the whole frame; the snapshot length just limits how much of it
    // counts as captured.
    f->caplen = std::min(f->len, g->o.snaplen);
    // Advanced after the frame and its time stamp are made, as both use the number.
    g->n++;

    tracegen_stats &s = g->st;
    s.frames++;
    s.wire_bytes += f->len;
    s.captured_bytes += f->caplen;
    s.min_len = std::min(s.min_len, f->len);
    s.max_len = std::max(s.max_len, f->len);
    const std::uint32_t et = (std::uint32_t{f->bytes[12]} << 8) | f->bytes[13];
    // The statistics are read back from the finished frame: byte 23 is 14 + 9, the IPv4 protocol,
    // and byte 20 is 14 + 6, the IPv6 next header. ARP gets 0 and so falls into none of the three
    // protocol counts.
    const std::uint8_t proto = et == 0x0800 ? f->bytes[23] : et == 0x86dd ? f->bytes[20] : 0;
    if (et == 0x0800) {
        s.ipv4++;
        s.ipv4_bytes += f->len;
    } else if (et == 0x86dd) {
        s.ipv6++;
        s.ipv6_bytes += f->len;
    } else {
        s.arp++;
        s.arp_bytes += f->len;
    }
    if (proto == 6)
        s.tcp++;
    else if (proto == 17)
        s.udp++;
    else if (proto == 1 || proto == 58)
        s.icmp++;
    return true;
}

int tracegen_write(const char *path, const tracegen_opts &o, tracegen_stats *st, const char **why)
{
    // Static because *why still points here after the return. The next failing call overwrites it,
    // so the text must be used before then and not shared between threads.
    static char msg[PCAP_ERRBUF_SIZE + 64];
    tracegen *g = new tracegen;
    if (!tracegen_init(g, o, why)) {
        delete g;
        return -1;
    }
    // This handle captures nothing; it supplies the link type and snapshot length for the file
    // header.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(std::min<std::uint32_t>(o.snaplen, 262144)));
    pcap_dumper_t *d = dead ? pcap_dump_open(dead, path) : nullptr;
    if (!d) {
        // The text is copied before the handle is closed, since the libpcap message lives inside
        // the handle.
        std::snprintf(msg, sizeof msg, "%s", dead ? pcap_geterr(dead) : "cannot open a capture handle");
        if (why)
            *why = msg;
        if (dead)
            pcap_close(dead);
        delete g;
        return -1;
    }
    tracegen_frame f;
    int rc = 0;
    while (tracegen_next(g, &f)) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(f.ts_sec);
        h.ts.tv_usec = f.ts_usec;
        h.caplen = f.caplen;
        h.len = f.len;
        pcap_dump(reinterpret_cast<u_char *>(d), &h, f.bytes);
    }
    // pcap_dump and pcap_dump_close return no status, so a full disk shows up here and the flush
    // must come before the close.
    if (pcap_dump_flush(d) != 0) {
        std::snprintf(msg, sizeof msg, "%s: write failed", path);
        if (why)
            *why = msg;
        rc = -1;
    }
    pcap_dump_close(d);
    pcap_close(dead);
    // The counts are handed over even after a failed write, and must be copied before g is
    // deleted.
    if (st)
        *st = g->st;
    delete g;
    return rc;
}
