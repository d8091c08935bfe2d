// The receiving UDP socket: IPv4 and IPv6 unicast or multicast groups, a large buffer, drained in one go.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "rp_addr.h"

constexpr int RP_RCVBUF_WANT = 32 * 1024 * 1024;  // bytes asked for the socket's receive buffer

struct rp_listen {
    std::uint16_t port;
    const char *group;    // dotted IPv4 multicast group to join, or nullptr
    const char *ifaddr;   // local interface address for that join, or nullptr for the system's choice
    const char *group6;   // IPv6 group to join, "GROUP" or "GROUP%INTERFACE", or nullptr
};

// Splits "GROUP[%INTERFACE]" and checks both: an IPv6 multicast group and an
// interface this host has (index 0 when none is named: the system's choice).
// False with err filled, naming what is wrong.
bool rp_group6_parse(const char *s, in6_addr *group, unsigned *ifindex, char *err, std::size_t errsize);

// Opens and binds the socket. Without a group it takes IPv4 and IPv6 senders
// on one dual-stack socket; with only an IPv4 group, an IPv4 socket bound to
// it; with only an IPv6 group, an IPv6 socket bound to it; with both, a
// dual-stack socket on the port that joins both. Returns the descriptor, or
// -1 with err filled. On success err is empty, or holds a warning when this
// host has no IPv6 and the socket takes IPv4 alone. *rcvbuf gets the buffer
// size the kernel granted.
int rp_open_socket(const rp_listen &l, int *rcvbuf, char *err, std::size_t errsize);

using rp_datagram_fn = void (*)(void *ctx, const std::uint8_t *data, std::size_t len, const rp_peer &from);

// Reads every datagram waiting on fd, up to max, without blocking, and hands
// each to fn. Returns how many were read, or -1 on a receive error other than
// "nothing waiting" (errno set). *kernel_drops, when the kernel reports it,
// becomes the socket's count of datagrams dropped for want of buffer space.
int rp_drain(int fd, int max, rp_datagram_fn fn, void *ctx, std::uint32_t *kernel_drops);
