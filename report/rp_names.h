// Readable names for report entries: type codes, EtherTypes, IP protocols, ports, addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rp_datagram.h"

// Short name of an entry type code, or nullptr for a code this reader does not know.
const char *rp_type_name(std::uint32_t type);

// Writes the type name, or "type N" for an unknown code.
void rp_render_type(std::uint32_t type, char *buf, std::size_t bufsize);

const char *rp_ether_name(std::uint32_t ethertype);
// Table first, then the system's protocol database; nullptr when neither knows it.
const char *rp_ipproto_name(std::uint32_t proto, char *buf, std::size_t bufsize);
// From the system's services database, loaded once; nullptr when unknown.
const char *rp_service_name(std::uint32_t port, bool udp);

// The key as plain numeric text: "0x0800", "47", "443", "192.0.2.1", "2001:db8::1".
void rp_render_key(const rp_record &rec, char *buf, std::size_t bufsize);
// Dotted text of the host-order IPv4 address a at p, unterminated (at most 15
// bytes); returns its end.
char *rp_put_dotted(char *p, std::uint32_t a);

// The readable name of the key where one is known ("ip", "gre", "https"), else
// an empty string. Host names are the resolver's business, not this one's.
void rp_render_name(const rp_record &rec, char *buf, std::size_t bufsize);

bool rp_is_host(std::uint32_t type);
