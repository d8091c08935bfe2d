// Accounting tables: one search tree per kind of entry, counted by wire length.
#include "account.h"

#include <cstdint>
#include <iterator>

#include "node_internal.h"

static t_node *eth_root;
static t_node *ip_root;
static t_node *udp_root;
static t_node *tcp_root;
static t_node *host_root;
static t_node *ip6_root;
static t_node *udp6_root;
static t_node *tcp6_root;
static t_node *host6_root;

// Creation order fixes which pool records the roots take; keep it.
static t_node **const roots[] = {&eth_root, &ip_root, &udp_root, &tcp_root, &host_root,
                                 &ip6_root, &udp6_root, &tcp6_root, &host6_root};
static constexpr std::int32_t root_types[] = {TYPE_ETH,  TYPE_IP,    TYPE_UDP,   TYPE_TCP,   TYPE_HOST,
                                              TYPE_IPV6, TYPE_UDPV6, TYPE_TCPV6, TYPE_HOSTV6};

void netacc_init()
{
    node_init();
    for (std::size_t i = 0; i < std::size(roots); i++)
        *roots[i] = node_createroot(root_types[i]);
}

void netacc_cleanup()
{
    node_cleanup();
    for (t_node **root : roots) {
        node_destroyroot(*root);
        *root = nullptr;
    }
}

// A wire length comes from a packet header and may be anything in a capture
// file; the store counts signed 32-bit sizes, so larger lengths saturate.
static std::int32_t count_of(std::uint32_t len)
{
    return len > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(len);
}

// node_findnode and then node_addsize. Both are the store's t_findnode and
// b_addsize, defined in its internal header, and called here by those names,
// so that each entry point is the whole pair for its own root and type in
// every build, as link-time optimisation would make it: the type and a
// single-word key's zero words fold into the lookup, and a call from the
// decoders costs one call.
[[gnu::always_inline]] static inline void addsize(t_node *root, std::int32_t type, const std::uint32_t key[4],
                                                   std::uint32_t len)
{
    // The pair belongs together: nothing may touch the store in between.
    b_addsize(t_findnode(root, type, key), count_of(len));
}

[[gnu::always_inline]] static inline void addsize1(t_node *root, std::int32_t type, std::uint32_t value,
                                                    std::uint32_t len)
{
    const std::uint32_t key[4] = {value, 0, 0, 0};
    addsize(root, type, key, len);
}

void eth_addsize(std::uint32_t type, std::uint32_t len) { addsize1(eth_root, TYPE_ETH, type, len); }
void ip_addsize(std::uint32_t proto, std::uint32_t len) { addsize1(ip_root, TYPE_IP, proto, len); }
void udp_addsize(std::uint32_t port, std::uint32_t len) { addsize1(udp_root, TYPE_UDP, port, len); }
void tcp_addsize(std::uint32_t port, std::uint32_t len) { addsize1(tcp_root, TYPE_TCP, port, len); }
void host_addsize(std::uint32_t addr, std::uint32_t len) { addsize1(host_root, TYPE_HOST, addr, len); }
void ipv6_addsize(std::uint32_t proto, std::uint32_t len) { addsize1(ip6_root, TYPE_IPV6, proto, len); }
void udpv6_addsize(std::uint32_t port, std::uint32_t len) { addsize1(udp6_root, TYPE_UDPV6, port, len); }
void tcpv6_addsize(std::uint32_t port, std::uint32_t len) { addsize1(tcp6_root, TYPE_TCPV6, port, len); }
void hostv6_addsize(const std::uint32_t key[4], std::uint32_t len) { addsize(host6_root, TYPE_HOSTV6, key, len); }
