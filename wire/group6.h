// An IPv6 group as the programs take it on their command lines: GROUP[%INTERFACE].
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstring>

enum class group6_fault { none, not_a_group, no_interface };

// The group (an IPv6 multicast address) and the index of the interface named
// after '%', 0 without one. *group_len is the length of the group's text, so
// that a message can quote it without the interface.
inline group6_fault group6_parse(const char *s, in6_addr *group, unsigned *ifindex, std::size_t *group_len)
{
    char g[INET6_ADDRSTRLEN];
    const char *pct = std::strchr(s, '%');
    const std::size_t glen = pct != nullptr ? static_cast<std::size_t>(pct - s) : std::strlen(s);
    *group_len = glen;
    *ifindex = 0;
    if (glen >= sizeof g)
        return group6_fault::not_a_group;
    std::memcpy(g, s, glen);
    g[glen] = '\0';
    if (inet_pton(AF_INET6, g, group) != 1 || !IN6_IS_ADDR_MULTICAST(group))
        return group6_fault::not_a_group;
    if (pct != nullptr && (*ifindex = if_nametoindex(pct + 1)) == 0)
        return group6_fault::no_interface;
    return group6_fault::none;
}
