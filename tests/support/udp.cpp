// Real UDP receivers for tests: unicast or a joined multicast group, with the IP TTL of each datagram.
#include "udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "proc.h"

namespace {

// Receives datagrams on real sockets and helps tests find ports and wait for a program that reads
// from one. Both ways of opening go through open_bound, and the receiver owns its descriptor until
// it is closed, reopened or destroyed. udp_recv takes one datagram with its TTL and time; the two
// collecting functions repeat it, one of them while also reading a running program's output.
// pump_until_drained looks from the other side, at what a program has not yet read from its own
// socket.
constexpr int RECV_BUFFER = 32 * 1024 * 1024;

bool open_bound(udp_receiver &r, in_addr_t addr, std::uint16_t port)
{
    // A receiver opened again gives up its old socket first, so no descriptor leaks.
    udp_close(r);
    r.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (r.fd < 0)
        return false;
    int on = 1;
    // Set before bind, where it takes effect; it lets several receivers share one group and port.
    setsockopt(r.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this the kernel attaches no TTL to a datagram, and udp_recv would report -1.
    setsockopt(r.fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    // The forced size passes the system's limit, but only for root.
    int size = RECV_BUFFER;
    if (setsockopt(r.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(port);
    if (bind(r.fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        udp_close(r);
        return false;
    }
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose, so the real number is read back for the caller.
    getsockname(r.fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    r.port = ntohs(a.sin_port);
    return true;
}

} // namespace

udp_receiver::~udp_receiver()
{
    udp_close(*this);
}

void udp_close(udp_receiver &r)
{
    if (r.fd >= 0)
        close(r.fd);
    // Resetting the descriptor makes a second close harmless, as when the destructor follows an
    // explicit one.
    r.fd = -1;
    r.port = 0;
}

bool udp_open(udp_receiver &r, const char *addr, std::uint16_t port)
{
    return open_bound(r, inet_addr(addr), port);
}

bool udp_open_multicast(udp_receiver &r, const char *group, const char *ifaddr, std::uint16_t port)
{
    // Binding to the group's address, not to any address, keeps unicast datagrams for the same
    // port out of this socket.
    if (!open_bound(r, inet_addr(group), port))
        return false;
    struct ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(group);
    m.imr_interface.s_addr = inet_addr(ifaddr);
    if (setsockopt(r.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        udp_close(r);
        return false;
    }
    return true;
}

bool udp_recv(udp_receiver &r, udp_datagram &d, int timeout_ms)
{
    if (r.fd < 0)
        return false;
    struct pollfd pfd = {r.fd, POLLIN, 0};
    int pr;
    do
        pr = poll(&pfd, 1, timeout_ms);
    while (pr < 0 && errno == EINTR);
    if (pr <= 0)
        return false;

    // Larger than any UDP payload over IPv4, so nothing is cut off. The full size is set each time
    // because a reused datagram was shrunk to its last length.
    d.bytes.assign(65536, 0);
    struct iovec iov = {d.bytes.data(), d.bytes.size()};
    alignas(struct cmsghdr) char control[256];
    struct msghdr msg{};
    msg.msg_name = &d.from;
    msg.msg_namelen = sizeof d.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(r.fd, &msg, 0);
    if (n < 0)
        return false;
    // An empty datagram is valid: it gives no bytes and still returns true.
    d.bytes.resize(static_cast<std::size_t>(n));
    d.when = std::chrono::steady_clock::now();
    d.ttl = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            d.ttl = ttl;
        }
    }
    return true;
}

std::vector<udp_datagram> udp_recv_all(udp_receiver &r, int idle_ms, int max_ms)
{
    std::vector<udp_datagram> v;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    udp_datagram d;
    // idle_ms is the longest gap between datagrams, and max_ms is checked only between waits. With
    // 200 and 1000, a wait begun at 990 ms may last until 1190.
    while (std::chrono::steady_clock::now() < end && udp_recv(r, d, idle_ms))
        v.push_back(d);
    return v;
}

std::vector<udp_datagram> udp_recv_while(udp_receiver &r, bg_process &p, int idle_ms, int max_ms)
{
    std::vector<udp_datagram> v;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::milliseconds(max_ms);
    auto last = start;
    udp_datagram d;
    while (std::chrono::steady_clock::now() < end) {
        if (udp_recv(r, d, 5)) {
            v.push_back(d);
            last = d.when;
            // Keep the socket drained first: the program may send in bursts.
            while (udp_recv(r, d, 0)) {
                v.push_back(d);
                last = d.when;
            }
        }
        pump_output(p, 0);
        auto now = std::chrono::steady_clock::now();
        // The program's end alone is not enough: its last datagrams may still be on the way, so
        // the socket must also have been quiet for idle_ms.
        if (p.ended && now - last > std::chrono::milliseconds(idle_ms))
            break;
    }
    return v;
}

namespace {

// Bytes queued for reading on the sockets bound to port in pid's /proc/net/udp and udp6; -1 when none is.
long long queued_for(pid_t pid, std::uint16_t port)
{
    // Stays -1 until a socket matches, which tells "no such socket" from "nothing queued".
    long long total = -1;
    char want[8];
    // The kernel writes ports as four hex digits, so 8125 is looked for as ":1FBD" at the end of
    // the local address.
    std::snprintf(want, sizeof want, ":%04X", port);
    for (const char *f : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + f);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string sl, local, remote, st, queues;
            if (!(w >> sl >> local >> remote >> st >> queues))
                continue;
            if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0)
                continue;
            const std::size_t colon = queues.find(':');
            if (colon == std::string::npos)
                continue;
            // The column is send:receive in hex, and only the second half counts:
            // "00000000:00000300" adds 768. Several sockets on the port are summed.
            total = (total < 0 ? 0 : total) + std::stoll(queues.substr(colon + 1), nullptr, 16);
        }
    }
    return total;
}

} // namespace

void pump_until_drained(bg_process &p, std::uint16_t port, int quiet_ms, int max_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    // An empty queue, a missing socket or an ended program stops the wait. Only then is quiet
    // output a sign that the program has caught up, since datagrams still queued could produce
    // more.
    while (!p.ended && queued_for(p.pid, port) > 0 && std::chrono::steady_clock::now() < until)
        pump_output(p, 20);
    pump_until_quiet(p, quiet_ms);
}

std::string addr_text(const struct sockaddr_in &a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

sockaddr_in loopback_addr(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::uint16_t free_loopback_port(int type)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a = loopback_addr(0);
    // Port 0 makes the kernel pick a free port of the given type; TCP and UDP ports are separate,
    // so the type must be the one the program will use.
    bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    // Closing frees the port for the program under test, but from here on another process may take
    // it first, which is why prom_start and start_viewer_screen try again.
    close(fd);
    return ntohs(a.sin_port);
}
