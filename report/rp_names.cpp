// Readable names for report entries: type codes, EtherTypes, IP protocols, ports, addresses.
#include "rp_names.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Turns the numeric codes of report records into short text: rp_render_type gives the kind of an
// entry, rp_render_key its number or address, and rp_render_name the name that goes with it. Entry
// types, EtherTypes and common IP protocols are found in constant tables of these pairs. Other IP
// protocols are asked of the system's protocol database, and ports are searched in a sorted table
// that is loaded from the services database on first use. A code without a name gives null from
// the lookups and an empty string from rp_render_name.
struct code_name {
    std::uint32_t code;
    const char *name;
};

constexpr code_name TYPE_NAMES[] = {
    {TYPE_ETH, "eth"},     {TYPE_IP, "ip"},       {TYPE_TCP, "tcp"},   {TYPE_UDP, "udp"},     {TYPE_IPV6, "ip6"},
    {TYPE_UDPV6, "udp6"}, {TYPE_TCPV6, "tcp6"}, {TYPE_HOST, "host"}, {TYPE_HOSTV6, "host6"},
};

// IEEE registered EtherTypes seen on ordinary LANs, plus the SNAP protocol
// ids that reach the table through LLC/SNAP (CDP, DTP, VTP).
constexpr code_name ETHER_NAMES[] = {
    {0x0800, "ip"},      {0x0806, "arp"},       {0x0842, "wol"},      {0x2000, "cdp"},     {0x2003, "vtp"},
    {0x2004, "dtp"},     {0x6558, "teb"},       {0x8035, "rarp"},     {0x809b, "atalk"},   {0x80f3, "aarp"},
    {0x8100, "vlan"},    {0x8137, "ipx"},       {0x86dd, "ipv6"},     {0x8808, "pause"},   {0x8809, "slow"},
    {0x8847, "mpls"},    {0x8848, "mpls-mc"},   {0x8863, "pppoe-disc"}, {0x8864, "pppoe-sess"}, {0x888e, "eapol"},
    {0x88a8, "qinq"},    {0x88cc, "lldp"},      {0x88e5, "macsec"},   {0x88f7, "ptp"},     {0x8906, "fcoe"},
    {0x8914, "fip"},     {0x9000, "loopback"},
};

// IANA protocol numbers; the IPv6 ones carry the short names people use.
constexpr code_name IPPROTO_NAMES[] = {
    {0, "hopopt"},  {1, "icmp"},      {2, "igmp"},      {4, "ipip"},     {6, "tcp"},     {8, "egp"},
    {17, "udp"},    {41, "ipv6"},     {43, "ipv6-route"}, {44, "ipv6-frag"}, {46, "rsvp"}, {47, "gre"},
    {50, "esp"},    {51, "ah"},       {58, "icmp6"},    {59, "ipv6-nonxt"}, {60, "ipv6-opts"}, {88, "eigrp"},
    {89, "ospf"},   {103, "pim"},     {112, "vrrp"},    {115, "l2tp"},   {132, "sctp"},  {136, "udplite"},
    {137, "mpls-in-ip"},
};

// Scans from the front, so the first row with the code would win. Null marks a miss, since 0 is
// itself a valid code.
template <std::size_t N> const char *lookup(const code_name (&table)[N], std::uint32_t code)
{
    for (const code_name &c : table)
        if (c.code == code)
            return c.name;
    return nullptr;
}

// The services database read once into a sorted table: a report shows up to
// twenty ports and a burst brings thousands of reports, too many to scan the
// database for each.
constexpr std::size_t SERV_MAX = 8192;
constexpr std::size_t SERV_NAME = 32;

// Port 443 has key 886 for tcp and 887 for udp, so one integer orders and finds both.
struct serv_entry {
    std::uint32_t key; // port << 1 | udp
    char name[SERV_NAME];
};

