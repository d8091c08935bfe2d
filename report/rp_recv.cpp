// The receiving UDP socket: IPv4 and IPv6 unicast or multicast groups, a large buffer, drained in one go.
#include "rp_recv.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "group6.h"

namespace {

// Datagrams taken by one call: a burst costs a system call per 32 of them
// rather than one each (the copy of each and the socket's own work remain).
constexpr unsigned RX_BATCH = 32;
// Each large enough for any UDP datagram, so an oversized one arrives whole
// and is refused for its length rather than cut to look like a good report.
// Only the pages the datagrams reach are ever touched.
std::uint8_t rxbuf[RX_BATCH][65536];

int fail(int fd, char *err, std::size_t errsize, const char *what)
{
    std::snprintf(err, errsize, "%s: %s", what, std::strerror(errno));
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

bool rp_group6_parse(const char *s, in6_addr *group, unsigned *ifindex, char *err, std::size_t errsize)
{
    std::size_t glen = 0;
    switch (group6_parse(s, group, ifindex, &glen)) {
    case group6_fault::not_a_group:
        std::snprintf(err, errsize, "not an IPv6 multicast group: %.*s", static_cast<int>(glen > 64 ? 64 : glen), s);
        return false;
    case group6_fault::no_interface:
        std::snprintf(err, errsize, "no such interface for the IPv6 group: %.64s", s + glen + 1);
        return false;
    case group6_fault::none:
        break;
    }
    return true;
}

int rp_open_socket(const rp_listen &l, int *rcvbuf, char *err, std::size_t errsize)
{
    err[0] = '\0';
    in_addr group{};
    in_addr ifaddr{};
    ifaddr.s_addr = htonl(INADDR_ANY);
    if (l.group != nullptr) {
        if (inet_pton(AF_INET, l.group, &group) != 1 || !IN_MULTICAST(ntohl(group.s_addr))) {
            std::snprintf(err, errsize, "not a multicast group: %s", l.group);
            return -1;
        }
        if (l.ifaddr != nullptr && inet_pton(AF_INET, l.ifaddr, &ifaddr) != 1) {
            std::snprintf(err, errsize, "not an interface address: %s", l.ifaddr);
            return -1;
        }
    }
    in6_addr group6{};
    unsigned if6 = 0;
    if (l.group6 != nullptr && !rp_group6_parse(l.group6, &group6, &if6, err, errsize))
        return -1;

    // An IPv4 group alone keeps the IPv4 socket it always had; everything
    // else is one IPv6 socket, dual-stack unless it is bound to an IPv6 group.
    int family = l.group != nullptr && l.group6 == nullptr ? AF_INET : AF_INET6;
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && family == AF_INET6 && errno == EAFNOSUPPORT) {
        if (l.group6 != nullptr) {
            std::snprintf(err, errsize, "cannot join %s: this host has no IPv6", l.group6);
            return -1;
        }
        std::snprintf(err, errsize, "this host has no IPv6; receiving from IPv4 senders only");
        family = AF_INET;
        fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0)
        return fail(fd, err, errsize, "socket");

    // Reports come in bursts (a probe replaying a file sends as fast as it
    // can), so ask for a buffer far beyond the default. The forcing variant
    // passes the system limit when we are privileged; otherwise the kernel
    // grants up to its maximum.
    int want = RP_RCVBUF_WANT;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int got = 0;
    socklen_t gl = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &gl) != 0)
        got = 0;
    if (rcvbuf != nullptr)
        *rcvbuf = got;

    // Let the kernel tell us how many datagrams it had to throw away.
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);

    // Several receivers of one group may share the port on one host.
    if ((l.group != nullptr || l.group6 != nullptr) && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail(fd, err, errsize, "setsockopt SO_REUSEADDR");

    sockaddr_storage ss{};
    socklen_t sslen = 0;
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(l.port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        // Bound to the group, the socket takes no unicast datagrams sent to the port.
        if (l.group != nullptr)
            sa.sin_addr = group;
        std::memcpy(&ss, &sa, sizeof sa);
        sslen = sizeof sa;
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(l.port);
        sa.sin6_addr = in6addr_any;
        // With only an IPv6 group the socket is bound to it, as an IPv4
        // group's is, and takes neither unicast nor IPv4.
        const int v6only = l.group6 != nullptr && l.group == nullptr ? 1 : 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
            return fail(fd, err, errsize, "setsockopt IPV6_V6ONLY");
        if (v6only != 0) {
            sa.sin6_addr = group6;
            sa.sin6_scope_id = if6;
        }
        std::memcpy(&ss, &sa, sizeof sa);
        sslen = sizeof sa;
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&ss), sslen) != 0)
        return fail(fd, err, errsize, "bind");
    if (l.group != nullptr) {
        // Linux takes the IPv4 membership on a dual-stack socket too.
        ip_mreq mr{};
        mr.imr_multiaddr = group;
        mr.imr_interface = ifaddr;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
            return fail(fd, err, errsize, "join multicast group");
    }
    if (l.group6 != nullptr) {
        ipv6_mreq mr{};
        mr.ipv6mr_multiaddr = group6;
        mr.ipv6mr_interface = if6;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr) != 0)
            return fail(fd, err, errsize, "join IPv6 multicast group");
    }
    return fd;
}

int rp_drain(int fd, int max, rp_datagram_fn fn, void *ctx, std::uint32_t *kernel_drops)
{
    static sockaddr_storage from[RX_BATCH];
    static iovec iov[RX_BATCH];
    alignas(cmsghdr) static char control[RX_BATCH][CMSG_SPACE(sizeof(std::uint32_t))];
    static mmsghdr mm[RX_BATCH];
    int n = 0;
    while (n < max) {
        const unsigned want = static_cast<unsigned>(max - n) < RX_BATCH ? static_cast<unsigned>(max - n) : RX_BATCH;
        for (unsigned i = 0; i < want; i++) {
            iov[i] = iovec{rxbuf[i], sizeof rxbuf[i]};
            mm[i] = mmsghdr{};
            mm[i].msg_hdr.msg_name = &from[i];
            mm[i].msg_hdr.msg_namelen = sizeof from[i];
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
            mm[i].msg_hdr.msg_control = control[i];
            mm[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int r = recvmmsg(fd, mm, want, MSG_DONTWAIT, nullptr);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == EINTR)
                continue;
            // ICMP errors queued on the socket say nothing about the reports.
            if (errno == ECONNREFUSED)
                continue;
            return n > 0 ? n : -1;
        }
        for (int i = 0; i < r; i++) {
            msghdr &mh = mm[i].msg_hdr;
            for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                    c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t)) && kernel_drops != nullptr)
                    std::memcpy(kernel_drops, CMSG_DATA(c), sizeof(std::uint32_t));
            }
            rp_peer who{};
            n++;
            if (!rp_peer_from(reinterpret_cast<const sockaddr *>(&from[i]), mh.msg_namelen, &who))
                continue;
            fn(ctx, rxbuf[i], static_cast<std::size_t>(mm[i].msg_len), who);
        }
        if (static_cast<unsigned>(r) < want)
            break;
    }
    return n;
}
