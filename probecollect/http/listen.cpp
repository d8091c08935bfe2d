// The HTTP server's listening socket, and the open files its connections need.
#include "http/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rp_addr.h"

namespace {

// Files the collector holds besides its HTTP connections: its UDP socket,
// the engine's connections, the daemon's epoll and wake-up descriptors, the
// chart library, standard streams.
constexpr rlim_t OTHER_FILES = 64;
// The kernel's own ceiling (fs.nr_open) when the hard limit is unlimited.
constexpr rlim_t NR_OPEN_DEFAULT = 1048576;

std::string where(const std::string &host, std::uint16_t port)
{
    return "cannot listen on " + pc_http_where(host, port) + " for HTTP";
}

} // namespace

std::string pc_http_where(const std::string &host, std::uint16_t port)
{
    const std::string p = std::to_string(port);
    return host.find(':') == std::string::npos ? host + ":" + p : "[" + host + "]:" + p;
}

int pc_http_listen(const std::string &host, std::uint16_t port, std::string *err)
{
    rp_ip ip{};
    if (!rp_ip_parse(host.c_str(), &ip)) {
        *err = where(host, port) + ": not an IPv4 or IPv6 address";
        return -1;
    }
    sockaddr_storage a{};
    socklen_t len = 0;
    if (rp_ip_is_v4(ip)) {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = htonl(rp_ip_v4_addr(ip));
        len = sizeof *a4;
    } else {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        std::memcpy(&a6->sin6_addr, ip.b.data(), ip.b.size());
        len = sizeof *a6;
    }
    // Non-blocking, as every worker of the daemon accepts from it and only
    // one of them gets each connection.
    const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = where(host, port) + ": " + std::strerror(errno);
        return -1;
    }
    // A restarted collector gets its port back while the old connections linger in TIME_WAIT.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // [::] takes IPv4 clients too, whatever the host's default for IPv6
    // sockets, as an operator asking for every address means.
    if (a.ss_family == AF_INET6) {
        const int v6only = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr) ? 0 : 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
            *err = where(host, port) + ": cannot choose the families it serves: " + std::strerror(errno);
            close(fd);
            return -1;
        }
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        *err = where(host, port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

unsigned pc_http_fd_room(unsigned want, std::string *note)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return want;
    const rlim_t hard = rl.rlim_max == RLIM_INFINITY ? NR_OPEN_DEFAULT : rl.rlim_max;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur < hard) {
        rlimit up = rl;
        up.rlim_cur = hard;
        if (setrlimit(RLIMIT_NOFILE, &up) == 0)
            rl.rlim_cur = hard;
    }
    const rlim_t need = static_cast<rlim_t>(want) + OTHER_FILES;
    if (rl.rlim_cur >= need)
        return want;
    const rlim_t room = rl.rlim_cur > 2 * OTHER_FILES ? rl.rlim_cur - OTHER_FILES : rl.rlim_cur / 2;
    const unsigned n = room < 1 ? 1u : static_cast<unsigned>(room);
    *note = "the open-file limit is " + std::to_string(rl.rlim_cur) + " (hard limit " +
            std::to_string(rl.rlim_max == RLIM_INFINITY ? hard : rl.rlim_max) + "), below the " +
            std::to_string(need) + " that " + std::to_string(want) + " HTTP connections need: " +
            std::to_string(n) + " are taken at once (raise LimitNOFILE, or ulimit -Hn)";
    return n;
}
