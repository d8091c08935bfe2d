// The receiving UDP socket: unicast or a multicast group, a large buffer, drained in one go.
#include "rp_recv.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Large enough for any UDP datagram, so an oversized one arrives whole and is
// refused for its length rather than cut to look like a good report.
std::uint8_t rxbuf[65536];

int fail(int fd, char *err, std::size_t errsize, const char *what)
{
    std::snprintf(err, errsize, "%s: %s", what, std::strerror(errno));
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

int rp_open_socket(const rp_listen &l, int *rcvbuf, char *err, std::size_t errsize)
{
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

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(l.port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (l.group != nullptr) {
        // Several receivers of one group may share the port on one host.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            return fail(fd, err, errsize, "setsockopt SO_REUSEADDR");
        // Bound to the group, the socket takes no unicast datagrams sent to the port.
        sa.sin_addr = group;
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0)
        return fail(fd, err, errsize, "bind");
    if (l.group != nullptr) {
        ip_mreq mr{};
        mr.imr_multiaddr = group;
        mr.imr_interface = ifaddr;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
            return fail(fd, err, errsize, "join multicast group");
    }
    return fd;
}

int rp_drain(int fd, int max, rp_datagram_fn fn, void *ctx, std::uint32_t *kernel_drops)
{
    int n = 0;
    while (n < max) {
        sockaddr_in from{};
        iovec iov{rxbuf, sizeof rxbuf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t r = recvmsg(fd, &mh, MSG_DONTWAIT);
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
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t)) && kernel_drops != nullptr)
                std::memcpy(kernel_drops, CMSG_DATA(c), sizeof(std::uint32_t));
        }
        n++;
        fn(ctx, rxbuf, static_cast<std::size_t>(r), from);
    }
    return n;
}
