// Synthetic capture traces for the benchmarks and tests: a mixed "office" trace or a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum tracegen_mode : std::uint8_t {
    TRACEGEN_MIX,  // Zipf-ranked hosts and ports, realistic sizes, TCP/UDP/ICMP/ARP
    TRACEGEN_SCAN, // one scanner sweeping sequential addresses and ports with small frames
};

struct tracegen_opts {
    tracegen_mode mode = TRACEGEN_MIX;
    std::uint64_t frames = 1000000;  // frames to write
    std::uint64_t seed = 1;          // same seed and options give the same bytes
    double fps = 100000.0;           // frames per second of capture time (time stamps)
    std::int64_t start_sec = 1700000000; // time stamp of the first frame
    std::uint32_t snaplen = 88;      // bytes kept of each frame; 65535 keeps whole frames
    std::uint32_t hosts4 = 4000;     // distinct IPv4 hosts (mix)
    std::uint32_t hosts6 = 1500;     // distinct IPv6 hosts (mix)
    std::uint32_t ports = 3000;      // distinct client-side ports (mix)
    double zipf = 1.0;               // exponent of the rank distribution of hosts and ports
    double ipv6_share = 0.25;        // of IP frames
    double arp_share = 0.02;         // of all frames
    double udp_share = 0.20;         // of IP frames
    double icmp_share = 0.03;        // of IP frames
};

// What a trace holds, counted while it is generated (for checking a decoder's totals).
struct tracegen_stats {
    std::uint64_t frames;
    std::uint64_t wire_bytes;    // sum of the frames' lengths on the wire
    std::uint64_t captured_bytes;
    std::uint64_t ipv4, ipv6, arp;
    std::uint64_t tcp, udp, icmp; // over both IP versions (icmp includes ICMPv6)
    std::uint64_t ipv4_bytes, ipv6_bytes, arp_bytes; // wire bytes per EtherType
    std::uint32_t min_len, max_len;
};

// One generated frame: bytes[0..caplen) are valid, len is its length on the wire.
struct tracegen_frame {
    std::int64_t ts_sec;
    std::int32_t ts_usec;
    std::uint32_t caplen;
    std::uint32_t len;
    std::uint8_t bytes[1514];
};

// Generator state: the host and port tables and the random stream.
struct tracegen {
    tracegen_opts o;
    std::uint64_t rng[4];             // xoshiro256** state
    std::uint64_t n;                  // frames produced so far
    std::vector<std::uint32_t> host4; // IPv4 addresses, host order, by rank
    std::vector<std::uint8_t> host6;  // 16 bytes per IPv6 host, by rank
    std::vector<double> cdf4, cdf6, cdfport, cdfsvc; // cumulative rank weights
    std::vector<std::uint16_t> port;  // client-side ports by rank
    tracegen_stats st;
};

// Returns false (with a message in *why) when the options make no trace.
bool tracegen_init(tracegen *g, const tracegen_opts &o, const char **why);
// Produces the next frame; false once o.frames have been produced.
bool tracegen_next(tracegen *g, tracegen_frame *f);
// Writes a whole trace as a pcap file (Ethernet link type). Returns 0, or -1
// with a message in *why (which stays valid until the next call).
int tracegen_write(const char *path, const tracegen_opts &o, tracegen_stats *st, const char **why);
