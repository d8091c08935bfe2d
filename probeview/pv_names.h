// Readable names for report entries: type codes, EtherTypes, IP protocols, ports, addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pv_datagram.h"

// Short name of an entry type code, or nullptr for a code this viewer does not know.
const char *pv_type_name(std::uint32_t type);

// Writes the type name, or "type N" for an unknown code.
void pv_render_type(std::uint32_t type, char *buf, std::size_t bufsize);

const char *pv_ether_name(std::uint32_t ethertype);
// Table first, then the system's protocol database; nullptr when neither knows it.
const char *pv_ipproto_name(std::uint32_t proto, char *buf, std::size_t bufsize);
// From the system's services database, loaded once; nullptr when unknown.
const char *pv_service_name(std::uint32_t port, bool udp);

// The key as plain numeric text: "0x0800", "47", "443", "192.0.2.1", "2001:db8::1".
void pv_render_key(const pv_record &rec, char *buf, std::size_t bufsize);

// The readable name of the key where one is known ("ip", "gre", "https"), else
// an empty string. Host names are the resolver's business, not this one's.
void pv_render_name(const pv_record &rec, char *buf, std::size_t bufsize);

bool pv_is_host(std::uint32_t type);
