// Link-layer handlers: crafted frames of every link type in, exact table entries out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "frames.h"
#include "net_read_ip.h"
#include "net_read_link.h"

namespace {

// The expected key lists V4 and V6, and the rows that write keys out in full, repeat these four
// addresses as text. Changing an address here means changing those strings too.
const char *const A = "10.0.0.1";
const char *const B = "10.0.0.2";
const char *const X = "2001:db8::1";
const char *const Y = "2001:db8::2";

// One table row: a frame, the handler it is fed to, and the keys that must come out. Rows are
// filled by position, so the order of the fields is part of every table below. An empty want_keys
// is a real expectation: the frame must leave no count behind.
struct link_case {
    const char *name;
    pcap_handler handler;
    frame bytes;
    long len;    // header len; -1: the frame's size
    long caplen; // -1: the frame's size
    std::vector<std::string> want_keys; // each counted with the header's len
};

// Resolves the -1 default to the size every key of the row must show. Zero is a real length, not a
// default, so the test is >= 0: the SLIP row with len 0 must stay 0 and not turn into the frame's
// size.
long wire_len(const link_case &c) { return c.len >= 0 ? c.len : static_cast<long>(c.bytes.size()); }

// Turns bare keys into the "key size" form in which counts() reports entries, so "eth 0x0806" with
// 60 becomes "eth 0x0806 60". One size serves all keys, which fits a single frame: link type,
// hosts and ports are each counted with the same wire length.
std::vector<std::string> with_size(const std::vector<std::string> &keys, long size)
{
    // An empty key list gives an empty result, which is how a row says that nothing was counted.
    std::vector<std::string> out;
    for (const std::string &k : keys)
        out.push_back(k + " " + std::to_string(size));
    // Sorting here lets the tables name their keys in any order.
    return sorted(out);
}

// vlan: decode as with -vlan.
void run_cases(const std::vector<link_case> &cases, bool vlan = false)
{
    // Each row starts from a reset, because counts add up across frames and a leftover entry would
    // show in the next row's comparison.
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_decoders();
        // Assigned for every row, false included, and after the reset, so the option in force is
        // the one this call asked for.
        kep_vlan = vlan;
        feed(c.handler, c.bytes, c.len, c.caplen);
        // The whole list is compared, so an extra key fails a row just as a missing one does. The
        // size comes from the wire length even where caplen cuts the frame short.
        EXPECT_EQ(counts(), with_size(c.want_keys, wire_len(c)));
    }
}

// The header is taken as given and its length is not checked: three bytes make a plain LLC header,
// while one ATM row passes eight to imitate SNAP with wrong leading bytes.
frame llc(std::initializer_list<std::uint8_t> hdr, const frame &payload) { return cat({frame(hdr), payload}); }

// Builds the 8-byte LLC/SNAP header: AA AA 03, a three-byte organisation code, then the type with
// its high byte first. The oui argument sets just the last byte of the code, so 0x0c gives 00 00
// 0c. The rows with that value show that the decoders do not look at the code.
frame snap(std::uint16_t type, const frame &payload, std::uint8_t oui = 0)
{
    // The casts are needed because a braced list of bytes does not accept a narrowing conversion;
    // the second one also drops the high byte, so 0x86dd is written as 86 dd.
    return llc({0xaa, 0xaa, 0x03, 0x00, 0x00, oui, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)}, payload);
}

// IEEE 802.3: the type/length field holds the length of what follows.
frame ieee8023(const frame &payload) { return ether(static_cast<std::uint16_t>(payload.size()), payload); }

// The caller supplies the header bytes, including the length field; nothing is computed from the
// payload.
frame pppoe(std::initializer_list<std::uint8_t> hdr_and_proto, const frame &payload) { return cat({frame(hdr_and_proto), payload}); }

// Shared payloads for most rows. Objects at this level are initialised from top to bottom, so
// anything built from them, such as PPPOE_IP4, has to stay below.
const frame IP4_UDP = ipv4(17, A, B, udp(5000, 53));
const frame IP6_UDP = ipv6(17, X, Y, udp(5000, 53));
// What one decoded packet adds: both addresses and both ports. There is no "eth" key here, because
// whether a link type is counted depends on the handler; rows that expect one add it with plus().
const std::vector<std::string> V4 = {"host 10.0.0.1", "host 10.0.0.2", "udp 5000", "udp 53"};
const std::vector<std::string> V6 = {"host6 2001:db8::1", "host6 2001:db8::2", "udp6 5000", "udp6 53"};

