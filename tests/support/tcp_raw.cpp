// Raw TCP clients of a loopback server for tests: from any address of 127.0.0.0/8, with exact bytes, watching for the server's close.
#include "tcp_raw.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "udp.h"

namespace {

// Plays the client side of TCP by hand, so that a test sees the exact bytes and the moment the
// server ends the stream. tcp_connect_from makes the socket; tcp_exchange uses it for a whole
// request and closes it, while tcp_wait_closed and tcp_read_answer work on a descriptor the caller
// keeps and must close. Their waits count down to one fixed deadline, however often poll wakes.
// raw_header and raw_body then take the collected text apart, and the last two functions deal with
// open-file limits and counts.
int ms_left(std::chrono::steady_clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Clamped to 0 because poll takes a negative timeout as "wait for ever".
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

int status_of(const std::string &text)
{
    // The code starts at offset 9, after "HTTP/1.1 ". More than 12 characters are needed, so
    // "HTTP/1.1 200" cut off right there still gives 0, and "HTTP/1.1 200 OK" gives 200.
    return text.compare(0, 5, "HTTP/") == 0 && text.size() > 12 ? std::atoi(text.c_str() + 9) : 0;
}

} // namespace

int tcp_connect_from(const char *src, std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0, so the kernel picks one; only the address is fixed before
    // connecting.
    if (inet_pton(AF_INET, src, &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
        close(fd);
        return -1;
    }
    const sockaddr_in to = loopback_addr(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool tcp_wait_closed(int fd, int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, ms_left(until));
        // A signal does not use up the wait: the next round computes the time left from the same
        // deadline.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        // End of file and errors such as a reset both count as closed; data, or a wakeup with
        // nothing to read, goes round again.
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

raw_answer tcp_exchange(std::uint16_t port, const std::string &bytes, int timeout_ms, const char *src)
{
    raw_answer a;
    const int fd = tcp_connect_from(src, port);
    if (fd < 0)
        return a;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t sent = 0;
    while (!a.closed && ms_left(until) > 0) {
        // Writability is asked for only while bytes are unsent; an idle socket is nearly always
        // writable, and poll would return at once in a busy loop.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, ms_left(until)) <= 0)
            continue;
        // Reading comes before sending, so an early answer is collected even when the request is
        // not out yet.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
                a.text.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                a.closed = true;
        } else if (p.revents & POLLOUT) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would kill the test. A partial send moves the offset, and the rest follows in
            // later rounds.
            const ssize_t w = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0)
                sent += static_cast<std::size_t>(w);
            else if (w < 0 && errno != EINTR && errno != EAGAIN)
                sent = bytes.size();  // the server will not take more; read what it said
        }
    }
    close(fd);
    a.status = status_of(a.text);
    return a;
}

raw_answer tcp_read_answer(int fd, int timeout_ms)
{
    raw_answer a;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!a.closed) {
        pollfd p{fd, POLLIN, 0};
        // A timeout keeps what came so far, with closed still false.
        if (poll(&p, 1, ms_left(until)) <= 0)
            break;
        char buf[65536];
        const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0)
            a.text.append(buf, static_cast<std::size_t>(r));
        else if (r == 0 || (errno != EINTR && errno != EAGAIN))
            a.closed = true;
    }
    a.status = status_of(a.text);
    return a;
}

std::string raw_body(const raw_answer &a)
{
    const std::size_t end = a.text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : a.text.substr(end + 4);
}

std::string raw_header(const raw_answer &a, const std::string &name)
{
    const std::size_t end = a.text.find("\r\n\r\n");
    // Starting at the first line end skips the status line. In "HTTP/1.1 200 OK\r\nServer:
    // x\r\n\r\n" at is 15, the line is "Server: x", and the next at, 26, equals end and stops the
    // loop.
    std::size_t at = a.text.find("\r\n");
    while (at != std::string::npos && at < end) {
        const std::size_t next = a.text.find("\r\n", at + 2);
        const std::string line = a.text.substr(at + 2, next - at - 2);
        const std::size_t colon = line.find(':');
        // The colon must stand right after the name, so "Content" does not match "Content-Type".
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                v++;
            return line.substr(v);
        }
        at = next;
    }
    return "";
}

unsigned long raise_open_files(unsigned long want)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    if (rl.rlim_cur >= want)
        return rl.rlim_cur;
    rlimit up = rl;
    up.rlim_cur = want;
    if (up.rlim_max < want)
        up.rlim_max = want;  // allowed to root only
    // Without the right to raise the hard limit, the soft one goes as high as the old hard one.
    // With 1024 soft, 4096 hard and 10000 wanted, the result is 4096.
    if (setrlimit(RLIMIT_NOFILE, &up) != 0) {
        up.rlim_cur = rl.rlim_max;
        up.rlim_max = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &up);
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

int files_of(int pid, bool sockets_only)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[64];
        const std::string path = dir + "/" + e->d_name;
        // The link of a socket reads "socket:[inode]", so its first characters are enough. A
        // descriptor closed since it was listed has no link to read and is not counted.
        const ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
        if (len > 0 && (!sockets_only || std::strncmp(target, "socket:", 7) == 0))
            n++;
    }
    closedir(d);
    return n;
}
