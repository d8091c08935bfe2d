// Inside the network-layer decoders: the IPv6 header walk and the fragment port cache; for the module and its tests.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "net_read_ip.h"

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
