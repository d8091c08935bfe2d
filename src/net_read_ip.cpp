// IPv4 and IPv6 decoders: count hosts, then the protocol or the TCP/UDP ports.
#include "net_read_ip.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "account.h"
#include "bytes.h"
#include "common.h"
#include "net_read_ip_internal.h"

std::uint32_t packet_length;

namespace {

constexpr std::uint8_t PROTO_HOPOPTS = 0;
constexpr std::uint8_t PROTO_TCP = 6;
constexpr std::uint8_t PROTO_UDP = 17;
constexpr std::uint8_t PROTO_IPV6 = 41;
constexpr std::uint8_t PROTO_ROUTING = 43;
constexpr std::uint8_t PROTO_AH = 51;
constexpr std::uint8_t PROTO_DSTOPTS = 60;

constexpr std::size_t IP_HDR_MIN = 20;
constexpr std::size_t IP6_HDR_LEN = 40;
constexpr std::size_t PORTS_LEN = 4;     // source and destination port
constexpr std::int32_t TCP_HDR_MIN = 20; // a shorter payload is no TCP segment
constexpr std::int32_t UDP_HDR_LEN = 8;

constexpr std::uint16_t IP_MF = 0x2000;
constexpr std::uint16_t IP_OFFMASK = 0x1fff;
constexpr std::uint16_t IP_FRAGMASK = 0x3fff; // more-fragments plus offset; DF plays no part

constexpr std::uint32_t FILTER_SRC_HOST = 1;
constexpr std::uint32_t FILTER_DST_HOST = 2;
constexpr std::uint32_t FILTER_SRC_PORT = 4;
constexpr std::uint32_t FILTER_DST_PORT = 8;

} // namespace

// ---- fragment port cache ----------------------------------------------------

ip4f_list_head ip4f_list;

static void ip4f_unlink(ip4f_entry *e)
{
    if (e->ip4f_link.prev != nullptr)
        e->ip4f_link.prev->ip4f_link.next = e->ip4f_link.next;
    else
        ip4f_list.head = e->ip4f_link.next;
    if (e->ip4f_link.next != nullptr)
        e->ip4f_link.next->ip4f_link.prev = e->ip4f_link.prev;
    else
        ip4f_list.tail = e->ip4f_link.prev;
    poison_link(e->ip4f_link.next);
    poison_link(e->ip4f_link.prev);
}

static void ip4f_insert_head(ip4f_entry *e)
{
    e->ip4f_link.prev = nullptr;
    e->ip4f_link.next = ip4f_list.head;
    if (ip4f_list.head != nullptr)
        ip4f_list.head->ip4f_link.prev = e;
    else
        ip4f_list.tail = e;
    ip4f_list.head = e;
}

static void ip4f_insert_tail(ip4f_entry *e)
{
    e->ip4f_link.next = nullptr;
    e->ip4f_link.prev = ip4f_list.tail;
    if (ip4f_list.tail != nullptr)
        ip4f_list.tail->ip4f_link.next = e;
    else
        ip4f_list.head = e;
    ip4f_list.tail = e;
}

int ip4f_init()
{
    ip4f_list.head = nullptr;
    ip4f_list.tail = nullptr;
    for (int i = 0; i < IP4F_ENTRIES; i++) {
        // The entries live for the whole process; a partial set still works
        // as a smaller cache.
        ip4f_entry *e = new (std::nothrow) ip4f_entry{};
        if (e == nullptr) {
            std::printf("ip4f_initcache: can't alloc cache entry!\n");
            return -1;
        }
        e->ip4f_busy = 0;
        ip4f_insert_tail(e);
    }
    return 0;
}

ip4f_entry *ip4f_alloc()
{
    // The tail is free if anything is; otherwise it is the busy entry taken
    // longest ago, whose datagram is forgotten.
    ip4f_entry *e = ip4f_list.tail;
    if (e == nullptr)
        return nullptr;
    ip4f_unlink(e);
    e->ip4f_busy = 1;
    ip4f_insert_head(e);
    return e;
}

