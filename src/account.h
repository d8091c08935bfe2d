// Accounting tables: the nine entry points through which the decoders count.
#pragma once

#include <cstdint>

#include "report_wire.h" // the TYPE_ codes

void netacc_init();
void netacc_cleanup();

// Each adds len bytes (the frame's wire length) to the entry of value in the
// current interval. A length above 2147483647 counts as 2147483647.
void eth_addsize(std::uint32_t type, std::uint32_t len);
void ip_addsize(std::uint32_t proto, std::uint32_t len);
void udp_addsize(std::uint32_t port, std::uint32_t len);
void tcp_addsize(std::uint32_t port, std::uint32_t len);
void host_addsize(std::uint32_t addr, std::uint32_t len);
void ipv6_addsize(std::uint32_t proto, std::uint32_t len);
void udpv6_addsize(std::uint32_t port, std::uint32_t len);
void tcpv6_addsize(std::uint32_t port, std::uint32_t len);
// key: the IPv6 address as four words, word i = bytes 4i..4i+3, first byte most significant.
void hostv6_addsize(const std::uint32_t key[4], std::uint32_t len);
