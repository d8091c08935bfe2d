// A record's key and a probe in the text the collector writes and reads: the API, the rules and the stored rows.
#include "keys.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "rp_names.h"
#include "rp_options.h"

// Turns text into the binary forms of a probe's address and of a record's key. pc_parse_key splits
// "type:key", settles the type and leaves the key to pc_key_from_text, which can also be called
// directly when the type is known. Failures return false; the two parsers also set a message that
// quotes a shortened piece of the input.
bool pc_parse_probe(const std::string &s, rp_ip *addr, std::uint16_t *port, std::string *err)
{
    rp_peer p{};
    if (!rp_peer_parse(s.c_str(), &p)) {
        *err = "probe: '" + s.substr(0, 60) +
               "' is not address:port (for example 192.0.2.7:40123 or [2001:db8::7]:40123)";
        return false;
    }
    *addr = p.addr;
    *port = p.port;
    return true;
}

// Clears rec first, so id words the type does not use are 0. On false rec has already been
// overwritten.
bool pc_key_from_text(std::uint32_t type, const std::string &key, rp_record *rec)
{
    *rec = rp_record{};
    rec->type = type;
    std::uint64_t n = 0;
    switch (type) {
    case TYPE_ETH: {
        // "0x" and one to four hex digits, so 3 to 6 characters: 0x0806 gives 2054. The digits are
        // checked one by one because strtoul would also take a sign or stop quietly at a bad
        // character.
        if (key.size() < 3 || key[0] != '0' || (key[1] != 'x' && key[1] != 'X') || key.size() > 6)
            return false;
        for (std::size_t i = 2; i < key.size(); i++)
            if (std::strchr("0123456789abcdefABCDEF", key[i]) == nullptr)
                return false;
        rec->id[0] = static_cast<std::uint32_t>(std::strtoul(key.c_str() + 2, nullptr, 16));
        return true;
    }
    case TYPE_IP:
    case TYPE_IPV6:
        if (!rp_parse_number(key.c_str(), 255, &n))
            return false;
        rec->id[0] = static_cast<std::uint32_t>(n);
        return true;
    case TYPE_TCP:
    case TYPE_UDP:
    case TYPE_TCPV6:
    case TYPE_UDPV6:
        if (!rp_parse_number(key.c_str(), 65535, &n))
            return false;
        rec->id[0] = static_cast<std::uint32_t>(n);
        return true;
    case TYPE_HOST: {
        in_addr a{};
        if (inet_pton(AF_INET, key.c_str(), &a) != 1)
            return false;
        rec->id[0] = ntohl(a.s_addr);
        return true;
    }
    case TYPE_HOSTV6: {
        std::uint8_t b[16];
        if (inet_pton(AF_INET6, key.c_str(), b) != 1)
            return false;
        // Four words, each built from four bytes with the first one highest: 2001:db8::1 gives
        // 0x20010DB8, 0, 0, 1.
        for (int w = 0; w < 4; w++)
            rec->id[w] = static_cast<std::uint32_t>(b[4 * w]) << 24 | static_cast<std::uint32_t>(b[4 * w + 1]) << 16 |
                         static_cast<std::uint32_t>(b[4 * w + 2]) << 8 | b[4 * w + 3];
        return true;
    }
    default:
        return false;
    }
}

bool pc_parse_key(const std::string &s, rp_record *rec, std::string *err)
{
    // The first colon ends the type, so the colons of an IPv6 key stay in the key.
    const std::size_t colon = s.find(':');
    if (colon == std::string::npos) {
        *err = "key: '" + s.substr(0, 60) + "' is not type:key (for example tcp:443 or host:192.0.2.1)";
        return false;
    }
    const std::string tname = s.substr(0, colon);
    std::uint32_t type = 0;
    std::uint64_t n = 0;
    bool known = false;
    // A number must still have a name to count as known.
    if (rp_parse_number(tname.c_str(), 255, &n)) {
        type = static_cast<std::uint32_t>(n);
        known = rp_type_name(type) != nullptr;
    } else {
        // Searches rp_type_name itself for the name, so there is no second table to keep in step.
        for (std::uint32_t t = 0; t < 256 && !known; t++) {
            const char *name = rp_type_name(t);
            if (name != nullptr && tname == name) {
                type = t;
                known = true;
            }
        }
    }
    if (!known) {
        *err = "key: '" + tname.substr(0, 20) + "' is not an entry type (eth, ip, tcp, udp, ip6, udp6, tcp6, host, host6)";
        return false;
    }
    if (!pc_key_from_text(type, s.substr(colon + 1), rec)) {
        *err = "key: '" + s.substr(colon + 1, 60) + "' is not a key of type " + rp_type_name(type);
        return false;
    }
    return true;
}