// Filled by serv_load under serv_once and only read after that, so lookups take no lock and may
// hand out pointers into it.
serv_entry serv_table[SERV_MAX];
std::size_t serv_count;
std::once_flag serv_once;

void serv_load()
{
    setservent(0);
    servent se{};
    servent *res = nullptr;
    char buf[4096];
    // Ends at a full table, the end of the database or an error, keeping the entries read so far.
    while (serv_count < SERV_MAX && getservent_r(&se, buf, sizeof buf, &res) == 0 && res != nullptr) {
        bool udp = std::strcmp(se.s_proto, "udp") == 0;
        if (!udp && std::strcmp(se.s_proto, "tcp") != 0)
            continue;
        serv_entry &e = serv_table[serv_count];
        // s_port holds the port in network byte order, hence ntohs before the shift.
        e.key = static_cast<std::uint32_t>(ntohs(static_cast<std::uint16_t>(se.s_port))) << 1 | (udp ? 1u : 0u);
        std::snprintf(e.name, sizeof e.name, "%s", se.s_name);
        serv_count++;
    }
    endservent();
    // Stable, so the first line for a port in the database wins, as with getservbyport.
    std::stable_sort(serv_table, serv_table + serv_count,
                     [](const serv_entry &a, const serv_entry &b) { return a.key < b.key; });
}

} // namespace

const char *rp_type_name(std::uint32_t type)
{
    return lookup(TYPE_NAMES, type);
}

void rp_render_type(std::uint32_t type, char *buf, std::size_t bufsize)
{
    const char *n = rp_type_name(type);
    if (n != nullptr)
        std::snprintf(buf, bufsize, "%s", n);
    else
        std::snprintf(buf, bufsize, "type %u", type);
}

// Goes by range, not by a list, so an unknown type at or above the flag counts as a host, as in
// rp_check_datagram.
bool rp_is_host(std::uint32_t type)
{
    return type >= static_cast<std::uint32_t>(TYPE_HOSTFLAG);
}

const char *rp_ether_name(std::uint32_t ethertype)
{
    return lookup(ETHER_NAMES, ethertype);
}

const char *rp_ipproto_name(std::uint32_t proto, char *buf, std::size_t bufsize)
{
    const char *n = lookup(IPPROTO_NAMES, proto);
    // The protocol field of IP has eight bits, so a larger number is not looked up in the system
    // database.
    if (n != nullptr || proto > 255)
        return n;
    protoent pe{};
    protoent *res = nullptr;
    char tmp[1024];
    if (getprotobynumber_r(static_cast<int>(proto), &pe, tmp, sizeof tmp, &res) != 0 || res == nullptr)
        return nullptr;
    // p_name may point into tmp, which ends with this call, so the name is copied to the caller's
    // buffer.
    std::snprintf(buf, bufsize, "%s", pe.p_name);
    return buf;
}

const char *rp_service_name(std::uint32_t port, bool udp)
{
    // Without this test the shift could drop a high bit: 2147483728 << 1 is 160 in 32 bits, the
    // key of tcp port 80.
    if (port > 65535)
        return nullptr;
    std::call_once(serv_once, serv_load);
    const std::uint32_t key = port << 1 | (udp ? 1u : 0u);
    const serv_entry *begin = serv_table;
    const serv_entry *end = serv_table + serv_count;
    // lower_bound stops at the first key not below the wanted one, which may belong to another
    // port, so equality is tested too. Among equal keys it gives the first.
    const serv_entry *e =
        std::lower_bound(begin, end, key, [](const serv_entry &a, std::uint32_t k) { return a.key < k; });
    return e != end && e->key == key ? e->name : nullptr;
}

