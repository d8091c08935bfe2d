// A record's key and a probe in the text the collector writes and reads: the API, the rules and the stored rows.
#pragma once

#include <cstdint>
#include <string>

#include "rp_addr.h"
#include "rp_datagram.h"

// "a.b.c.d:port" or "[v6]:port", the way the collector names a probe.
bool pc_parse_probe(const std::string &s, rp_ip *addr, std::uint16_t *port, std::string *err);

// A key as "type:key", the type by number or name ("16:443", "tcp:443",
// "eth:0x0806", "host:192.0.2.1", "host6:2001:db8::1"). Fills rec's type and
// key words; the key must parse for its type.
bool pc_parse_key(const std::string &s, rp_record *rec, std::string *err);
// The key of a stored row, as the records table holds it, back into key words.
bool pc_key_from_text(std::uint32_t type, const std::string &key, rp_record *rec);
