// A sender's address and port: IPv4 and IPv6 in one 16-byte form, and the text every program names a sender by.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "rp_datagram.h"

// "[" + the longest IPv6 text + "]:65535" and the terminator.
constexpr std::size_t RP_SENDER_NAME_LEN = 56;

// An IPv6 address in network byte order; an IPv4 address is held in its
// IPv4-mapped form (::ffff:a.b.c.d, RFC 4291 2.5.5.2), so a probe has one
// identity whichever socket family its datagrams arrive on, and IPv4 senders
// sort before IPv6 ones, in numeric order among themselves.
struct rp_ip {
    std::array<std::uint8_t, 16> b;
    auto operator<=>(const rp_ip &) const = default;
};

struct rp_peer {
    rp_ip addr;
    std::uint16_t port;
    auto operator<=>(const rp_peer &) const = default;
};

template <>
struct std::hash<rp_peer> {
    std::size_t operator()(const rp_peer &p) const noexcept;
};

// The mapped form of an IPv4 address given in host order.
rp_ip rp_ip_v4(std::uint32_t addr);
bool rp_ip_is_v4(const rp_ip &a);
// The IPv4 address of a mapped form, host order.
std::uint32_t rp_ip_v4_addr(const rp_ip &a);

// Dotted IPv4 or IPv6 text, without brackets. False when it is neither.
bool rp_ip_parse(const char *s, rp_ip *out);
// Dotted for IPv4, the shortest IPv6 form (RFC 5952) otherwise.
void rp_ip_text(const rp_ip &a, char *buf, std::size_t bufsize);

// The sender of a received datagram; false for a family other than IPv4 and IPv6.
bool rp_peer_from(const sockaddr *sa, socklen_t len, rp_peer *out);
// "a.b.c.d:port" or "[v6]:port", as rp_sender_name writes them. False otherwise.
bool rp_peer_parse(const char *s, rp_peer *out);

// The host record of the address, for looking up its name.
rp_record rp_ip_record(const rp_ip &a);