namespace {

// Decimal digits of v at p; returns the end. The collector renders every key
// of every report it stores, so this stays clear of printf's machinery.
char *put_dec(char *p, std::uint32_t v)
{
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

// At least `digits` lower-case hex digits of v at p; returns the end.
char *put_hex(char *p, std::uint32_t v, int digits)
{
    int n = 8;
    while (n > digits && ((v >> (4 * (n - 1))) & 0xf) == 0)
        n--;
    for (int i = n - 1; i >= 0; i--)
        *p++ = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
    return p;
}

// The text of an IPv6 address at p as the C library's inet_ntop writes it
// (RFC 5952: lower-case hex, the first longest run of two or more zero
// groups as "::", and the last 32 bits dotted after ::ffff: or after six
// zero groups); returns the end. A quarter of the hosts a collector stores
// are IPv6, and the library's version goes through printf for each group.
char *put_ip6(char *p, const std::uint16_t w[8])
{
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0)
            j++;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2)
        best = -1;
    for (int i = 0; i < 8; i++) {
        if (best >= 0 && i >= best && i < best + best_len) {
            if (i == best)
                *p++ = ':';
            continue;
        }
        if (i != 0)
            *p++ = ':';
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && w[5] == 0xffff))) {
            // The last two groups as four dotted octets.
            return rp_put_dotted(p, std::uint32_t{w[6]} << 16 | w[7]);
        }
        p = put_hex(p, w[i], 1);
    }
    if (best >= 0 && best + best_len == 8)
        *p++ = ':';
    return p;
}

} // namespace

char *rp_put_dotted(char *p, std::uint32_t a)
{
    for (int i = 3; i >= 0; i--) {
        p = put_dec(p, (a >> (8 * i)) & 0xff);
        if (i > 0)
            *p++ = '.';
    }
    return p;
}

void rp_render_key(const rp_record &rec, char *buf, std::size_t bufsize)
{
    if (bufsize == 0)
        return;
    char t[INET6_ADDRSTRLEN + 16];
    char *e = t;
    switch (rec.type) {
    case TYPE_ETH:
        *e++ = '0';
        *e++ = 'x';
        e = put_hex(e, rec.id[0], 4);
        break;
    case TYPE_HOST:
        e = rp_put_dotted(e, rec.id[0]);
        break;
    case TYPE_HOSTV6: {
        std::uint16_t g[8];
        for (int w = 0; w < 4; w++) {
            g[2 * w] = static_cast<std::uint16_t>(rec.id[w] >> 16);
            g[2 * w + 1] = static_cast<std::uint16_t>(rec.id[w]);
        }
        e = put_ip6(t, g);
        break;
    }
    case TYPE_IP:
    case TYPE_IPV6:
    case TYPE_TCP:
    case TYPE_UDP:
    case TYPE_TCPV6:
    case TYPE_UDPV6:
        e = put_dec(e, rec.id[0]);
        break;
    default:
        *e++ = '0';
        *e++ = 'x';
        e = put_hex(e, rec.id[0], 8);
        break;
    }
    // Cut to the buffer as snprintf would.
    std::size_t n = static_cast<std::size_t>(e - t);
    if (n > bufsize - 1)
        n = bufsize - 1;
    std::memcpy(buf, t, n);
    buf[n] = '\0';
}

void rp_render_name(const rp_record &rec, char *buf, std::size_t bufsize)
{
    const char *n = nullptr;
    switch (rec.type) {
    case TYPE_ETH:
        n = rp_ether_name(rec.id[0]);
        break;
    case TYPE_IP:
    case TYPE_IPV6:
        n = rp_ipproto_name(rec.id[0], buf, bufsize);
        break;
    case TYPE_TCP:
    case TYPE_TCPV6:
        n = rp_service_name(rec.id[0], false);
        break;
    case TYPE_UDP:
    case TYPE_UDPV6:
        n = rp_service_name(rec.id[0], true);
        break;
    default:
        break;
    }
    // rp_ipproto_name may have written the name into buf already; printing buf into itself would
    // be undefined behaviour.
    if (n == buf)
        return;
    std::snprintf(buf, bufsize, "%s", n != nullptr ? n : "");
}
