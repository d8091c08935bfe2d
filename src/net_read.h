// Capture source (live interface or capture file) and the frame decoders.
#pragma once

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cstdint>

#include "bytes.h"

// ---- capture source -------------------------------------------------------

extern pcap_t *pd;                      // handle of the open source
extern char errbuf[PCAP_ERRBUF_SIZE];   // the library's error texts
extern const char *device;              // interface in use, or whose network is reported
extern pcap_handler kep_netreader;      // per-frame handler for the source's link type
extern struct timeval kep_dumptime;     // time stamp of the last frame read from a file

struct printer {
    pcap_handler f; // absent (nullptr) ends the table
    int type;       // the library's DLT_ constant
};
extern const printer printers[];

int open_pf(const char *interface);
void close_pf();
int open_dump(const char *path, const char *dev);
void net_read();
int dumpfile_read();
void kep_dumpreader(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
int get_pcapstat(std::uint32_t *received, std::uint32_t *dropped, std::uint32_t *interface_dropped);
pcap_handler lookup_printer(int link_type);

// ---- link-layer decoders --------------------------------------------------

extern std::uint32_t packet_length; // wire length of the frame being decoded

void ether_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void fddi_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void atm_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void sl_if_print(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void ppp_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void ppp_bsdos_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void null_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void raw_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void sll_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);
void sll2_if_read(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes);

// Inner decoders: p holds the captured bytes from the current header on,
// length is the wire length from the same point (it may be smaller than the
// captured bytes in a hostile file, or negative after taking off headers).
void ether_encap_read(std::uint16_t type, byte_view p, std::int32_t length);
void llc_read(byte_view p, std::int32_t length);
void pppoe_read(byte_view p, std::int32_t length);

// ---- network-layer decoders -----------------------------------------------

void ip_read(byte_view ip, std::int32_t length);
void ipv6_read(byte_view ip6, std::int32_t length);
// Walks the IPv6 header chain; returns the bytes taken (40 or more) and
// stores the protocol that ends the walk in *proto.
std::int32_t read_ipv6hdr(byte_view ip6, std::int32_t *proto);

// Fragment port cache: remembers the ports of fragmented IPv4 datagrams, so
// that later fragments, which carry no transport header, count under them.
struct ip4f_entry;
struct ip4f_links {
    ip4f_entry *next; // toward the tail (taken longer ago)
    ip4f_entry *prev; // toward the head (taken more recently)
};
struct ip4f_entry {
    ip4f_links ip4f_link;     // place in ip4f_list
    std::uint8_t ip4f_busy;   // 1 while the datagram's last fragment is unseen
    std::uint8_t ip4f_proto;  // 6 or 17
    std::uint16_t ip4f_ipid;  // identification
    std::uint32_t ip4f_saddr; // source address
    std::uint32_t ip4f_daddr; // destination address
    std::uint16_t ip4f_sport; // source port of the first fragment
    std::uint16_t ip4f_dport; // destination port of the first fragment
};
struct ip4f_list_head {
    ip4f_entry *head; // most recently taken; busy entries all lie before free ones
    ip4f_entry *tail;
};
extern ip4f_list_head ip4f_list;

constexpr int IP4F_ENTRIES = 8;

int ip4f_init();
ip4f_entry *ip4f_alloc();
void ip4f_free(ip4f_entry *e);
// Stores the ports for the first fragment at ip; ports holds the transport
// header's first four bytes.
void ip4f_cache(byte_view ip, byte_view ports);
// The entry of the datagram the fragment at ip belongs to, or nullptr. The
// last fragment gives the entry back, but its ports stay readable until the
// entry is taken again.
const ip4f_entry *ip4f_lookup(byte_view ip);
