// A TCP relay between the collector and the engine that throws away the answers to the first few inserts.
#include "answer_cutter.h"
#include "udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// Listens on a loopback port and relays each accepted connection to the upstream port on its own
// thread. serve() watches what the client sends for inserts, and a shared atomic counter picks the
// first ones across all connections. For a picked insert the request still reaches the engine, but
// the connection is closed when the answer arrives.
answer_cutter::answer_cutter(std::uint16_t upstream, int lose) : upstream_(upstream), lose_(lose)
{
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_addr(0);
    bind(lfd_, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    listen(lfd_, 16);
    socklen_t l = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    // The thread starts last because run() uses the listening socket at once.
    t_ = std::thread([this] { run(); });
}

answer_cutter::~answer_cutter()
{
    stop_ = true;
    // The accepting thread is joined first, since it may still add to served_ until it ends.
    t_.join();
    for (std::thread &s : served_)
        s.join();
    close(lfd_);
}

void answer_cutter::run()
{
    while (!stop_) {
        pollfd pf{lfd_, POLLIN, 0};
        // The 100 ms limit lets the loop notice stop_ when nobody connects.
        if (poll(&pf, 1, 100) <= 0)
            continue;
        const int c = accept(lfd_, nullptr, nullptr);
        if (c < 0)
            continue;
        // The collector's writers each keep a connection of their own.
        served_.emplace_back([this, c] { serve(c); });
    }
}

void answer_cutter::serve(int c)
{
    const int u = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(upstream_);
    if (connect(u, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        close(c);
        close(u);
        return;
    }
    bool cutting = false;
    char buf[65536];
    while (!stop_) {
        pollfd pf[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
        if (poll(pf, 2, 100) <= 0)
            continue;
        if ((pf[0].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            // The counter moves only when an insert is seen on a connection not already cutting.
            // With lose 2, the first two see 0 and 1 and are cut; the third sees 2 and passes.
            if (!cutting && std::string(buf, static_cast<std::size_t>(n)).find("POST /?query=INSERT") != std::string::npos &&
                chosen_.fetch_add(1) < lose_)
                cutting = true;
            if (write(u, buf, static_cast<std::size_t>(n)) != n)
                break;
        }
        // A hang-up is read as well, so that the read returns 0 or an error and ends the relay.
        if ((pf[1].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = read(u, buf, sizeof buf);
            if (n <= 0)
                break;
            if (cutting) {
                // The engine answered; the collector never hears it.
                lost_++;
                break;
            }
            if (write(c, buf, static_cast<std::size_t>(n)) != n)
                break;
        }
    }
    close(c);
    close(u);
}
