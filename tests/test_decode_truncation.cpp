// Frames cut at every captured length: no read past the captured bytes, never more counted than in full.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "frames.h"
#include "net_read_ip_internal.h"
#include "net_read_link.h"

namespace {

// One count taken from the decoders, as parse() splits it out of a text line. The kind is also
// kept inside the key, so port 53 under one kind never equals port 53 under another when keys are
// compared.
struct entry {
    std::string key; // "kind key"
    std::string kind;
    long size;
};

std::vector<entry> parse(const std::vector<std::string> &lines)
{
    std::vector<entry> out;
    for (const std::string &l : lines) {
        const std::size_t last = l.rfind(' ');
        out.push_back({l.substr(0, last), l.substr(0, l.find(' ')), std::stol(l.substr(last + 1))});
    }
    return out;
}

// Counts of one frame on their own: an idle fragment cache before, the
// interval ended after.
std::vector<entry> run_one(pcap_handler handler, const frame &f, long len, long caplen)
{
    // A fragment remembered from an earlier run could lend its ports to this one, and a cut frame
    // would then count something its own bytes don't show. The loop frees from the head until no
    // busy entry is left there.
    while (ip4f_list.head != nullptr && ip4f_list.head->ip4f_busy)
        ip4f_free(ip4f_list.head);
    feed(handler, f, len, caplen);
    return parse(take_counts());
}

// An IPv6 extension header cut short is counted under its own type.
bool is_cut_extension(const std::string &key)
{
    // Hop-by-hop options, routing, destination options and authentication header. When the cut
    // hides the next-header chain, the count stays with the extension reached, a key the whole
    // frame need not have.
    return key == "ip6 0" || key == "ip6 43" || key == "ip6 60" || key == "ip6 51";
}

// Runs the frame whole for a reference, then once for each captured length, and compares the keys.
// len is the wire length and stays the same for every cut; only caplen changes.
void check_every_cut(const char *name, pcap_handler handler, const frame &f, long len)
{
    SCOPED_TRACE(name);
    const std::vector<entry> full = run_one(handler, f, len, -1);
    // With an empty reference the comparisons below would show nothing. ASSERT leaves only this
    // function, so the caller still goes on to its next frame.
    ASSERT_FALSE(full.empty()) << "the whole frame should count something";
    std::set<std::string> full_keys;
    for (const entry &e : full)
        full_keys.insert(e.key);
    // Both ends are included: 0 captures nothing, and f.size() passes the full length explicitly
    // where the reference run passed -1.
    for (std::size_t cut = 0; cut <= f.size(); cut++) {
        SCOPED_TRACE("captured " + std::to_string(cut) + " of " + std::to_string(f.size()));
        const std::vector<entry> got = run_one(handler, f, len, static_cast<long>(cut));
        EXPECT_LE(got.size(), full.size());
        for (const entry &e : got) {
            EXPECT_EQ(e.size, len) << e.key << ": every count adds the wire length";
            const bool known = full_keys.count(e.key) != 0;
            // Link types and host addresses get no exception: a cut must never produce one that
            // the whole frame lacks. Other kinds may also fall back to an extension header's type.
            if (e.kind == "eth" || e.kind == "host" || e.kind == "host6")
                EXPECT_TRUE(known) << e.key << " is not counted for the whole frame";
            else
                EXPECT_TRUE(known || is_cut_extension(e.key)) << e.key << " is not counted for the whole frame";
        }
    }
}

const char *const A = "192.0.2.10";
const char *const B = "198.51.100.7";
const char *const X = "2001:db8:1::10";
const char *const Y = "2001:db8:2::20";

TEST(DecodeTruncation, CraftedFramesOfEveryLinkType)
{
    reset_decoders();
    const frame v4_tcp = ipv4(6, A, B, tcp(40000, 443, 30));
    // The first argument of each ext6 names the header after it, so the chain runs 0, 60, 51, 43,
    // 17 and passes every type in is_cut_extension. Length fields fit the sizes: (1 + 1) * 8 = 16
    // for options, but (4 + 2) * 4 = 24 for the authentication header, which counts in four-byte
    // words.
    const frame v6_chain = ipv6(0, X, Y, cat({ext6(60, 0, 8), ext6(51, 1, 16), ext6(43, 4, 24), ext6(17, 2, 24), udp(5353, 5353, 10)}));
    // LLC/SNAP header with a zero organisation code and EtherType 0x0800, shared by the 802.3,
    // FDDI and ATM rows.
    const frame snap_hdr = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    const struct {
        const char *name;
        pcap_handler handler;
        frame bytes;
    } frames[] = {
        {"Ethernet IPv4 TCP", ether_if_read, ether(0x0800, v4_tcp)},
        {"Ethernet IPv4 with options, UDP", ether_if_read, ether(0x0800, ipv4(17, A, B, udp(68, 67, 12), {.ihl = 7}))},
        {"Ethernet IPv6 extension chain", ether_if_read, ether(0x86dd, v6_chain)},
        {"Ethernet IPv6 in IPv4", ether_if_read, ether(0x0800, ipv4(41, A, B, ipv6(0, X, Y, cat({ext6(6, 0, 8), tcp(1, 2)}))))},
        {"802.3 SNAP IPv4", ether_if_read, ether(static_cast<std::uint16_t>(snap_hdr.size() + v4_tcp.size()), cat({snap_hdr, v4_tcp}))},
        {"PPPoE IPv6", ether_if_read, ether(0x8864, cat({frame{0x11, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x57}, v6_chain}))},
        {"PPPoE IPv4, one-byte protocol", ether_if_read, ether(0x8864, cat({frame{0x11, 0x00, 0x00, 0x05, 0x00, 0x00, 0x21}, v4_tcp}))},
        {"FDDI", fddi_if_read, cat({frame{0x57}, zeros(12), snap_hdr, v4_tcp})},
        {"ATM", atm_if_read, cat({snap_hdr, v4_tcp})},
        {"SLIP", sl_if_print, cat({zeros(16), v4_tcp})},
        {"PPP", ppp_if_read, cat({frame{0xff, 0x03, 0x00, 0x57}, v6_chain})},
        {"BSD/OS PPP", ppp_bsdos_if_read, cat({frame{0xff, 0x03, 0x21}, v4_tcp})},
        {"loopback", null_if_read, cat({frame{0x1e, 0x00, 0x00, 0x00}, v6_chain})},
    };
    for (const auto &f : frames)
        check_every_cut(f.name, f.handler, f.bytes, static_cast<long>(f.bytes.size()));
}

TEST(DecodeTruncation, RealFrames)
{
    REQUIRE_SHARED_PCAPS();
    reset_decoders();
    const struct {
        const char *file;
        pcap_handler handler;
        // afs_frags.pcap with first 5 and count 1 takes the sixth frame, which the trace calls
        // "frame 6".
        std::size_t first, count; // frames taken, numbered from 0
    } picks[] = {
        {"ssh.pcap", ether_if_read, 0, 4},
        {"icmpv6.pcap", ether_if_read, 0, 5},
        {"ipv6-routing-header.pcap", ether_if_read, 0, 4},
        {"ipv6_ext_headers.pcap", ether_if_read, 0, 1},
        {"ipv6_ah_modes.pcap", ether_if_read, 0, 2},
        {"gso-ipv6.pcap", ether_if_read, 0, 1},
        {"pppoes.pcap", ether_if_read, 0, 2},
        {"3560_CDP.pcap", ether_if_read, 0, 1},
        {"afs_frags.pcap", ether_if_read, 5, 1},
        {"eapon1.pcap", ether_if_read, 0, 10},
        {"dns-badcookie.pcap", null_if_read, 0, 2},
        {"test_loopback.pcap", null_if_read, 0, 2},
        {"mpls-traceroute.pcap", ppp_if_read, 1, 1},
    };
    for (const auto &p : picks) {
        std::vector<captured_frame> frames;
        int dlt = -1;
        std::string why;
        ASSERT_TRUE(read_capture(shared_pcap(p.file), &frames, &dlt, &why)) << p.file << ": " << why;
        // Guards the indexing below: first 5 and count 1 need at least 6 frames in the file.
        ASSERT_GE(frames.size(), p.first + p.count) << p.file;
        for (std::size_t i = p.first; i < p.first + p.count; i++) {
            const std::string name = std::string(p.file) + " frame " + std::to_string(i + 1);
            // The recorded wire length may exceed the bytes in the file, so it is passed
            // separately and the cuts run only up to the stored bytes.
            check_every_cut(name.c_str(), p.handler, frames[i].bytes, frames[i].len);
        }
    }
}

} // namespace