void ip4f_free(ip4f_entry *e)
{
    ip4f_unlink(e);
    e->ip4f_busy = 0;
    ip4f_insert_tail(e);
}

void ip4f_cache(byte_view ip, byte_view ports)
{
    // Built on first use. A failed build still leaves the entries it got for
    // later stores; this one is given up.
    if (ip4f_list.head == nullptr && ip4f_init() == -1)
        return;
    ip4f_entry *e = ip4f_alloc();
    e->ip4f_proto = ip.u8(9);
    e->ip4f_ipid = ip.be16(4);
    e->ip4f_saddr = ip.be32(12);
    e->ip4f_daddr = ip.be32(16);
    e->ip4f_sport = ports.be16(0);
    e->ip4f_dport = ports.be16(2);
}

const ip4f_entry *ip4f_lookup(byte_view ip)
{
    const std::uint16_t ipid = ip.be16(4);
    const std::uint8_t proto = ip.u8(9);
    const std::uint32_t saddr = ip.be32(12);
    const std::uint32_t daddr = ip.be32(16);
    for (ip4f_entry *e = ip4f_list.head; e != nullptr && e->ip4f_busy; e = e->ip4f_link.next) {
        if (e->ip4f_ipid != ipid || e->ip4f_saddr != saddr || e->ip4f_daddr != daddr ||
            e->ip4f_proto != proto)
            continue;
        if ((ip.be16(6) & IP_MF) == 0)
            ip4f_free(e); // the last fragment: the datagram is complete
        return e;
    }
    return nullptr;
}

// ---- IPv4 -------------------------------------------------------------------

// Which of a source and a destination to count: each unless kep_filter
// leaves it out, and the destination not again when it is the source just
// counted.
struct count_pick {
    bool src;
    bool dst;
};
static count_pick pick_pair(bool same, std::uint32_t src_bit, std::uint32_t dst_bit)
{
    const bool src = (kep_filter & src_bit) == 0;
    return {src, (kep_filter & dst_bit) == 0 && !(src && same)};
}

static void count_ports(std::uint8_t proto, std::uint16_t sport, std::uint16_t dport, bool v6)
{
    void (*add)(std::uint32_t, std::uint32_t);
    if (proto == PROTO_TCP)
        add = v6 ? tcpv6_addsize : tcp_addsize;
    else
        add = v6 ? udpv6_addsize : udp_addsize;
    const count_pick pick = pick_pair(dport == sport, FILTER_SRC_PORT, FILTER_DST_PORT);
    if (pick.src)
        add(sport, packet_length);
    if (pick.dst)
        add(dport, packet_length);
}

void ip_read(byte_view ip, std::int32_t length)
{
    if (length < static_cast<std::int32_t>(IP_HDR_MIN) || !ip.has(0, IP_HDR_MIN))
        return;
    // RFC 791: the header is at least five words. A smaller header length
    // would have the ports read from the addresses, so such a packet is
    // dropped like one whose total length is below its header.
    const std::size_t hl = std::size_t{ip.u8(0) & 0x0fu} * 4;
    if (hl < IP_HDR_MIN)
        return;
    const std::int32_t pl = std::int32_t{ip.be16(2)} - static_cast<std::int32_t>(hl);
    if (pl < 0)
        return;

    const std::uint32_t saddr = ip.be32(12);
    const std::uint32_t daddr = ip.be32(16);
    const count_pick hosts = pick_pair(daddr == saddr, FILTER_SRC_HOST, FILTER_DST_HOST);
    if (hosts.src)
        host_addsize(saddr, packet_length);
    if (hosts.dst)
        host_addsize(daddr, packet_length);

    const std::uint8_t proto = ip.u8(9);
    if (proto != PROTO_TCP && proto != PROTO_UDP) {
        ip_addsize(proto, packet_length);
        // IPv6 in IPv4 (RFC 4213): the inner packet is counted too, whatever
        // the fragment fields say.
        if (proto == PROTO_IPV6)
            ipv6_read(ip.sub(hl), pl);
        return;
    }

    const std::uint16_t frag = ip.be16(6);
    std::uint16_t sport;
    std::uint16_t dport;
    bool from_cache = false;
    if ((frag & IP_OFFMASK) != 0) {
        // A later fragment has no transport header; its first fragment left
        // the ports in the cache.
        const ip4f_entry *e = ip4f_lookup(ip);
        if (e == nullptr)
            return;
        sport = e->ip4f_sport;
        dport = e->ip4f_dport;
        from_cache = true;
    } else {
        sport = ip.be16(hl);
        dport = ip.be16(hl + 2);
    }
    if (pl < (proto == PROTO_TCP ? TCP_HDR_MIN : UDP_HDR_LEN))
        return;
    if (!from_cache && !ip.has(hl, PORTS_LEN))
        return;

    count_ports(proto, sport, dport, false);

    if ((frag & IP_FRAGMASK) == IP_MF)
        ip4f_cache(ip, ip.sub(hl));
}

