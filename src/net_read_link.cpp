// Link-layer decoders: one handler per link type, plus LLC/SNAP, PPPoE and EtherType dispatch.
#include "net_read_link.h"

#include <cstdint>


#include "account.h"
#include "bytes.h"
#include "common.h"
#include "net_read_ip.h"

namespace {

constexpr std::uint16_t ETHERTYPE_IP = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86dd;
constexpr std::uint16_t ETHERTYPE_PPPOES = 0x8864;
// Tag protocol identifiers: IEEE 802.1Q, IEEE 802.1ad (provider bridging),
// and 0x9100, which older switches use for the outer tag of a stack.
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr std::uint16_t ETHERTYPE_QINQ = 0x88a8;
constexpr std::uint16_t ETHERTYPE_QINQ_OLD = 0x9100;
// Below this the field is an IEEE 802.3 length; 1500 itself is taken as a type.
constexpr std::uint16_t ETHERTYPE_MIN = 1500;

constexpr std::uint16_t PPP_IP = 0x0021;
constexpr std::uint16_t PPP_IPV6 = 0x0057;

constexpr std::size_t ETHER_HDR_LEN = 14;
constexpr std::size_t FDDI_HDR_LEN = 13;
constexpr std::size_t LLC_SNAP_LEN = 8;
constexpr std::size_t SLIP_HDR_LEN = 16;
constexpr std::size_t PPP_HDR_LEN = 4;
constexpr std::size_t PPP_BSDOS_MIN = 24;
constexpr std::size_t NULL_HDR_LEN = 4;
constexpr std::size_t PPPOE_HDR_LEN = 6;
constexpr std::size_t VLAN_TAG_LEN = 4; // tag control, then the next type/length
constexpr std::size_t SLL_HDR_LEN = 16;
constexpr std::size_t SLL_PROTO = 14;
constexpr std::size_t SLL2_HDR_LEN = 20;
constexpr std::size_t SLL2_PROTO = 0;
// A cooked header's protocol for frames that carry an 802.2 LLC header
// instead of an EtherType (the kernel's ETH_P_802_2).
constexpr std::uint16_t SLL_P_802_2 = 0x0004;

constexpr bool is_vlan_tag(std::uint16_t type)
{
    return type == ETHERTYPE_VLAN || type == ETHERTYPE_QINQ || type == ETHERTYPE_QINQ_OLD;
}

} // namespace

// The wire length left after n header bytes. A packet header's len may be
// any 32-bit value in a capture file, and an inner length may already be
// negative: the result is clamped to 32 bits rather than wrapped.
static std::int32_t wire_less(std::int64_t length, std::size_t n)
{
    const std::int64_t left = length - static_cast<std::int64_t>(n);
    if (left > INT32_MAX)
        return INT32_MAX;
    return left < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(left);
}

// The inner decoders: p holds the captured bytes from the current header
// on, length is the wire length from the same point (it may be smaller than
// the captured bytes in a hostile file, or negative after taking off headers).
static void ether_encap_read(std::uint16_t type, byte_view p, std::int32_t length);
static void llc_read(byte_view p, std::int32_t length);
static void pppoe_read(byte_view p, std::int32_t length);

// RFC 1042 SNAP: DSAP and SSAP 0xAA, control 0x03 (unnumbered information).
static bool is_snap(byte_view p)
{
    return p.u8(0) == 0xaa && p.u8(1) == 0xaa && p.u8(2) == 0x03;
}

// An LLC header with SNAP, wholly captured: the EtherType in its last two
// bytes. The organisation code (bytes 3-5) is not examined: bytes 6-7 are
// taken as an EtherType whoever assigned them.
static bool snap_type(byte_view p, std::uint16_t *type)
{
    if (!p.has(0, LLC_SNAP_LEN) || !is_snap(p))
        return false;
    *type = p.be16(6);
    return true;
}

