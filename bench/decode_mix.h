// A fixed, seeded mix of Ethernet frames for the decoder benchmarks (TCP/UDP over IPv4 and IPv6, ICMP, ARP).
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct mix_frame {
    pcap_pkthdr h;
    std::uint8_t bytes[88]; // the probe's snapshot length
};

namespace decode_mix {

inline std::uint64_t next(std::uint64_t &s)
{
    // splitmix64: enough for picking mix shares, and the same on every run
    s += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Skewed pick in [0, n): small indices far more often, like busy hosts and
// ports in real traffic.
inline std::uint32_t skewed(std::uint64_t &s, std::uint32_t n)
{
    const std::uint64_t a = next(s) % n;
    const std::uint64_t b = next(s) % n;
    return static_cast<std::uint32_t>(a < b ? (a * b) / n : (b * a) / n);
}

inline void put16(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void put32(std::uint8_t *p, std::uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

inline std::uint32_t wire_size(std::uint64_t &s)
{
    // Mostly acknowledgements and full-sized segments, some in between.
    const std::uint64_t r = next(s) % 100;
    if (r < 45)
        return 64;
    if (r < 80)
        return 1514;
    return static_cast<std::uint32_t>(90 + next(s) % 1400);
}

constexpr std::uint16_t SERVICE_PORTS[] = {443, 80, 53, 22, 123, 993, 25, 3306};

} // namespace decode_mix

// How many distinct keys the mix draws from.
struct mix_keys {
    std::uint32_t hosts4; // IPv4 hosts on each side (clients, servers)
    std::uint32_t hosts6; // IPv6 hosts on each side
    std::uint32_t ports;  // client ports
};
// Fits the node store's first pools (100 records per table).
constexpr mix_keys MIX_NARROW = {20, 5, 30};
// Far more keys than the pools hold: records are evicted and reused all the time.
constexpr mix_keys MIX_WIDE = {400, 100, 2000};

// n frames: 52% TCP/IPv4, 15% UDP/IPv4, 3% ICMP, 17% TCP/IPv6, 7% UDP/IPv6,
// 2% ICMPv6, 4% ARP, over eight service ports.
inline std::vector<mix_frame> make_decode_mix(std::size_t n, mix_keys k, std::uint64_t seed = 1)
{
    using namespace decode_mix;
    std::vector<mix_frame> out(n);
    std::uint64_t s = seed;
    for (mix_frame &f : out) {
        std::memset(&f, 0, sizeof f);
        std::uint8_t *b = f.bytes;
        std::memcpy(b, "\x00\x11\x22\x33\x44\x55\x02\x00\x00\x00\x00\x01", 12);
        const std::uint64_t kind = next(s) % 100;
        std::uint32_t len = wire_size(s);
        const auto client_port = static_cast<std::uint16_t>(32768 + skewed(s, k.ports));
        const std::uint16_t service = SERVICE_PORTS[skewed(s, 8)];
        const bool to_server = next(s) & 1;
        const std::uint16_t sport = to_server ? client_port : service;
        const std::uint16_t dport = to_server ? service : client_port;
        if (kind < 70) {
            put16(b + 12, 0x0800);
            std::uint8_t *ip = b + 14;
            const std::uint8_t proto = kind < 52 ? 6 : kind < 67 ? 17 : 1;
            if (proto != 6 && len == 1514)
                len = 590;
            ip[0] = 0x45;
            put16(ip + 2, len - 14);
            put16(ip + 4, static_cast<std::uint32_t>(next(s)));
            ip[8] = 64;
            ip[9] = proto;
            put32(ip + 12, 0x0a000000u + skewed(s, k.hosts4));
            put32(ip + 16, 0xc0a80000u + skewed(s, k.hosts4));
            put16(ip + 20, sport);
            put16(ip + 22, dport);
        } else if (kind < 96) {
            put16(b + 12, 0x86dd);
            std::uint8_t *ip6 = b + 14;
            const std::uint8_t next_hdr = kind < 87 ? 6 : kind < 94 ? 17 : 58;
            if (len < 74)
                len = 74;
            ip6[0] = 0x60;
            put16(ip6 + 4, len - 54);
            ip6[6] = next_hdr;
            ip6[7] = 64;
            put32(ip6 + 8, 0x20010db8);
            put32(ip6 + 20, skewed(s, k.hosts6));
            put32(ip6 + 24, 0x20010db8);
            put32(ip6 + 28, 1);
            put32(ip6 + 36, skewed(s, k.hosts6));
            put16(ip6 + 40, sport);
            put16(ip6 + 42, dport);
        } else {
            put16(b + 12, 0x0806);
            len = 60;
        }
        f.h.len = len;
        f.h.caplen = len < sizeof f.bytes ? len : static_cast<bpf_u_int32>(sizeof f.bytes);
    }
    return out;
}
