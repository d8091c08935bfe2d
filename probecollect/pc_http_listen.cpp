// The HTTP server's listening socket, and the open files its connections need.
#include "pc_http_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Files the collector holds besides its HTTP connections: its UDP socket,
// the engine's connections, the daemon's epoll and wake-up descriptors, the
// chart library, standard streams.
constexpr rlim_t OTHER_FILES = 64;
// The kernel's own ceiling (fs.nr_open) when the hard limit is unlimited.
constexpr rlim_t NR_OPEN_DEFAULT = 1048576;

std::string where(const std::string &host, std::uint16_t port)
{
    return "cannot listen on " + host + ":" + std::to_string(port) + " for HTTP";
}

} // namespace

int pc_http_listen(const std::string &host, std::uint16_t port, std::string *err)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        *err = where(host, port) + ": not an IPv4 address";
        return -1;
    }
    // Non-blocking, as every worker of the daemon accepts from it and only
    // one of them gets each connection.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = where(host, port) + ": " + std::strerror(errno);
        return -1;
    }
    // A restarted collector gets its port back while the old connections linger in TIME_WAIT.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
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
