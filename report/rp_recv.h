// The receiving UDP socket: unicast or a multicast group, a large buffer, drained in one go.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

constexpr int RP_RCVBUF_WANT = 32 * 1024 * 1024;  // bytes asked for the socket's receive buffer

struct rp_listen {
    std::uint16_t port;
    const char *group;    // dotted multicast group to join, or nullptr for unicast
    const char *ifaddr;   // local interface address for the join, or nullptr for the system's choice
};

// Opens and binds the socket. Returns the descriptor, or -1 with err filled.
// *rcvbuf gets the buffer size the kernel granted.
int rp_open_socket(const rp_listen &l, int *rcvbuf, char *err, std::size_t errsize);

using rp_datagram_fn = void (*)(void *ctx, const std::uint8_t *data, std::size_t len, const sockaddr_in &from);

// Reads every datagram waiting on fd, up to max, without blocking, and hands
// each to fn. Returns how many were read, or -1 on a receive error other than
// "nothing waiting" (errno set). *kernel_drops, when the kernel reports it,
// becomes the socket's count of datagrams dropped for want of buffer space.
int rp_drain(int fd, int max, rp_datagram_fn fn, void *ctx, std::uint32_t *kernel_drops);
