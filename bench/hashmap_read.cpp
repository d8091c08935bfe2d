// hashmap_read: the comparison loop of the replay benchmark, plain header parsing into hash maps.
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bytes.h"

namespace {

// Same type codes as the probe's report, so the two outputs can be compared by eye.
constexpr std::uint32_t K_ETH = 1, K_IP = 8, K_TCP = 16, K_UDP = 17, K_IPV6 = 32, K_UDPV6 = 40, K_TCPV6 = 41,
                        K_HOST = 129, K_HOSTV6 = 130;

// The type is part of the key, so TCP port 53 and UDP port 53 get separate entries. An IPv6
// address fills the four words; the other keys put their value in w[0] and must leave the rest
// zero, because equality compares the whole array.
struct key {
    std::uint32_t type;
    std::uint32_t w[4];
    bool operator==(const key &o) const
    {
        return type == o.type && w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
    }
};

struct key_hash {
    std::size_t operator()(const key &k) const
    {
        // The words are mixed one after another, so the same value in another position hashes
        // differently. The last shift folds upper bits down, since the low bits of a product
        // depend on nothing but the low bits of its factors.
        std::uint64_t h = k.type * 0x9e3779b97f4a7c15ULL;
        for (std::uint32_t x : k.w)
            h = (h ^ x) * 0xff51afd7ed558ccdULL;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

using table = std::unordered_map<key, std::uint64_t, key_hash>;

// One instance travels through pcap_loop as the user pointer. It must start zeroed, because frame
// takes next_us == 0 as the sign that no frame has been seen.
struct state {
    table proto;               // Ethernet types, IP protocols, ports
    table hosts;               // IPv4 and IPv6 addresses
    std::int64_t interval_us;  // report interval in capture time
    std::int64_t next_us;      // capture time at which the current interval ends; 0 before the first frame
    unsigned long long frames;
    unsigned long long intervals;
    std::uint32_t len;         // wire length of the frame being parsed
};

void add(table &t, std::uint32_t type, std::uint32_t w0, std::uint32_t len)
{
    // A key not seen before is created with a count of 0, so the first frame needs no separate
    // insert.
    t[key{type, {w0, 0, 0, 0}}] += len;
}

// Reads 16 bytes from the start of a, which the caller must have checked; ipv6 does so with its
// 40-byte test.
void add6(table &t, byte_view a, std::uint32_t len)
{
    t[key{K_HOSTV6, {a.be32(0), a.be32(4), a.be32(8), a.be32(12)}}] += len;
}

void print_top(const table &t, const char *what)
{
    // The pointers refer to keys inside the table, so t must not change before the lines are
    // printed.
    std::vector<std::pair<std::uint64_t, const key *>> v;
    v.reserve(t.size());
    for (const auto &e : t)
        v.emplace_back(e.second, &e.first);
    // Capping at the table size keeps the middle iterator of the sort in range; a table with 4
    // entries prints 4, an empty one just its label.
    const std::size_t n = std::min<std::size_t>(10, v.size());
    std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end(),
                      [](const auto &a, const auto &b) { return a.first > b.first; });
    std::printf(" %s", what);
    for (std::size_t i = 0; i < n; i++) {
        const key &k = *v[i].second;
        if (k.type == K_HOSTV6)
            std::printf(" %u:%08x%08x%08x%08x=%llu", k.type, k.w[0], k.w[1], k.w[2], k.w[3],
                        static_cast<unsigned long long>(v[i].first));
        else
            std::printf(" %u:%u=%llu", k.type, k.w[0], static_cast<unsigned long long>(v[i].first));
    }
}

void end_interval(state *s)
{
    s->intervals++;
    std::printf("interval %llu:", s->intervals);
    print_top(s->proto, "proto");
    print_top(s->hosts, "hosts");
    std::printf("\n");
    s->proto.clear();
    s->hosts.clear();
}

// pl is the transport length claimed by the IP header, while l4 holds the captured bytes. Just the
// four port bytes need to be captured, so a frame cut right after them still counts.
void ports(state *s, byte_view l4, std::int64_t pl, bool tcp, bool v6)
{
    if (pl < (tcp ? 20 : 8) || !l4.has(0, 4))
        return;
    const std::uint32_t type = tcp ? (v6 ? K_TCPV6 : K_TCP) : (v6 ? K_UDPV6 : K_UDP);
    const std::uint32_t sp = l4.be16(0), dp = l4.be16(2);
    add(s->proto, type, sp, s->len);
    // A frame between equal ports, such as 123 to 123, is counted once rather than twice.
    if (dp != sp)
        add(s->proto, type, dp, s->len);
}

void ipv4(state *s, byte_view ip)
{
    if (!ip.has(0, 20))
        return;
    // The low four bits give the header length in 32-bit words: a first byte of 0x45 means 5 * 4 =
    // 20 bytes.
    const std::uint32_t hl = (ip.u8(0) & 0xfU) * 4;
    // Signed arithmetic lets a total length below the header length show up as negative instead of
    // wrapping to a huge value.
    const std::int64_t pl = std::int64_t{ip.be16(2)} - hl;
    if (pl < 0)
        return;
    const std::uint32_t src = ip.be32(12), dst = ip.be32(16);
    add(s->hosts, K_HOST, src, s->len);
    if (dst != src)
        add(s->hosts, K_HOST, dst, s->len);
    const std::uint8_t p = ip.u8(9);
    if (p != 6 && p != 17) {
        add(s->proto, K_IP, p, s->len);
        return;
    }
    // The low 13 bits are the fragment offset. The hosts were added above, so a later fragment
    // still counts for its addresses.
    if ((ip.be16(6) & 0x1fff) != 0)
        return; // a later fragment carries no ports
    ports(s, ip.sub(hl), pl, p == 6, false);
}

void ipv6(state *s, byte_view ip)
{
    if (!ip.has(0, 40))
        return;
    std::uint32_t next = ip.u8(6);
    std::size_t off = 40;
    // Walk the extension headers that sit before the transport header.
    while (next == 0 || next == 43 || next == 60 || next == 51) {
        if (!ip.has(off, 2))
            break;
        // Type 51 gives its length in 4-byte units less two, the others in 8-byte units less one:
        // a length byte of 4 means 24 bytes for type 51 and 40 for the rest.
        const std::size_t n = next == 51 ? (ip.u8(off + 1) + 2U) * 4 : (ip.u8(off + 1) + 1U) * 8;
        if (!ip.has(off, n)) {
            // The header is cut off by the capture, so next keeps its number and the frame is
            // counted under that. Moving off past it still charges its size against the payload
            // length below.
            off += n;
            break;
        }
        next = ip.u8(off);
        off += n;
    }
    // The payload length field includes the extension headers: 100 with one 8-byte header leaves
    // 92 for the transport.
    const std::int64_t pl = std::int64_t{ip.be16(4)} - static_cast<std::int64_t>(off - 40);
    if (pl < 0)
        return;
    const byte_view a = ip.sub(8), b = ip.sub(24);
    add6(s->hosts, a, s->len);
    if (std::memcmp(a.b.data(), b.b.data(), 16) != 0)
        add6(s->hosts, b, s->len);
    if (next == 6 || next == 17)
        ports(s, ip.sub(off), pl, next == 6, true);
    else
        add(s->proto, K_IPV6, next, s->len);
}

void frame(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes)
{
    auto *s = reinterpret_cast<state *>(user);
    const std::int64_t t = std::int64_t{h->ts.tv_sec} * 1000000 + h->ts.tv_usec;
    // The first frame opens the first interval. Later ones open at the frame that closes the one
    // before, so a quiet stretch gives no empty intervals: with 1 s intervals and frames at 0.0,
    // 0.4 and 3.2 s, the second runs from 3.2 to 4.2 s.
    if (s->next_us == 0)
        s->next_us = t + s->interval_us;
    else if (t >= s->next_us) {
        // Must run before this frame is counted, since the frame belongs to the new interval.
        end_interval(s);
        s->next_us = t + s->interval_us;
    }
    s->frames++;
    s->len = h->len;
    // The view ends at the captured length, which bounds the parsing, while the byte counts use
    // the wire length.
    byte_view f(bytes, h->caplen);
    if (!f.has(0, 14))
        return;
    std::uint32_t type = f.be16(12);
    std::size_t off = 14;
    while ((type == 0x8100 || type == 0x88a8) && f.has(off, 4)) { // VLAN tags
        // A tag is two bytes of control data followed by the next type, so one tag moves the IP
        // header from offset 14 to 18.
        type = f.be16(off + 2);
        off += 4;
    }
    add(s->proto, K_ETH, type, s->len);
    if (type == 0x0800)
        ipv4(s, f.sub(off));
    else if (type == 0x86dd)
        ipv6(s, f.sub(off));
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = nullptr;
    long interval_ms = 1000;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-interval") == 0 && i + 1 < argc) {
            char *end = nullptr;
            interval_ms = std::strtol(argv[++i], &end, 10);
            // Trailing characters are refused, so "5s" fails; an empty value parses as 0 and fails
            // too.
            if (*end || interval_ms <= 0) {
                std::fprintf(stderr, "hashmap_read: bad interval %s\n", argv[i]);
                return 2;
            }
        } else if (argv[i][0] == '-' || path) {
            std::printf("usage: hashmap_read [-interval MS] FILE\n"
                        "Counts every frame under its Ethernet type, hosts and protocol or ports\n"
                        "and prints the ten biggest of each table per interval of capture time.\n");
            return std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        } else
            path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: hashmap_read [-interval MS] FILE\n");
        return 2;
    }
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(path, err);
    if (!p) {
        std::fprintf(stderr, "hashmap_read: %s\n", err);
        return 1;
    }
    // frame reads a 14-byte Ethernet header without looking at the link type, so other captures
    // are turned away here.
    if (pcap_datalink(p) != DLT_EN10MB) {
        std::fprintf(stderr, "hashmap_read: only Ethernet captures are read\n");
        pcap_close(p);
        return 1;
    }
    auto *s = new state{};
    s->interval_us = interval_ms * 1000;
    const int r = pcap_loop(p, -1, frame, reinterpret_cast<u_char *>(s));
    if (r < 0) {
        std::fprintf(stderr, "hashmap_read: %s\n", pcap_geterr(p));
        pcap_close(p);
        delete s;
        return 1;
    }
    // The last interval is still open when the file ends, as frame closes one just when a later
    // frame arrives.
    if (s->frames)
        end_interval(s);
    std::fprintf(stderr, "hashmap_read: %llu frames, %llu intervals\n", s->frames, s->intervals);
    pcap_close(p);
    delete s;
    return 0;
}