static void ether_encap_read(std::uint16_t type, byte_view p, std::int32_t length)
{
    // With -vlan a tag is taken off and the type behind it read as if the
    // frame were untagged; stacked tags are walked as far as the captured
    // bytes reach, each taking 4 of them, so the walk always ends. A tag
    // cut short counts nothing: its type is not what the frame carries.
    while (kep_vlan && is_vlan_tag(type)) {
        if (!p.has(0, VLAN_TAG_LEN))
            return;
        type = p.be16(2);
        p = p.sub(VLAN_TAG_LEN);
        length = wire_less(length, VLAN_TAG_LEN);
        if (type < ETHERTYPE_MIN) {
            // An IEEE 802.3 length inside the tag: LLC, counted under its
            // SNAP type or not at all.
            if (!snap_type(p, &type))
                return;
            p = p.sub(LLC_SNAP_LEN);
            length = wire_less(length, LLC_SNAP_LEN);
        }
    }
    eth_addsize(type, packet_length);
    switch (type) {
    case ETHERTYPE_IP:
        ip_read(p, length);
        break;
    case ETHERTYPE_IPV6:
        ipv6_read(p, length);
        break;
    case ETHERTYPE_PPPOES:
        pppoe_read(p, length);
        break;
    default:
        break;
    }
}

static void llc_read(byte_view p, std::int32_t length)
{
    std::uint16_t type;
    if (!snap_type(p, &type))
        return;
    ether_encap_read(type, p.sub(LLC_SNAP_LEN), wire_less(length, LLC_SNAP_LEN));
}

// PPPoE session stage, RFC 2516.
static void pppoe_read(byte_view p, std::int32_t length)
{
    if (!p.has(0, PPPOE_HDR_LEN))
        return;
    if (p.u8(0) != 0x11 || p.u8(1) != 0x00) // version 1, type 1; code 0 is session data
        return;
    // The PPP protocol field may be compressed to one byte (RFC 1661): the
    // low bit of its last byte is set, of every byte before it clear.
    std::uint16_t proto;
    std::size_t h;
    if (!p.has(6, 1))
        return;
    if (p.u8(6) & 1) {
        proto = p.u8(6);
        h = 7;
    } else {
        if (!p.has(7, 1) || (p.u8(7) & 1) == 0)
            return;
        proto = p.be16(6);
        h = 8;
    }
    if (proto == PPP_IP)
        ip_read(p.sub(h), wire_less(length, h));
    else if (proto == PPP_IPV6)
        ipv6_read(p.sub(h), wire_less(length, h));
}

// ---- handlers, one per link type --------------------------------------------

void ether_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, ETHER_HDR_LEN))
        return;
    const std::uint16_t type = p.be16(12);
    if (type >= ETHERTYPE_MIN)
        ether_encap_read(type, p.sub(ETHER_HDR_LEN), wire_less(h->len, ETHER_HDR_LEN));
    else
        llc_read(p.sub(ETHER_HDR_LEN), wire_less(h->len, ETHER_HDR_LEN));
}

void fddi_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, FDDI_HDR_LEN))
        return;
    // Frame control 0x50-0x5F: asynchronous LLC frame, 48-bit addresses, any priority.
    if ((p.u8(0) & 0xf0) == 0x50)
        llc_read(p.sub(FDDI_HDR_LEN), wire_less(h->len, FDDI_HDR_LEN));
}

// ATM with LLC encapsulation, RFC 1483.
void atm_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, LLC_SNAP_LEN) || !is_snap(p))
        return;
    const std::uint16_t type = p.be16(6);
    eth_addsize(type, packet_length);
    // Unlike Ethernet, PPPoE is only counted here.
    if (type == ETHERTYPE_IP)
        ip_read(p.sub(LLC_SNAP_LEN), wire_less(h->len, LLC_SNAP_LEN));
    else if (type == ETHERTYPE_IPV6)
        ipv6_read(p.sub(LLC_SNAP_LEN), wire_less(h->len, LLC_SNAP_LEN));
}

