// Network-layer decoders: IPv4 and IPv6 with their TCP and UDP ports, fed by the link layer.
#pragma once

#include <cstdint>

#include "bytes.h"

// The wire length of the frame being decoded: the link-layer handler sets
// it, and every count of the frame adds it.
extern std::uint32_t packet_length;

// ip points at the IP header within the captured bytes; length is the wire
// length from the same point, which a hostile file may make smaller than the
// captured bytes or, after headers taken off, negative.
void ip_read(byte_view ip, std::int32_t length);
void ipv6_read(byte_view ip6, std::int32_t length);
