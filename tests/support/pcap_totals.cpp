// Expected per-key totals of the shared real captures, worked out outside this code.
#include "pcap_totals.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>

// Expected totals, worked out independently of this code: each file was
// decoded with tshark 4.0 (`tshark -r FILE -o ip.defragment:FALSE
// -o ipv6.defragment:FALSE -T pdml`), and its decoded fields were summed per
// key by a short script applying the counting rules to them: frame.len added
// once per entry; the outer eth.type, or llc.type/llc.pid when the 802.3 LLC
// header is AA AA 03; ip.src/ip.dst (one entry when equal); ip.proto unless 6
// or 17; the tcp/udp srcport/dstport dissected right after the first IP
// header, when ip.len - ip.hdr_len reaches 20 (TCP) or 8 (UDP) and four port
// bytes were captured; later fragments (ip.frag_offset > 0) take the ports of
// the first fragment with the same ip.id, addresses and protocol, the last one
// (ip.flags.mf 0) ending the datagram; for IPv6, ipv6.src/ipv6.dst and the
// header after the hop-by-hop, routing, destination options and AH headers
// tshark dissected (their len_oct, AH (ah.length + 2) * 4), stopping at one
// not wholly captured; pppoe.version/type/code and ppp.protocol (its field
// size giving the header length); null, PPP and SLIP by ip.version and
// ppp.protocol; the Linux cooked header's sll.etype (sll.gretype on a GRE
// device), counted when 1500 or more; with -vlan, the innermost vlan.etype
// instead of the outer type. ip.len and ipv6.plen are the raw header values
// (tshark shows 80052 for bigtcp-ipv4.pcap's total length 0; the raw 0 counts
// nothing).
// Frames tshark does not dissect as this code must (wrong versions, header
// lengths below 20) were worked out by hand from `tcpdump -xx`; see below.
const std::vector<pcap_totals> &pcap_totals_table()
{
    static const std::vector<pcap_totals> table = {
        {"ssh.pcap", DLT_EN10MB,
         {{"eth 0x0800", 11960}, {"host 202.108.87.165", 11960}, {"host 223.132.53.222", 11960}, {"tcp 22", 11960},
          {"tcp 62146", 11960}}},
        {"eapon1.pcap", DLT_EN10MB,
         {{"eth 0x0800", 11728}, {"eth 0x0806", 228}, {"eth 0x888e", 2608}, {"host 0.0.0.0", 3078},
          {"host 169.254.255.255", 6187}, {"host 169.254.67.194", 6820}, {"host 192.168.1.1", 342},
          {"host 192.168.1.249", 1830}, {"host 192.168.1.255", 1488}, {"host 224.0.0.22", 108},
          {"host 239.255.255.250", 525}, {"host 255.255.255.255", 3078}, {"ip 2", 108}, {"udp 137", 3744},
          {"udp 138", 3931}, {"udp 1900", 525}, {"udp 4299", 525}, {"udp 67", 3420}, {"udp 68", 3420}}},
        {"200722_tcp_anon.pcapng", DLT_EN10MB,
         {{"eth 0x0800", 11523}, {"host 192.168.200.135", 11523}, {"host 192.168.200.21", 11523}, {"tcp 2000", 11523},
          {"tcp 7875", 480}, {"tcp 7876", 11043}}},
        {"be_test001.pcapng", DLT_EN10MB,
         {{"eth 0x0800", 1312}, {"host 0.0.0.0", 628}, {"host 192.168.0.1", 684}, {"host 192.168.0.10", 684},
          {"host 255.255.255.255", 628}, {"udp 67", 1312}, {"udp 68", 1312}}},
        {"pptp.pcap", DLT_EN10MB,
         {{"eth 0x0800", 2072}, {"host 10.1.1.10", 2072}, {"host 10.1.1.11", 2072}, {"ip 47", 94}, {"tcp 1723", 1978},
          {"tcp 3025", 1978}}},
        {"gso-ipv6.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 7226}, {"host6 2604:1380:4091:ce00::b", 7226}, {"host6 2604:1380:4091:ce00::d", 7226},
          {"tcp6 36539", 7226}, {"tcp6 45393", 7226}}},
        {"bigtcp-ipv4.pcap", DLT_EN10MB,
         {{"eth 0x0800", 80066}}},
        {"802.1ad_QinQ.pcap", DLT_EN10MB,
         {{"eth 0x88a8", 128}}},
        {"vlan11.pcap", DLT_EN10MB,
         {{"eth 0x8100", 18608}}},
        {"pppoes.pcap", DLT_EN10MB,
         {{"eth 0x8864", 68}}},
        {"pppoe.pcap", DLT_EN10MB,
         {{"eth 0x8863", 38}}},
        {"3560_CDP.pcap", DLT_EN10MB,
         {{"eth 0x2000", 1200}}},
        {"llc.pcap", DLT_EN10MB,
         {}},
        {"various_gre.pcap", DLT_EN10MB,
         {{"eth 0x010b", 1344}, {"eth 0x2000", 446}, {"eth 0x2004", 60}, {"eth 0x8100", 5014}, {"eth 0x9000", 320}}},
        {"02-sunrise-sunset-esp.pcap", DLT_EN10MB,
         {{"eth 0x0800", 1200}, {"host 192.1.2.23", 1200}, {"host 192.1.2.45", 1200}, {"ip 50", 1200}}},
        {"afs_frags.pcap", DLT_EN10MB,
         {{"eth 0x0800", 30702}, {"host 131.151.1.146", 29766}, {"host 131.151.1.59", 936},
          {"host 131.151.32.21", 30702}, {"ip 1", 482}, {"udp 1792", 454}, {"udp 7000", 29766}, {"udp 7001", 29766},
          {"udp 7003", 454}}},
        {"ah-ipip-ping.pcap", DLT_EN10MB,
         {{"eth 0x0800", 6048}, {"host 10.1.48.19", 6048}, {"host 10.1.48.22", 6048}, {"ip 51", 6048}}},
        {"teardrop.pcap", DLT_EN10MB,
         {{"eth 0x0800", 671}, {"eth 0x0806", 228}, {"eth 0x2000", 333}, {"eth 0x9000", 300}, {"host 10.0.0.254", 196},
          {"host 10.0.0.6", 563}, {"host 10.1.1.1", 108}, {"host 129.111.30.27", 108}, {"host 151.164.1.8", 367},
          {"ip 1", 196}, {"udp 1035", 367}, {"udp 20197", 70}, {"udp 31915", 70}, {"udp 53", 367}}},
        {"icmpv6.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 650}, {"host6 fe80::215:17ff:fecc:e546", 330}, {"host6 fe80::b299:28ff:fec8:d66c", 230},
          {"host6 fe80::b2a8:6eff:fe0c:d4e8", 90}, {"host6 ff02::1", 320}, {"host6 ff02::16", 330}, {"ip6 58", 650}}},
        {"ipv6-routing-header.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 376}, {"host6 2200::211:2:0:0:2", 204}, {"host6 2200::240:2:0:0:4", 172},
          {"host6 2200::244:212:3fff:feae:22f7", 376}, {"ip6 58", 188}, {"udp6 5642", 188}, {"udp6 5645", 188}}},
        {"ipv6_ext_headers.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 872}, {"host6 2001:db8::1", 872}, {"host6 2001:db8::2", 872}, {"ip6 44", 872}}},
        {"ipv6_ah_modes.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 264}, {"host6 2001:db8::1", 264}, {"host6 2001:db8::2", 264}, {"ip6 41", 152}, {"udp6 12345", 112},
          {"udp6 54321", 112}}},
        {"ipv6_no_next_header.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 74}, {"host6 2005::1", 74}, {"host6 2008::1", 74}, {"ip6 59", 74}}},
        {"ipv6_frag6_negative_len.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 32896}, {"host6 7fff:ffff:c3b2:a102:1305:80:38:2949", 32896},
          {"host6 9675:86dd:7300:2c:1c7f:ffff:ffc3:b2a1", 32896}, {"ip6 44", 32896}}},
        {"ipv6_invalid_length.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 53}}},
        {"ipv4_invalid_total_length_2.pcap", DLT_EN10MB,
         {{"eth 0x0800", 98}}},
        {"tcp_header_heapoverflow.pcap", DLT_EN10MB,
         {{"eth 0x0800", 262144}, {"host 48.48.48.48", 262144}, {"tcp 12336", 262144}}},
        {"le_test100.pcapng", DLT_EN10MB,
         {{"eth 0x0800", 314}, {"host 0.0.0.0", 314}, {"host 255.255.255.255", 314}, {"udp 67", 314}, {"udp 68", 314}}},
        {"dns-badcookie.pcap", DLT_NULL,
         {{"host 127.0.0.1", 411}, {"udp 49830", 251}, {"udp 53", 411}, {"udp 54954", 160}}},
        {"icmpv6-RFC2894-RR.pcap", DLT_NULL,
         {{"host6 2001:db8:1:0:a00:27ff:fef4:4dcf", 696}, {"ip6 58", 696}}},
        {"test_loopback.pcap", DLT_NULL,
         {{"host6 ::1", 58179}, {"tcp6 58799", 57851}, {"tcp6 58806", 328}, {"tcp6 8080", 58179}}},
        {"tcp_rst_diag_payload-trunc.pcap", DLT_NULL,
         {{"host 192.0.2.1", 52}, {"host 192.168.0.1", 52}, {"tcp 43018", 52}, {"tcp 8080", 52}}},
        {"heapoverflow-sl_if_print.pcap", DLT_SLIP,
         {}},
        {"mpls-traceroute.pcap", DLT_PPP,
         {{"host 10.4.0.2", 516}, {"host 10.5.0.1", 516}, {"host 12.1.1.1", 180}, {"host 12.4.4.4", 1212}, {"ip 1", 1212}}},
        {"bgp_vpn_attrset.pcap", DLT_PPP,
         {{"host 12.1.1.1", 177}, {"host 12.4.4.4", 177}, {"tcp 179", 177}, {"tcp 2051", 177}}},
        {"mlppp-oobr.pcap", DLT_PPP,
         {}},
        {"llc-xid-heapoverflow.pcap", DLT_ATM_RFC1483,
         {}},
        {"mptcp-aa-echo.pcap", DLT_LINUX_SLL,
         {{"eth 0x0800", 180}, {"host 10.0.1.1", 180}, {"host 10.0.1.2", 88}, {"host 10.0.3.2", 92}, {"tcp 10000", 180},
          {"tcp 35924", 88}, {"tcp 54737", 92}}},
        {"babel.pcap", DLT_LINUX_SLL,
         {{"eth 0x86dd", 2896}, {"host6 fe80::3428:af91:251:d626", 1458}, {"host6 fe80::68d3:1235:d068:1f9e", 2170},
          {"host6 ff02::16", 112}, {"host6 ff02::1:6", 1522}, {"host6 ff02::cca6:c0f9:e182:5359", 530}, {"ip6 58", 112},
          {"udp6 5359", 1262}, {"udp6 6697", 1522}}},
        {"forces1.pcap", DLT_LINUX_SLL,
         {{"eth 0x0800", 2144}, {"host 150.140.254.202", 2144}, {"host 211.129.72.8", 2144}, {"ip 132", 2144}}},
        {"LINKTYPE_RAW_ipv4.pcap", DLT_RAW,
         {{"host 192.168.1.100", 57}, {"host 9.9.9.9", 57}, {"udp 12345", 57}, {"udp 53", 57}}},
        {"LINKTYPE_RAW_ipv6.pcap", DLT_RAW,
         {{"host6 2001:db8::1", 77}, {"host6 2620:fe::9", 77}, {"udp6 12345", 77}, {"udp6 53", 77}}},
        {"gquic.pcap", DLT_RAW,
         {{"host 10.7.0.3", 1378}, {"host 216.58.195.67", 1378}, {"udp 38824", 1378}, {"udp 443", 1378}}},
        {"LINKTYPE_IPV4.pcap", DLT_IPV4,
         {{"host 192.168.1.100", 57}, {"host 9.9.9.9", 57}, {"udp 12345", 57}, {"udp 53", 57}}},
        {"LINKTYPE_IPV4_invalid.pcap", DLT_IPV4,
         {{"host6 2001:db8::1", 77}, {"host6 2620:fe::9", 77}, {"udp6 12345", 77}, {"udp6 53", 77}}},
        {"LINKTYPE_IPV6.pcap", DLT_IPV6,
         {{"host6 2001:db8::1", 77}, {"host6 2620:fe::9", 77}, {"udp6 12345", 77}, {"udp6 53", 77}}},
        {"vlan11.pcap", DLT_EN10MB,
         {{"eth 0x0800", 18148}, {"eth 0x0806", 460}, {"host 172.17.0.10", 18148}, {"host 216.58.218.206", 4182},
          {"host 8.8.8.8", 13966}, {"ip 1", 4182}, {"udp 32976", 300}, {"udp 33507", 398}, {"udp 33916", 398}, {"udp 34426", 398},
          {"udp 34607", 398}, {"udp 37149", 398}, {"udp 37669", 300}, {"udp 37953", 300}, {"udp 40043", 300}, {"udp 40224", 398},
          {"udp 40953", 300}, {"udp 41059", 300}, {"udp 41266", 300}, {"udp 41532", 300}, {"udp 42042", 300}, {"udp 42978", 398},
          {"udp 43559", 300}, {"udp 44980", 300}, {"udp 44982", 300}, {"udp 45174", 300}, {"udp 45658", 300}, {"udp 45703", 300},
          {"udp 46798", 300}, {"udp 47637", 300}, {"udp 48658", 398}, {"udp 49829", 300}, {"udp 50599", 398}, {"udp 51181", 398},
          {"udp 52368", 398}, {"udp 53", 13966}, {"udp 53199", 300}, {"udp 53467", 300}, {"udp 53820", 300}, {"udp 54859", 300},
          {"udp 56022", 398}, {"udp 57822", 398}, {"udp 58176", 398}, {"udp 59762", 300}, {"udp 60063", 398}, {"udp 60437", 300},
          {"udp 60457", 398}, {"udp 60469", 398}},
         true},
        {"802.1ad_QinQ.pcap", DLT_EN10MB,
         {{"eth 0x0806", 128}}, true},

        // tcpdump -xx: EtherType 0x0800, then 66 10 00 a8 ...: version 6, header
        // length 24, total 168, protocol byte 0x84, addresses b8aa42aa and
        // 3e389ac7. The version is not examined, so it counts as IPv4.
        {"kday1.pcap", DLT_EN10MB,
         {{"eth 0x0800", 182}, {"host 184.170.66.170", 182}, {"host 62.56.154.199", 182}, {"ip 132", 182}}},
        // tcpdump: "bad-hlen 16". A header length below 20 counts nothing.
        {"ipv4_invalid_hdr_length.pcap", DLT_EN10MB, {{"eth 0x0800", 98}}},
        // Frames 1 and 3 as tshark shows them (ICMPv6 from :: to
        // ff02::1:ff76:6c14, 78 bytes). Frames 2 and 4 (86 bytes) carry version 0,
        // which tshark does not dissect; by tcpdump -xx: payload length 0x20,
        // next header 58, from fe80::20c:29ff:fe76:6c14 and
        // 1111:2222:3333:4444:20c:29ff:fe76:6c14 to ff02::1.
        {"ipv6-bad-version.pcap", DLT_EN10MB,
         {{"eth 0x86dd", 328}, {"host6 ::", 156}, {"host6 ff02::1:ff76:6c14", 156}, {"host6 fe80::20c:29ff:fe76:6c14", 86},
          {"host6 1111:2222:3333:4444:20c:29ff:fe76:6c14", 86}, {"host6 ff02::1", 172}, {"ip6 58", 328}}},
        // An IPv4 packet on the IPv6-only link type, which tshark leaves
        // undissected ("Bogus IPv6 version"). The version nibble decides on
        // every raw IP link type; by tcpdump -xx: 45 00 00 39, protocol 17, from
        // c0a80164 to 09090909, ports 0x3039 and 0x0035.
        {"LINKTYPE_IPV6_invalid.pcap", DLT_IPV6,
         {{"host 192.168.1.100", 57}, {"host 9.9.9.9", 57}, {"udp 12345", 57}, {"udp 53", 57}}},
        // An IPv6 packet behind the SLIP header: read as IPv4, its first byte 0x60
        // gives header length 0, which counts nothing.
        {"icmp6_nodeinfo_oobr.pcap", DLT_SLIP, {}},
        // tcpdump: "ip v14". From byte 16: e7 (header length 28), total 0xe7e7,
        // protocol byte 0x52, addresses 12350208 and 0027bdc8; 23 bytes captured
        // of a frame whose len is 262144. SLIP frames are all taken as IPv4.
        {"slip-bad-direction.pcap", DLT_SLIP,
         {{"host 18.53.2.8", 262144}, {"host 0.39.189.200", 262144}, {"ip 82", 262144}}},
    };
    return table;
}

const std::map<std::string, long long> &pcap_totals_of(const std::string &file, bool vlan)
{
    for (const pcap_totals &t : pcap_totals_table())
        if (file == t.file && vlan == t.vlan)
            return t.want;
    std::fprintf(stderr, "no expected totals for %s\n", file.c_str());
    std::abort();
}

void PrintTo(const pcap_totals &t, std::ostream *os)
{
    *os << t.file << (t.vlan ? " -vlan" : "");
}