// ---- IPv6 -------------------------------------------------------------------

std::int32_t read_ipv6hdr(byte_view ip6, std::int32_t *proto)
{
    std::size_t hl = IP6_HDR_LEN;
    std::uint8_t t = ip6.u8(6);
    while (t == PROTO_HOPOPTS || t == PROTO_ROUTING || t == PROTO_DSTOPTS || t == PROTO_AH) {
        // Without its length byte the header cannot be stepped over; the
        // packet then counts under this header's type.
        if (!ip6.has(hl, 2))
            break;
        const std::uint8_t next = ip6.u8(hl);
        const std::size_t len = std::size_t{ip6.u8(hl + 1)};
        // RFC 8200 counts option and routing headers in 8-byte units less
        // the first; RFC 4302 counts AH in 4-byte units less two.
        hl += t == PROTO_AH ? (len + 2) * 4 : (len + 1) * 8;
        if (hl > ip6.size())
            break; // not wholly captured: counted under this header's type
        t = next;
    }
    *proto = t;
    // Each step adds at most 2048 bytes past the captured length, which the
    // capture library bounds far below this.
    return hl > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(hl);
}

static void hostv6_key(byte_view ip6, std::size_t off, std::uint32_t key[4])
{
    for (std::size_t i = 0; i < 4; i++)
        key[i] = ip6.be32(off + 4 * i);
}

void ipv6_read(byte_view ip6, std::int32_t length)
{
    if (length < static_cast<std::int32_t>(IP6_HDR_LEN) || !ip6.has(0, IP6_HDR_LEN))
        return;
    std::int32_t p;
    const std::int32_t hl = read_ipv6hdr(ip6, &p);
    const std::int32_t pl = std::int32_t{ip6.be16(4)} - (hl - static_cast<std::int32_t>(IP6_HDR_LEN));
    if (pl < 0)
        return;

    std::uint32_t src[4];
    std::uint32_t dst[4];
    hostv6_key(ip6, 8, src);
    hostv6_key(ip6, 24, dst);
    const bool same = src[0] == dst[0] && src[1] == dst[1] && src[2] == dst[2] && src[3] == dst[3];
    const count_pick hosts = pick_pair(same, FILTER_SRC_HOST, FILTER_DST_HOST);
    if (hosts.src)
        hostv6_addsize(src, packet_length);
    if (hosts.dst)
        hostv6_addsize(dst, packet_length);

    if (p == PROTO_TCP || p == PROTO_UDP) {
        const auto off = static_cast<std::size_t>(hl);
        if (pl < (p == PROTO_TCP ? TCP_HDR_MIN : UDP_HDR_LEN) || !ip6.has(off, PORTS_LEN))
            return;
        count_ports(static_cast<std::uint8_t>(p), ip6.be16(off), ip6.be16(off + 2), true);
        return;
    }
    ipv6_addsize(static_cast<std::uint32_t>(p), packet_length);
}