void sl_if_print(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, SLIP_HDR_LEN))
        return;
    // The pseudo-header (direction and compression state) is not read:
    // every SLIP frame carries IPv4.
    ip_read(p.sub(SLIP_HDR_LEN), wire_less(h->len, SLIP_HDR_LEN));
}

void ppp_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, PPP_HDR_LEN))
        return;
    const std::uint16_t proto = p.be16(2);
    if (proto == PPP_IP || proto == ETHERTYPE_IP)
        ip_read(p.sub(PPP_HDR_LEN), wire_less(h->len, PPP_HDR_LEN));
    else if (proto == PPP_IPV6 || proto == ETHERTYPE_IPV6)
        ipv6_read(p.sub(PPP_HDR_LEN), wire_less(h->len, PPP_HDR_LEN));
}

void ppp_bsdos_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, PPP_BSDOS_MIN))
        return;
    std::size_t n = 0;
    if (p.u8(0) == 0xff && p.u8(1) == 0x03) // address and control, which may be left out
        n = 2;
    std::uint16_t proto;
    if (p.u8(n) & 1) { // compressed one-byte protocol field
        proto = p.u8(n);
        n += 1;
    } else {
        proto = p.be16(n);
        n += 2;
    }
    if (proto == PPP_IP)
        ip_read(p.sub(n), wire_less(h->len, n));
    else if (proto == PPP_IPV6)
        ipv6_read(p.sub(n), wire_less(h->len, n));
}

// A packet with no link header of its own: the IP version nibble of its
// first byte tells IPv4 from IPv6.
static void ip_version_read(byte_view p, std::int32_t length)
{
    if (!p.has(0, 1))
        return;
    switch (p.u8(0) >> 4) {
    case 4:
        ip_read(p, length);
        break;
    case 6:
        ipv6_read(p, length);
        break;
    default:
        break;
    }
}

void null_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, NULL_HDR_LEN + 1))
        return;
    // The address family is in the capturing host's byte order and its IPv6
    // value differs between systems; the IP version nibble says it all.
    ip_version_read(p.sub(NULL_HDR_LEN), wire_less(h->len, NULL_HDR_LEN));
}

// Raw IP (tun devices, WireGuard, many VPNs), and the IPv4-only and
// IPv6-only link types: no link header, no link-level count.
void raw_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    ip_version_read(byte_view(bytes, h->caplen), wire_less(h->len, 0));
}

// The protocol field of a Linux cooked header, as on Ethernet: an EtherType
// from 1500 up, or 802.2 LLC frames; anything else (the kernel's own
// pseudo-protocols for CAN, 802.2 without LLC, ...) counts nothing.
static void sll_proto_read(std::uint16_t proto, byte_view p, std::int32_t length)
{
    if (proto >= ETHERTYPE_MIN)
        ether_encap_read(proto, p, length);
    else if (proto == SLL_P_802_2)
        llc_read(p, length);
}

// Linux cooked capture, version 1: packet type, link-layer address type,
// address length, 8 bytes of address, then the protocol (what "any" gives).
void sll_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, SLL_HDR_LEN))
        return;
    sll_proto_read(p.be16(SLL_PROTO), p.sub(SLL_HDR_LEN), wire_less(h->len, SLL_HDR_LEN));
}

// Linux cooked capture, version 2: the protocol first, then a reserved
// field, the interface index, the address type, packet type, address length
// and 8 bytes of address.
void sll2_if_read(u_char *, const struct pcap_pkthdr *h, const u_char *bytes)
{
    packet_length = h->len;
    const byte_view p(bytes, h->caplen);
    if (!p.has(0, SLL2_HDR_LEN))
        return;
    sll_proto_read(p.be16(SLL2_PROTO), p.sub(SLL2_HDR_LEN), wire_less(h->len, SLL2_HDR_LEN));
}