// Joins link-level keys with the keys of the payload. The order of the result does not matter,
// since with_size() sorts it afterwards.
std::vector<std::string> plus(std::initializer_list<const char *> first, const std::vector<std::string> &rest)
{
    std::vector<std::string> out(first.begin(), first.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Covers the choice between EtherType and 802.3 length, and what follows from it. The border is
// 1500: 1500 itself is counted as type 0x05dc, while 1499 and even 0 lead to LLC, whatever the
// payload's real size. LLC then needs 8 captured bytes, so 14 + 7 counts nothing and 14 + 8 counts
// the SNAP type although no IP byte was captured.
TEST(DecodeLink, Ethernet)
{
    // ARP serves as a type that is counted but has no decoder behind it, so its row must show the
    // "eth" key alone.
    const frame arp = ether(0x0806, zeros(28));
    run_cases({
        {"13 captured bytes count nothing", ether_if_read, arp, -1, 13, {}},
        {"14 captured bytes count the EtherType", ether_if_read, arp, -1, 14, {"eth 0x0806"}},
        {"ARP: only its EtherType", ether_if_read, arp, -1, -1, {"eth 0x0806"}},
        {"IPv4", ether_if_read, ether(0x0800, IP4_UDP), -1, -1, plus({"eth 0x0800"}, V4)},
        {"IPv6", ether_if_read, ether(0x86dd, IP6_UDP), -1, -1, plus({"eth 0x86dd"}, V6)},
        {"type 1500 is an EtherType", ether_if_read, ether(1500, snap(0x0800, IP4_UDP)), -1, -1, {"eth 0x05dc"}},
        {"length 1499 goes to LLC", ether_if_read, ether(1499, snap(0x0800, IP4_UDP)), -1, -1, plus({"eth 0x0800"}, V4)},
        {"length 0 goes to LLC", ether_if_read, ether(0, snap(0x0800, IP4_UDP)), -1, -1, plus({"eth 0x0800"}, V4)},
        {"802.3 SNAP with IPv4 is decoded 8 bytes after the Ethernet header", ether_if_read, ieee8023(snap(0x0800, IP4_UDP)), -1, -1,
         plus({"eth 0x0800"}, V4)},
        {"802.3 SNAP with a non-zero organisation code", ether_if_read, ieee8023(snap(0x0800, IP4_UDP, 0x0c)), -1, -1,
         plus({"eth 0x0800"}, V4)},
        {"802.3 SNAP with IPv6", ether_if_read, ieee8023(snap(0x86dd, IP6_UDP)), -1, -1, plus({"eth 0x86dd"}, V6)},
        {"802.3 SNAP with another type: only that type", ether_if_read, ieee8023(snap(0x2000, zeros(20), 0x0c)), -1, -1, {"eth 0x2000"}},
        {"802.3 spanning tree LLC is not counted", ether_if_read, ieee8023(llc({0x42, 0x42, 0x03}, zeros(35))), -1, -1, {}},
        {"802.3 LLC with SNAP SAPs but another control", ether_if_read, ieee8023(llc({0xaa, 0xaa, 0xf3}, zeros(35))), -1, -1, {}},
        {"802.3 with 7 LLC bytes captured is not counted", ether_if_read, ieee8023(snap(0x0800, IP4_UDP)), -1, 14 + 7, {}},
        {"802.3 with 8 LLC bytes captured counts the SNAP type", ether_if_read, ieee8023(snap(0x0800, IP4_UDP)), -1, 14 + 8,
         {"eth 0x0800"}},
        {"VLAN tag: only 0x8100", ether_if_read, ether(0x8100, cat({frame{0x00, 0x0b, 0x08, 0x00}, IP4_UDP})), -1, -1, {"eth 0x8100"}},
        {"PPPoE discovery: only 0x8863", ether_if_read, ether(0x8863, pppoe({0x11, 0x09, 0x00, 0x00, 0x00, 0x00}, {})), -1, -1,
         {"eth 0x8863"}},
        {"EtherType 0xffff", ether_if_read, ether(0xffff, zeros(46)), -1, -1, {"eth 0xffff"}},
    });
}

// The Ethernet type is counted before the session header is looked at, so every row expects "eth
// 0x8864", including those whose PPPoE part is rejected or cut off.
TEST(DecodeLink, Pppoe)
{
    // Version and type 1, code 0, session 0x0017 and a length field of zero. The rows that expect
    // IPv4 or IPv6 show that this length is not used to limit the payload.
    const frame hdr = {0x11, 0x00, 0x00, 0x17, 0x00, 0x00};
    // Takes the protocol field as one or two bytes, so that the same header can be tried with the
    // compressed and the full form.
    auto session = [&hdr](std::initializer_list<std::uint8_t> proto, const frame &payload) {
        return ether(0x8864, cat({hdr, frame(proto), payload}));
    };
    // An odd byte ends the PPP protocol field. With 0x21 first the field is one byte and IP starts
    // at byte 7; with 0x00 first a second byte follows and IP starts at byte 8. In 0x00 0x20 the
    // second byte is even, so the field is invalid. Cut at 14 + 7, the two-byte form is
    // incomplete, while the one-byte form is complete but has no IP byte after it.
    run_cases({
        {"protocol 0x00 0x21: 8-byte header, IPv4", ether_if_read, session({0x00, 0x21}, IP4_UDP), -1, -1, plus({"eth 0x8864"}, V4)},
        {"protocol 0x21 alone: 7-byte header, IPv4", ether_if_read, session({0x21}, IP4_UDP), -1, -1, plus({"eth 0x8864"}, V4)},
        {"protocol 0x00 0x57: IPv6", ether_if_read, session({0x00, 0x57}, IP6_UDP), -1, -1, plus({"eth 0x8864"}, V6)},
        {"protocol 0x57 alone: IPv6", ether_if_read, session({0x57}, IP6_UDP), -1, -1, plus({"eth 0x8864"}, V6)},
        {"protocol 0x00 0x20: no valid protocol field", ether_if_read, session({0x00, 0x20}, IP4_UDP), -1, -1, {"eth 0x8864"}},
        {"LCP 0xc0 0x21: another protocol", ether_if_read, session({0xc0, 0x21}, zeros(12)), -1, -1, {"eth 0x8864"}},
        {"PPP 0x08 0x00 is not IPv4 here", ether_if_read, session({0x08, 0x00}, IP4_UDP), -1, -1, {"eth 0x8864"}},
        {"first byte 0x12", ether_if_read, ether(0x8864, cat({frame{0x12, 0x00, 0, 0x17, 0, 0, 0x00, 0x21}, IP4_UDP})), -1, -1,
         {"eth 0x8864"}},
        {"first byte 0x21", ether_if_read, ether(0x8864, cat({frame{0x21, 0x00, 0, 0x17, 0, 0, 0x00, 0x21}, IP4_UDP})), -1, -1,
         {"eth 0x8864"}},
        {"code 0x09", ether_if_read, ether(0x8864, cat({frame{0x11, 0x09, 0, 0x17, 0, 0, 0x00, 0x21}, IP4_UDP})), -1, -1,
         {"eth 0x8864"}},
        {"5 session bytes captured", ether_if_read, session({0x00, 0x21}, IP4_UDP), -1, 14 + 5, {"eth 0x8864"}},
        {"captured bytes end before the protocol field", ether_if_read, session({0x00, 0x21}, IP4_UDP), -1, 14 + 6, {"eth 0x8864"}},
        {"captured bytes end inside the protocol field", ether_if_read, session({0x00, 0x21}, IP4_UDP), -1, 14 + 7, {"eth 0x8864"}},
        {"one-byte protocol field wholly captured, IPv4 cut", ether_if_read, session({0x21}, IP4_UDP), -1, 14 + 7, {"eth 0x8864"}},
        {"PPPoE inside 802.3 SNAP", ether_if_read, ieee8023(snap(0x8864, cat({hdr, frame{0x00, 0x21}, IP4_UDP}))), -1, -1,
         plus({"eth 0x8864"}, V4)},
    });
}

// Here the header has a fixed 4 bytes with the protocol in the last two, and both PPP numbers and
// EtherTypes select a decoder. This handler counts no link type, so a decoded row expects V4 or V6
// alone and an unknown protocol leaves nothing.
TEST(DecodeLink, Ppp)
{
    run_cases({
        {"3 captured bytes count nothing", ppp_if_read, cat({frame{0xff, 0x03, 0x00, 0x21}, IP4_UDP}), -1, 3, {}},
        {"0x0021 IPv4", ppp_if_read, cat({frame{0xff, 0x03, 0x00, 0x21}, IP4_UDP}), -1, -1, V4},
        {"0x0800 IPv4", ppp_if_read, cat({frame{0xff, 0x03, 0x08, 0x00}, IP4_UDP}), -1, -1, V4},
        {"0x0057 IPv6", ppp_if_read, cat({frame{0xff, 0x03, 0x00, 0x57}, IP6_UDP}), -1, -1, V6},
        {"0x86dd IPv6", ppp_if_read, cat({frame{0xff, 0x03, 0x86, 0xdd}, IP6_UDP}), -1, -1, V6},
        {"address and control are not examined", ppp_if_read, cat({frame{0x00, 0x00, 0x00, 0x21}, IP4_UDP}), -1, -1, V4},
        {"LCP is not counted", ppp_if_read, cat({frame{0xff, 0x03, 0xc0, 0x21}, zeros(20)}), -1, -1, {}},
        {"MPLS is not counted", ppp_if_read, cat({frame{0xff, 0x03, 0x02, 0x81}, zeros(24)}), -1, -1, {}},
    });
}

// Address and control are optional here, and so is the leading zero of the protocol, which gives
// four possible starts for the IP header: 4, 3, 2 or 1. The pair 0xff 0x03 is skipped only when
// both bytes are present; 0xff followed by 0x00 is read as a protocol, and since 0xff is odd it is
// one byte long. Unlike the plain PPP handler, this one does not accept EtherTypes.
TEST(DecodeLink, PppBsdos)
{
    // The 24-byte minimum applies to the whole frame. In the row that just meets it, 1 protocol
    // byte and 20 bytes of IPv4 header leave 3 bytes of ICMP, enough for the hosts and the
    // protocol.
    run_cases({
        {"0xff 0x03 0x00 0x21: IPv4 from byte 4", ppp_bsdos_if_read, cat({frame{0xff, 0x03, 0x00, 0x21}, IP4_UDP}), -1, -1, V4},
        {"0x21 first: IPv4 from byte 1", ppp_bsdos_if_read, cat({frame{0x21}, IP4_UDP}), -1, -1, V4},
        {"0xff 0x03 0x21: IPv4 from byte 3", ppp_bsdos_if_read, cat({frame{0xff, 0x03, 0x21}, IP4_UDP}), -1, -1, V4},
        {"0x00 0x21 without address and control: IPv4 from byte 2", ppp_bsdos_if_read, cat({frame{0x00, 0x21}, IP4_UDP}), -1, -1, V4},
        {"0x57 first: IPv6 from byte 1", ppp_bsdos_if_read, cat({frame{0x57}, IP6_UDP}), -1, -1, V6},
        {"0xff 0x03 0x00 0x57: IPv6 from byte 4", ppp_bsdos_if_read, cat({frame{0xff, 0x03, 0x00, 0x57}, IP6_UDP}), -1, -1, V6},
        {"23 captured bytes count nothing", ppp_bsdos_if_read, cat({frame{0x21}, IP4_UDP}), -1, 23, {}},
        {"24 captured bytes are decoded", ppp_bsdos_if_read, cat({frame{0x21}, ipv4(1, A, B, zeros(8))}), -1, 24,
         {"host 10.0.0.1", "host 10.0.0.2", "ip 1"}},
        {"0x0800 is not accepted", ppp_bsdos_if_read, cat({frame{0xff, 0x03, 0x08, 0x00}, IP4_UDP}), -1, -1, {}},
        {"0x86dd is not accepted", ppp_bsdos_if_read, cat({frame{0xff, 0x03, 0x86, 0xdd}, IP6_UDP}), -1, -1, {}},
        {"LCP is not counted", ppp_bsdos_if_read, cat({frame{0xff, 0x03, 0xc0, 0x21}, zeros(24)}), -1, -1, {}},
        {"0xff without 0x03 is a one-byte protocol 0xff", ppp_bsdos_if_read, cat({frame{0xff, 0x00, 0x21}, IP4_UDP}), -1, -1, {}},
    });
}

// Handlers with fixed offsets. Loopback and SLIP skip 4 and 16 bytes and count no link type. FDDI
// skips 13 and ATM none before the LLC/SNAP header, and both count the SNAP type.
TEST(DecodeLink, LoopbackSlipFddiAtm)
{
    // Two different family values, 2 and 0x1e, in little-endian order. The row with family 0x18 in
    // front of IPv4 shows that the version in byte 4 picks the decoder, not the family.
    const frame null_v4 = cat({frame{0x02, 0x00, 0x00, 0x00}, IP4_UDP});
    const frame null_v6 = cat({frame{0x1e, 0x00, 0x00, 0x00}, IP6_UDP});
    const frame slip = cat({zeros(16), IP4_UDP});
    // FDDI frame controls 0x50, 0x57 and 0x5f are accepted, while 0x41 and 0x60 are not. The ATM
    // handler stops after counting a PPPoE type, where Ethernet goes on into the session.
    run_cases({
        {"loopback: 4 captured bytes count nothing", null_if_read, null_v4, -1, 4, {}},
        {"loopback: version 4", null_if_read, null_v4, -1, -1, V4},
        {"loopback: version 6, whatever the family says", null_if_read, null_v6, -1, -1, V6},
        {"loopback: family is not read", null_if_read, cat({frame{0x18, 0x00, 0x00, 0x00}, IP4_UDP}), -1, -1, V4},
        {"loopback: version 5 is not counted", null_if_read, cat({frame{0x02, 0, 0, 0}, frame{0x55}, zeros(27)}), -1, -1, {}},
        {"loopback: 5 captured bytes reach the IPv4 decoder, which needs 20", null_if_read, null_v4, -1, 5, {}},
        {"SLIP: 15 captured bytes count nothing", sl_if_print, slip, -1, 15, {}},
        {"SLIP: IPv4 after 16 bytes", sl_if_print, slip, -1, -1, V4},
        {"SLIP: the 16-byte header is not read", sl_if_print, cat({frame(16, 0xe7), IP4_UDP}), -1, -1, V4},
        {"FDDI: 12 captured bytes count nothing", fddi_if_read, cat({frame{0x57}, zeros(12), snap(0x0800, IP4_UDP)}), -1, 12, {}},
        {"FDDI: frame control 0x57 goes through LLC", fddi_if_read, cat({frame{0x57}, zeros(12), snap(0x0800, IP4_UDP)}), -1, -1,
         plus({"eth 0x0800"}, V4)},
        {"FDDI: frame control 0x50", fddi_if_read, cat({frame{0x50}, zeros(12), snap(0x86dd, IP6_UDP)}), -1, -1, plus({"eth 0x86dd"}, V6)},
        {"FDDI: frame control 0x5f", fddi_if_read, cat({frame{0x5f}, zeros(12), snap(0x0806, zeros(28))}), -1, -1, {"eth 0x0806"}},
        {"FDDI: frame control 0x41 is not counted", fddi_if_read, cat({frame{0x41}, zeros(12), snap(0x0800, IP4_UDP)}), -1, -1, {}},
        {"FDDI: frame control 0x60 is not counted", fddi_if_read, cat({frame{0x60}, zeros(12), snap(0x0800, IP4_UDP)}), -1, -1, {}},
        {"FDDI: LLC without SNAP is not counted", fddi_if_read, cat({frame{0x57}, zeros(12), llc({0x42, 0x42, 0x03}, zeros(30))}), -1, -1, {}},
        {"ATM: 7 captured bytes count nothing", atm_if_read, snap(0x0800, IP4_UDP), -1, 7, {}},
        {"ATM: 8 captured bytes count the type", atm_if_read, snap(0x0800, IP4_UDP), -1, 8, {"eth 0x0800"}},
        {"ATM: IPv4", atm_if_read, snap(0x0800, IP4_UDP), -1, -1, plus({"eth 0x0800"}, V4)},
        {"ATM: IPv6", atm_if_read, snap(0x86dd, IP6_UDP), -1, -1, plus({"eth 0x86dd"}, V6)},
        {"ATM: organisation code not examined", atm_if_read, snap(0x0800, IP4_UDP, 0x0c), -1, -1, plus({"eth 0x0800"}, V4)},
        {"ATM: PPPoE is only counted", atm_if_read, snap(0x8864, cat({frame{0x11, 0, 0, 1, 0, 0, 0x00, 0x21}, IP4_UDP})), -1, -1,
         {"eth 0x8864"}},
        {"ATM: without AA AA 03 nothing", atm_if_read, llc({0xfe, 0xfe, 0x03, 0, 0, 0, 0x08, 0x00}, IP4_UDP), -1, -1, {}},
    });
}

// Linux cooked headers. Version 1: packet type, address type (1,
// Ethernet), address length, 8 address bytes, protocol. Version 2: protocol,
// reserved, interface index, address type, packet type, address length, 8
// address bytes.
frame sll(std::uint16_t proto, const frame &payload)
{
    // The 6-byte address is padded to 8 bytes, which puts the protocol at bytes 14 and 15 and the
    // payload at 16.
    return cat({frame{0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                      static_cast<std::uint8_t>(proto >> 8), static_cast<std::uint8_t>(proto)},
                payload});
}
frame sll2(std::uint16_t proto, const frame &payload)
{
    // The protocol comes first here, and the longer header puts the payload at byte 20. The
    // interface index is 3 and takes four bytes.
    return cat({frame{static_cast<std::uint8_t>(proto >> 8), static_cast<std::uint8_t>(proto), 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x03, 0x00, 0x01, 0x04, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
                payload});
}

// An 802.1Q-style tag: priority and VLAN 11, then the next type/length.
frame tagged(std::uint16_t next, const frame &payload)
{
    // These are the 4 bytes that follow a tag's type. The type itself, such as 0x8100, goes to the
    // enclosing helper, so tags are stacked by nesting: ether(0x88a8, tagged(0x8100,
    // tagged(0x0800, ...))).
    return cat({frame{0x00, 0x0b, static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next)}, payload});
}

// Unlike the frames made by session(), this starts at the PPPoE header, so it can be put behind a
// cooked header or a tag.
const frame PPPOE_IP4 = cat({frame{0x11, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x21}, IP4_UDP});

// Both header versions must give the same results, so one table runs for each, with offsets
// written relative to the header size.
TEST(DecodeLink, LinuxCooked)
{
    struct version {
        const char *name;
        pcap_handler handler;
        // The frame builder, sll or sll2; its signature matches both so that the rows need not
        // know the version.
        frame (*make)(std::uint16_t, const frame &);
        long hdr;
    };
    for (const version &v : {version{"SLL", sll_if_read, sll, 16}, version{"SLL2", sll2_if_read, sll2, 20}}) {
        SCOPED_TRACE(v.name);
        // Small protocol values differ from Ethernet: 1499 is not taken as an 802.3 length and
        // counts nothing. LLC is reached by the value 0x0004 instead, and then the SNAP type is
        // counted, not 0x0004. The last row leaves 19 bytes for IPv4, one less than its header, so
        // the count stops at the EtherType.
        run_cases({
            {"one byte short of the header counts nothing", v.handler, v.make(0x0806, zeros(28)), -1, v.hdr - 1, {}},
            {"the header alone counts the EtherType", v.handler, v.make(0x0806, zeros(28)), -1, v.hdr, {"eth 0x0806"}},
            {"no captured byte", v.handler, v.make(0x0800, IP4_UDP), -1, 0, {}},
            {"0x0800 IPv4", v.handler, v.make(0x0800, IP4_UDP), -1, -1, plus({"eth 0x0800"}, V4)},
            {"0x86dd IPv6", v.handler, v.make(0x86dd, IP6_UDP), -1, -1, plus({"eth 0x86dd"}, V6)},
            {"0x8864 PPPoE with IPv4", v.handler, v.make(0x8864, PPPOE_IP4), -1, -1, plus({"eth 0x8864"}, V4)},
            {"0x0806 ARP: only its EtherType", v.handler, v.make(0x0806, zeros(28)), -1, -1, {"eth 0x0806"}},
            {"1500 is an EtherType", v.handler, v.make(1500, IP4_UDP), -1, -1, {"eth 0x05dc"}},
            {"1499 counts nothing", v.handler, v.make(1499, snap(0x0800, IP4_UDP)), -1, -1, {}},
            {"0x0004 LLC with SNAP and IPv4", v.handler, v.make(0x0004, snap(0x0800, IP4_UDP)), -1, -1,
             plus({"eth 0x0800"}, V4)},
            {"0x0004 LLC without SNAP counts nothing", v.handler, v.make(0x0004, llc({0x42, 0x42, 0x03}, zeros(35))), -1,
             -1, {}},
            {"0x0004 with 7 LLC bytes captured", v.handler, v.make(0x0004, snap(0x0800, IP4_UDP)), -1, v.hdr + 7, {}},
            {"0x0001, 802.3 without LLC, counts nothing", v.handler, v.make(0x0001, zeros(40)), -1, -1, {}},
            {"0x000c, CAN, counts nothing", v.handler, v.make(0x000c, zeros(16)), -1, -1, {}},
            {"0x8100 without -vlan: the tag's type only", v.handler, v.make(0x8100, tagged(0x0800, IP4_UDP)), -1, -1,
             {"eth 0x8100"}},
            {"wire length below the headers", v.handler, v.make(0x0800, IP4_UDP), v.hdr + 19, -1, {"eth 0x0800"}},
        });
        // A separate call, because the vlan flag holds for a whole table.
        run_cases({
            {"-vlan: a tag inside the cooked header", v.handler, v.make(0x8100, tagged(0x0800, IP4_UDP)), -1, -1,
             plus({"eth 0x0800"}, V4)},
        }, true);
    }
}

// There is no link header, so the version in the first byte's high half decides: 0x55 is version
// 5, and 0x05 is version 0. With 20 captured bytes the hosts are counted, but the ports lie beyond
// the capture. In the protocol 41 row the inner IPv6 keys carry the outer packet's length too.
TEST(DecodeLink, RawIp)
{
    run_cases({
        {"no captured byte counts nothing", raw_if_read, IP4_UDP, -1, 0, {}},
        {"one captured byte reaches the IPv4 decoder, which needs 20", raw_if_read, IP4_UDP, -1, 1, {}},
        {"19 captured bytes of IPv4", raw_if_read, IP4_UDP, -1, 19, {}},
        {"20 captured bytes of IPv4: the hosts", raw_if_read, IP4_UDP, -1, 20, {"host 10.0.0.1", "host 10.0.0.2"}},
        {"version 4", raw_if_read, IP4_UDP, -1, -1, V4},
        {"version 6", raw_if_read, IP6_UDP, -1, -1, V6},
        {"39 captured bytes of IPv6", raw_if_read, IP6_UDP, -1, 39, {}},
        {"version 5 counts nothing", raw_if_read, cat({frame{0x55}, zeros(27)}), -1, -1, {}},
        {"version 0 counts nothing", raw_if_read, cat({frame{0x05}, zeros(27)}), -1, -1, {}},
        {"an EtherType is not looked for", raw_if_read, ether(0x0800, IP4_UDP), -1, -1, {}},
        {"IPv4 in IPv4 and its IPv6 inside", raw_if_read, ipv4(41, A, B, IP6_UDP), -1, -1,
         plus({"host 10.0.0.1", "host 10.0.0.2", "ip 41"}, V6)},
        {"wire length 19", raw_if_read, IP4_UDP, 19, -1, {}},
        {"88 captured of 1400: counts add the wire length", raw_if_read, ipv4(6, A, B, tcp(1025, 80, 1360)), -1, 88,
         {"host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"}},
    });
}

// With the option on, tags are stepped over and the type behind the last one is counted, so no row
// of the first table but the ATM one expects a tag's own type. Tags are also followed when they
// sit behind LLC/SNAP, and LLC when it sits inside a tag. ATM keeps its plain behaviour.
TEST(DecodeLink, VlanTags)
{
    const frame arp = zeros(28);
    run_cases({
        {"802.1Q, IPv4", ether_if_read, ether(0x8100, tagged(0x0800, IP4_UDP)), -1, -1, plus({"eth 0x0800"}, V4)},
        {"802.1Q, IPv6", ether_if_read, ether(0x8100, tagged(0x86dd, IP6_UDP)), -1, -1, plus({"eth 0x86dd"}, V6)},
        {"802.1Q, ARP: the inner type only", ether_if_read, ether(0x8100, tagged(0x0806, arp)), -1, -1, {"eth 0x0806"}},
        {"802.1Q, PPPoE with IPv4", ether_if_read, ether(0x8100, tagged(0x8864, PPPOE_IP4)), -1, -1,
         plus({"eth 0x8864"}, V4)},
        {"802.1ad then 802.1Q, IPv4", ether_if_read, ether(0x88a8, tagged(0x8100, tagged(0x0800, IP4_UDP))), -1, -1,
         plus({"eth 0x0800"}, V4)},
        {"three tags 0x9100 0x88a8 0x8100, IPv6", ether_if_read,
         ether(0x9100, tagged(0x88a8, tagged(0x8100, tagged(0x86dd, IP6_UDP)))), -1, -1, plus({"eth 0x86dd"}, V6)},
        {"type 1500 after a tag is an EtherType", ether_if_read, ether(0x8100, tagged(1500, zeros(30))), -1, -1,
         {"eth 0x05dc"}},
        {"LLC/SNAP inside a tag", ether_if_read, ether(0x8100, tagged(46, snap(0x0800, IP4_UDP))), -1, -1,
         plus({"eth 0x0800"}, V4)},
        {"spanning tree LLC inside a tag counts nothing", ether_if_read,
         ether(0x8100, tagged(38, llc({0x42, 0x42, 0x03}, zeros(35)))), -1, -1, {}},
        {"a tag behind LLC/SNAP inside a tag", ether_if_read,
         ether(0x8100, tagged(54, snap(0x8100, tagged(0x0800, IP4_UDP)))), -1, -1, plus({"eth 0x0800"}, V4)},
        {"LLC inside a tag with 7 of its bytes captured", ether_if_read, ether(0x8100, tagged(46, snap(0x0800, IP4_UDP))),
         -1, 14 + 4 + 7, {}},
        {"802.3 SNAP carrying a tag", ether_if_read, ieee8023(snap(0x8100, tagged(0x0800, IP4_UDP))), -1, -1,
         plus({"eth 0x0800"}, V4)},
        {"FDDI SNAP carrying a tag", fddi_if_read, cat({frame{0x57}, zeros(12), snap(0x8100, tagged(0x86dd, IP6_UDP))}),
         -1, -1, plus({"eth 0x86dd"}, V6)},
        {"ATM counts the tag's type as before", atm_if_read, snap(0x8100, tagged(0x0800, IP4_UDP)), -1, -1,
         {"eth 0x8100"}},
        {"the inner type with the IPv4 header not captured", ether_if_read, ether(0x8100, tagged(0x0800, IP4_UDP)), -1,
         14 + 4, {"eth 0x0800"}},
        {"wire length leaves 19 bytes for IPv4", ether_if_read, ether(0x8100, tagged(0x0800, IP4_UDP)), 14 + 4 + 19, -1,
         {"eth 0x0800"}},
        {"wire length leaves 20 bytes for IPv4", ether_if_read, ether(0x8100, tagged(0x0800, IP4_UDP)), 14 + 4 + 20, -1,
         plus({"eth 0x0800"}, V4)},
        {"88 of 1500 bytes captured: every count adds 1500", ether_if_read,
         ether(0x88a8, tagged(0x8100, tagged(0x0800, ipv4(6, A, B, tcp(1025, 80, 1400))))), 1500, 88,
         {"eth 0x0800", "host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"}},
    }, true);

    // Without -vlan a tagged frame counts under its outermost type only.
    run_cases({
        {"0x8100", ether_if_read, ether(0x8100, tagged(0x0800, IP4_UDP)), -1, -1, {"eth 0x8100"}},
        {"0x88a8", ether_if_read, ether(0x88a8, tagged(0x8100, tagged(0x0800, IP4_UDP))), -1, -1, {"eth 0x88a8"}},
        {"0x9100", ether_if_read, ether(0x9100, tagged(0x0800, IP4_UDP)), -1, -1, {"eth 0x9100"}},
    });

    // A frame whose captured bytes end inside any of its tags counts nothing.
    const frame three = ether(0x9100, tagged(0x88a8, tagged(0x8100, tagged(0x0800, IP4_UDP))));
    // The three tags take 12 bytes after the 14-byte Ethernet header, so the cuts from 14 to 25
    // end before or inside them. At 14 the outermost type 0x9100 has been captured, yet it must
    // not be counted in place of the missing inner one.
    for (long cut = 14; cut < 14 + 12; cut++) {
        SCOPED_TRACE("captured bytes end " + std::to_string(cut - 14) + " bytes into the tags");
        reset_decoders();
        kep_vlan = true;
        feed(ether_if_read, three, -1, cut);
        EXPECT_EQ(counts(), std::vector<std::string>{});
    }
    reset_decoders();
    kep_vlan = true;
    // One byte past the last failing cut, all tags are complete. The inner type is counted with
    // the whole frame's size, although no IPv4 byte was captured.
    feed(ether_if_read, three, -1, 14 + 12);
    EXPECT_EQ(counts(), with_size({"eth 0x0800"}, static_cast<long>(three.size()))) << "all three tags captured";
}

// Captured length limits what can be read, wire length sets what is added. Ethernet, IPv4 and TCP
// headers take 14 + 20 + 20 = 54 bytes, so 54 captured bytes are enough for all five keys, each
// with 9000. With len 60 and more bytes captured, 60 is still the size added.
TEST(DecodeLink, CountsUseTheWireLength)
{
    const frame tcp4 = ether(0x0800, ipv4(6, A, B, tcp(1025, 80, 1400)));
    const std::vector<std::string> tcp_keys = {"eth 0x0800", "host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"};
    run_cases({
        {"88 of 1474 bytes captured: every count adds 1474", ether_if_read, tcp4, -1, 88, tcp_keys},
        {"54 captured, wire length from the header", ether_if_read, tcp4, 9000, 54, tcp_keys},
        {"a wire length below the captured length still counts with len", ether_if_read, tcp4, 60, -1, tcp_keys},
        {"PPPoE: all counts add len", ether_if_read,
         ether(0x8864, cat({frame{0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x21}, ipv4(6, A, B, tcp(1025, 80, 1400))})), -1, 88,
         {"eth 0x8864", "host 10.0.0.1", "host 10.0.0.2", "tcp 1025", "tcp 80"}},
    });
}

// Each layer subtracts its header from len: 33 - 14 leaves 19 and stops IPv4, 34 - 14 leaves 20
// and passes, and the ports are then counted although no wire length remains for UDP. In the SNAP
// row 13 - 14 - 8 gives -9, which has to stay negative: as an unsigned number it would be huge and
// pass the check.
TEST(DecodeLink, WireLengthsTooSmallForTheHeaders)
{
    // The captured bytes hold the headers, the wire length does not: the IP
    // decoders see a wire length below their fixed header and stop, after
    // the link-level count.
    run_cases({
        {"Ethernet: len 33", ether_if_read, ether(0x0800, IP4_UDP), 33, -1, {"eth 0x0800"}},
        {"Ethernet: len 34 reaches IPv4", ether_if_read, ether(0x0800, IP4_UDP), 34, -1, plus({"eth 0x0800"}, V4)},
        {"Ethernet: len 1", ether_if_read, ether(0x86dd, IP6_UDP), 1, -1, {"eth 0x86dd"}},
        {"802.3 SNAP: len 13 gives a negative inner length", ether_if_read, ieee8023(snap(0x0800, IP4_UDP)), 13, -1, {"eth 0x0800"}},
        {"SLIP: len 0", sl_if_print, cat({zeros(16), IP4_UDP}), 0, -1, {}},
        {"loopback: len 43 is 39 for IPv6", null_if_read, cat({frame{0x1e, 0, 0, 0}, IP6_UDP}), 43, -1, {}},
    });
}

TEST(DecodeLink, HugeWireLengthSaturates)
{
    // A capture file may claim any len; the counts saturate and the wire
    // lengths handed on do not wrap.
    reset_decoders();
    feed(ether_if_read, ether(0x0800, IP4_UDP), 0xffffffffL, -1);
    // Each key stops at 2147483647, the largest signed 32-bit value, while packet_length keeps the
    // full 32-bit length that was fed.
    EXPECT_EQ(counts(), with_size(plus({"eth 0x0800"}, V4), 2147483647));
    EXPECT_EQ(packet_length, 0xffffffffu);
}

// The loop repeats the steps of run_cases() because the filter has to be set between the reset and
// the frame.
TEST(DecodeLink, FilterAndEqualHosts)
{
    const frame tcp4 = ether(0x0800, ipv4(6, A, B, tcp(1025, 80)));
    const std::vector<link_case> cases = {
        {"kep_filter 15 leaves the EtherType only", ether_if_read, tcp4, -1, -1, {"eth 0x0800"}},
        {"kep_filter 15 on ICMP: EtherType and protocol 1", ether_if_read, ether(0x0800, ipv4(1, A, B, zeros(8))), -1, -1,
         {"eth 0x0800", "ip 1"}},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_decoders();
        // Hosts and TCP ports disappear under this filter, while the EtherType and the ICMP
        // protocol are still counted.
        kep_filter = 15;
        feed(c.handler, c.bytes, c.len, c.caplen);
        EXPECT_EQ(counts(), with_size(c.want_keys, wire_len(c)));
    }
    // This reset also has to undo the filter set above; otherwise the host and port expected below
    // would be missing.
    reset_decoders();
    // Source and destination give the same host key and the same port key. Adding both ends would
    // show 108 instead of the frame's 54 bytes.
    feed(ether_if_read, ether(0x0800, ipv4(6, A, A, tcp(80, 80))));
    EXPECT_EQ(counts(), with_size({"eth 0x0800", "host 10.0.0.1", "tcp 80"}, 54)) << "host and port counted once each";
}

TEST(DecodeLink, PacketLengthIsSetBeforeAnyTest)
{
    // Even a frame too short for any header sets packet_length.
    const struct {
        const char *name;
        pcap_handler handler;
    } handlers[] = {
        {"ether", ether_if_read}, {"fddi", fddi_if_read}, {"atm", atm_if_read}, {"slip", sl_if_print},
        {"ppp", ppp_if_read}, {"ppp_bsdos", ppp_bsdos_if_read}, {"null", null_if_read},
        {"raw", raw_if_read}, {"sll", sll_if_read}, {"sll2", sll2_if_read},
    };
    // The length grows by one per handler, from 101 to 110, so a handler that left packet_length
    // alone would show its predecessor's value and fail.
    std::uint32_t len = 101;
    for (const auto &h : handlers) {
        SCOPED_TRACE(h.name);
        reset_decoders();
        // An empty frame with nothing captured but a non-zero wire length: the length must be
        // recorded even though no header can be read.
        feed(h.handler, frame{}, len, 0);
        EXPECT_EQ(packet_length, len);
        EXPECT_EQ(counts(), std::vector<std::string>{});
        len++;
    }
}

// There is one reset for all three frames, so their counts meet in the same tables.
TEST(DecodeLink, CountsAddUpOverFrames)
{
    reset_decoders();
    feed(ether_if_read, ether(0x0800, IP4_UDP), 100, -1);
    feed(ether_if_read, ether(0x0800, ipv4(17, A, "10.0.0.3", udp(5000, 123))), 200, -1);
    feed(ether_if_read, ether(0x0806, zeros(28)), 60, -1);
    // The sizes differ by key, so they are written out instead of using with_size(). The shared
    // source and its port get 100 + 200 = 300, each destination gets its own frame's length, and
    // the 60 bytes of ARP reach no host.
    EXPECT_EQ(counts(), sorted({"eth 0x0800 300", "eth 0x0806 60", "host 10.0.0.1 300", "host 10.0.0.2 100", "host 10.0.0.3 200",
                                "udp 5000 300", "udp 53 100", "udp 123 200"}));
}

} // namespace
