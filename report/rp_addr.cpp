// A sender's address and port: IPv4 and IPv6 in one 16-byte form, and the text every program names a sender by.
#include "rp_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "rp_options.h"

namespace {

// Converts sender addresses and ports between socket structures, text, host records and one
// 16-byte form. IPv4 is stored behind this prefix, and rp_ip_is_v4 tells the two families apart by
// the same twelve bytes, which rp_ip_text and rp_ip_record use to choose their output. Address
// bytes are kept in network order, ports and 32-bit addresses in host order. The functions that
// can fail write their output only on success.
constexpr std::uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

} // namespace

// The port goes in as two bytes, 7288 as 0x1c and 0x78. Hashing values instead of memory makes the
// result independent of the machine's byte order.
std::size_t std::hash<rp_peer>::operator()(const rp_peer &p) const noexcept
{
    // FNV-1a over the eighteen bytes; the map sizes are far below its spread.
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint8_t c : p.addr.b)
        h = (h ^ c) * 1099511628211ull;
    h = (h ^ (p.port >> 8)) * 1099511628211ull;
    h = (h ^ (p.port & 0xff)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

rp_ip rp_ip_v4(std::uint32_t addr)
{
    rp_ip a{};
    std::memcpy(a.b.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX);
    a.b[12] = static_cast<std::uint8_t>(addr >> 24);
    a.b[13] = static_cast<std::uint8_t>(addr >> 16);
    a.b[14] = static_cast<std::uint8_t>(addr >> 8);
    a.b[15] = static_cast<std::uint8_t>(addr);
    return a;
}

bool rp_ip_is_v4(const rp_ip &a)
{
    return std::memcmp(a.b.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0;
}

// Only meaningful when rp_ip_is_v4 holds; for an IPv6 address it gives just the last four bytes.
std::uint32_t rp_ip_v4_addr(const rp_ip &a)
{
    return std::uint32_t{a.b[12]} << 24 | std::uint32_t{a.b[13]} << 16 | std::uint32_t{a.b[14]} << 8 | a.b[15];
}

bool rp_ip_parse(const char *s, rp_ip *out)
{
    in_addr v4{};
    if (inet_pton(AF_INET, s, &v4) == 1) {
        *out = rp_ip_v4(ntohl(v4.s_addr));
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s, &v6) != 1)
        return false;
    std::memcpy(out->b.data(), &v6, 16);
    return true;
}

void rp_ip_text(const rp_ip &a, char *buf, std::size_t bufsize)
{
    if (rp_ip_is_v4(a)) {
        std::snprintf(buf, bufsize, "%u.%u.%u.%u", a.b[12], a.b[13], a.b[14], a.b[15]);
        return;
    }
    char t[INET6_ADDRSTRLEN];
    in6_addr v6{};
    std::memcpy(&v6, a.b.data(), 16);
    if (inet_ntop(AF_INET6, &v6, t, sizeof t) == nullptr)
        t[0] = '\0';
    std::snprintf(buf, bufsize, "%s", t);
}

bool rp_peer_from(const sockaddr *sa, socklen_t len, rp_peer *out)
{
    // The length must cover the whole structure before it is copied into a local of the right type
    // and alignment.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        out->addr = rp_ip_v4(ntohl(in.sin_addr.s_addr));
        out->port = ntohs(in.sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        // An IPv4 sender on a dual-stack IPv6 socket already arrives in mapped form, so a plain
        // copy gives the same address as the branch above.
        std::memcpy(out->addr.b.data(), &in6.sin6_addr, 16);
        out->port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

bool rp_peer_parse(const char *s, rp_peer *out)
{
    char host[INET6_ADDRSTRLEN];
    const char *colon = nullptr;
    const char *start = s;
    std::size_t hlen = 0;
    if (*s == '[') {
        const char *close = std::strchr(s, ']');
        if (close == nullptr || close[1] != ':')
            return false;
        start = s + 1;
        hlen = static_cast<std::size_t>(close - start);
        colon = close + 1;
    } else {
        colon = std::strrchr(s, ':');
        if (colon == nullptr)
            return false;
        hlen = static_cast<std::size_t>(colon - s);
    }
    if (hlen == 0 || hlen >= sizeof host)
        return false;
    std::memcpy(host, start, hlen);
    host[hlen] = '\0';
    rp_ip a{};
    // Brackets go with IPv6 and only with it, so each sender has one name.
    in_addr v4{};
    const bool dotted = inet_pton(AF_INET, host, &v4) == 1;
    // Refuses brackets around dotted IPv4 and IPv6 without them: "::1:80" splits into "::1" and
    // "80" at the last colon and fails here.
    if (dotted == (*s == '[') || !rp_ip_parse(host, &a))
        return false;
    if (*s == '[' && rp_ip_is_v4(a))
        return false;
    std::uint64_t n = 0;
    if (!rp_parse_number(colon + 1, 65535, &n))
        return false;
    out->addr = a;
    out->port = static_cast<std::uint16_t>(n);
    return true;
}

rp_record rp_ip_record(const rp_ip &a)
{
    rp_record r{};
    if (rp_ip_is_v4(a)) {
        r.type = TYPE_HOST;
        r.id[0] = rp_ip_v4_addr(a);
        return r;
    }
    r.type = TYPE_HOSTV6;
    // Packs four bytes to a word, first byte highest: 2001:db8::1 gives 0x20010db8, 0, 0 and 1.
    // rp_render_key unpacks them the same way.
    for (std::size_t w = 0; w < 4; w++)
        r.id[w] = std::uint32_t{a.b[4 * w]} << 24 | std::uint32_t{a.b[4 * w + 1]} << 16 |
                  std::uint32_t{a.b[4 * w + 2]} << 8 | a.b[4 * w + 3];
    return r;
}
