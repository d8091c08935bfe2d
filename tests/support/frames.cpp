// Frame builders, a feeding helper and a read-back of the accounting tables.
#include "frames.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "account.h"
#include "common.h"
#include "net_read_ip_internal.h"
#include "node.h"

// Builds packets byte by byte, hands them to the decoders and reads the accounting tables back as
// sorted text lines. Builders nest from the inside out: a transport segment is the payload of ipv4
// or ipv6, whose result is the payload of ether. Checksums stay zero. Decoders and tables are
// shared by the whole process, so state carries over between tests unless reset_decoders is
// called.
frame cat(std::initializer_list<frame> parts)
{
    frame out;
    for (const frame &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

frame zeros(std::size_t n) { return frame(n, 0); }

// Cuts a frame short to imitate truncation; an n beyond the end gives the whole frame.
frame head(const frame &f, std::size_t n) { return frame(f.begin(), f.begin() + static_cast<long>(std::min(n, f.size()))); }

// Stores the low 16 bits in network byte order: 0x0800 becomes 08 00.
static void put16(frame &f, std::size_t off, std::uint32_t v)
{
    f[off] = static_cast<std::uint8_t>(v >> 8);
    f[off + 1] = static_cast<std::uint8_t>(v);
}

// Aborts on a malformed address, so a typing error in a test cannot quietly become a packet from
// 0.0.0.0.
static void put_addr4(frame &f, std::size_t off, const char *a)
{
    in_addr in{};
    if (inet_pton(AF_INET, a, &in) != 1)
        std::abort();
    std::memcpy(&f[off], &in, 4);
}

static void put_addr6(frame &f, std::size_t off, const char *a)
{
    in6_addr in{};
    if (inet_pton(AF_INET6, a, &in) != 1)
        std::abort();
    std::memcpy(&f[off], &in, 16);
}

frame ipv4(std::uint8_t proto, const char *src, const char *dst, const frame &payload, ipv4_opts o)
{
    // ihl counts 32-bit words: 5 gives 20 bytes, and 6 gives 24 with four zero option bytes. The
    // buffer never goes below 20, so an ihl of 2 can claim an 8-byte header while the fixed fields
    // still have room.
    const std::size_t hl = std::size_t{o.ihl} * 4;
    frame f(std::max<std::size_t>(hl, 20), 0);
    f[0] = static_cast<std::uint8_t>(0x40 | (o.ihl & 0x0f));
    // A total_len of 0 or more is written as given, even when it contradicts the real size; a
    // negative one is replaced by header plus payload.
    const std::size_t total = o.total_len >= 0 ? static_cast<std::size_t>(o.total_len) : f.size() + payload.size();
    put16(f, 2, static_cast<std::uint32_t>(total));
    put16(f, 4, o.id);
    put16(f, 6, o.frag);
    f[8] = 64;
    f[9] = proto;
    put_addr4(f, 12, src);
    put_addr4(f, 16, dst);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

static frame transport(std::size_t hdr, std::uint16_t sport, std::uint16_t dport, std::size_t payload)
{
    frame f(hdr + payload, 0);
    put16(f, 0, sport);
    put16(f, 2, dport);
    return f;
}

frame tcp(std::uint16_t sport, std::uint16_t dport, std::size_t payload)
{
    frame f = transport(20, sport, dport, payload);
    f[12] = 0x50; // data offset 5
    return f;
}

frame udp(std::uint16_t sport, std::uint16_t dport, std::size_t payload)
{
    frame f = transport(8, sport, dport, payload);
    // The UDP length includes its own 8-byte header, so 10 bytes of payload give 18.
    put16(f, 4, static_cast<std::uint32_t>(8 + payload));
    return f;
}

frame ipv6(std::uint8_t next, const char *src, const char *dst, const frame &payload, int plen)
{
    frame f(40, 0);
    f[0] = 0x60;
    // The IPv6 payload length leaves out the 40-byte header but counts any extension headers in
    // the payload. As in ipv4, a value that is not negative overrides the real one.
    put16(f, 4, static_cast<std::uint32_t>(plen >= 0 ? static_cast<std::size_t>(plen) : payload.size()));
    f[6] = next;
    f[7] = 64;
    put_addr6(f, 8, src);
    put_addr6(f, 24, dst);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// len_byte and size are independent, so a header can claim more than it holds, and a size of 0 or
// 1 gives one cut off before its length byte.
frame ext6(std::uint8_t next, std::uint8_t len_byte, std::size_t size)
{
    frame f(size, 0);
    if (size > 0)
        f[0] = next;
    if (size > 1)
        f[1] = len_byte;
    return f;
}

frame ether(std::uint16_t type, const frame &payload)
{
    frame f = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0};
    put16(f, 12, type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

void reset_decoders()
{
    static bool ready = false;
    // The first call has nothing to clean up; later ones must release the old state before
    // netacc_init runs again.
    if (ready)
        netacc_cleanup();
    netacc_init();
    ready = true;
    // The cache keeps its entries for the process; give back the busy ones.
    while (ip4f_list.head != nullptr && ip4f_list.head->ip4f_busy)
        ip4f_free(ip4f_list.head);
    kep_filter = 0;
    kep_vlan = false;
}

// An exact-size heap copy, so that a read past caplen is a heap overflow
// that AddressSanitizer reports.
static std::unique_ptr<std::uint8_t[]> exact_copy(const frame &f, std::size_t n)
{
    // Allocates at least one byte, so the pointer is valid for n = 0. When n exceeds the frame,
    // the rest stays zero.
    auto buf = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(n, 1));
    if (!f.empty())
        std::memcpy(buf.get(), f.data(), std::min(n, f.size()));
    return buf;
}

void feed(pcap_handler handler, const frame &f, long len, long caplen)
{
    // Negative len and caplen stand for the frame's own size. A 60-byte frame with caplen 10
    // reaches the handler as 10 captured bytes with a wire length of 60.
    const std::size_t cap = caplen >= 0 ? static_cast<std::size_t>(caplen) : f.size();
    auto buf = exact_copy(f, cap);
    pcap_pkthdr h{};
    h.caplen = static_cast<bpf_u_int32>(cap);
    h.len = static_cast<bpf_u_int32>(len >= 0 ? static_cast<unsigned long>(len) : f.size());
    handler(nullptr, &h, cap == 0 ? nullptr : buf.get());
}

void feed_ip4(const frame &pkt, std::uint32_t count_len, long wire, long caplen)
{
    const std::size_t cap = caplen >= 0 ? static_cast<std::size_t>(caplen) : pkt.size();
    auto buf = exact_copy(pkt, cap);
    // ip_read is called directly here, with no link-layer handler before it, so the global
    // packet_length has to be set by hand first.
    packet_length = count_len;
    ip_read(byte_view(buf.get(), cap), static_cast<std::int32_t>(wire >= 0 ? wire : static_cast<long>(pkt.size())));
}

void feed_ip6(const frame &pkt, std::uint32_t count_len, long wire, long caplen)
{
    const std::size_t cap = caplen >= 0 ? static_cast<std::size_t>(caplen) : pkt.size();
    auto buf = exact_copy(pkt, cap);
    packet_length = count_len;
    ipv6_read(byte_view(buf.get(), cap), static_cast<std::int32_t>(wire >= 0 ? wire : static_cast<long>(pkt.size())));
}

std::string key_name(std::int32_t type, const std::uint32_t id[4])
{
    char buf[96];
    switch (type) {
    case TYPE_ETH:
        std::snprintf(buf, sizeof buf, "eth 0x%04x", id[0]);
        break;
    case TYPE_IP:
        std::snprintf(buf, sizeof buf, "ip %u", id[0]);
        break;
    case TYPE_TCP:
        std::snprintf(buf, sizeof buf, "tcp %u", id[0]);
        break;
    case TYPE_UDP:
        std::snprintf(buf, sizeof buf, "udp %u", id[0]);
        break;
    case TYPE_IPV6:
        std::snprintf(buf, sizeof buf, "ip6 %u", id[0]);
        break;
    case TYPE_TCPV6:
        std::snprintf(buf, sizeof buf, "tcp6 %u", id[0]);
        break;
    case TYPE_UDPV6:
        std::snprintf(buf, sizeof buf, "udp6 %u", id[0]);
        break;
    case TYPE_HOST: {
        std::uint8_t a[4];
        // The address is held as a number with its first byte on top: 0x0a000001 becomes 10, 0, 0,
        // 1.
        for (int i = 0; i < 4; i++)
            a[i] = static_cast<std::uint8_t>(id[0] >> (24 - 8 * i));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, a, text, sizeof text);
        std::snprintf(buf, sizeof buf, "host %s", text);
        break;
    }
    case TYPE_HOSTV6: {
        std::uint8_t a[16];
        // Four words of four bytes each: byte 5 is id[1] shifted right by 16.
        for (int i = 0; i < 16; i++)
            a[i] = static_cast<std::uint8_t>(id[i / 4] >> (24 - 8 * (i % 4)));
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, a, text, sizeof text);
        std::snprintf(buf, sizeof buf, "host6 %s", text);
        break;
    }
    default:
        // An unknown type still gets a name, so an unexpected entry shows up in a comparison
        // instead of vanishing.
        std::snprintf(buf, sizeof buf, "type%d %08x%08x%08x%08x", type, id[0], id[1], id[2], id[3]);
        break;
    }
    return buf;
}

template <typename F> static void walk_tables(F each)
{
    // Host flag entries are walked as a list of their own, after the one for type 0.
    for (std::int32_t table_type : {0, TYPE_HOSTFLAG})
        for (t_node *np = node_getbiggest(table_type); np != nullptr; np = node_getnext(np))
            each(np);
}

std::vector<std::string> counts()
{
    std::vector<std::string> out;
    walk_tables([&out](const t_node *np) { out.push_back(key_name(np->t_type, np->t_id) + " " + std::to_string(np->t_size)); });
    std::sort(out.begin(), out.end());
    return out;
}

void add_counts(std::map<std::string, long long> &totals)
{
    // Adds to what totals already holds, so repeated calls sum the same key over several
    // intervals.
    walk_tables([&totals](const t_node *np) { totals[key_name(np->t_type, np->t_id)] += np->t_size; });
    node_bumptime();
}

std::vector<std::string> take_counts()
{
    // The lines are copied before node_bumptime moves the tables on.
    std::vector<std::string> c = counts();
    node_bumptime();
    return c;
}

// Gives every key the same size, in the format and order of counts: size 60 with "tcp 80" and "ip
// 6" gives "ip 6 60", "tcp 80 60".
std::vector<std::string> expect(long size, std::initializer_list<const char *> keys)
{
    std::vector<std::string> out;
    for (const char *k : keys)
        out.push_back(std::string(k) + " " + std::to_string(size));
    return sorted(out);
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::string shared_pcap(const char *name) { return std::string(SHARED_PCAPS_DIR) + "/" + name; }

bool shared_pcaps_present()
{
    struct stat st{};
    return stat(SHARED_PCAPS_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_capture(const std::string &path, std::vector<captured_frame> *frames, int *dlt, std::string *why)
{
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr) {
        *why = err;
        return false;
    }
    *dlt = pcap_datalink(p);
    pcap_pkthdr *h;
    // libpcap owns the memory behind h and data and may reuse it on the next call, so the loop
    // copies each frame's bytes. New frames are appended to what the caller's vector already
    // holds.
    const u_char *data;
    // A read error after some frames (a file that is cut short, or one that
    // switches link types) ends the list like the end of the file does.
    while (pcap_next_ex(p, &h, &data) == 1)
        frames->push_back({frame(data, data + h->caplen), h->len});
    pcap_close(p);
    return true;
}
