// The HTTP server's connections and the time each has to send its request: slow senders are cut off.
#include "http/watch.h"

#include <sys/socket.h>

namespace {

// How often the deadlines are looked at: a cut comes at most this late.
constexpr auto TICK = std::chrono::milliseconds(250);

} // namespace

pc_http_watch::pc_http_watch(std::chrono::milliseconds limit) : limit_(limit) {}

pc_http_watch::~pc_http_watch()
{
    stop();
}

pc_http_conn *pc_http_watch::opened(int fd)
{
    auto c = std::make_unique<pc_http_conn>();
    c->fd = fd;
    c->armed = true;
    c->deadline = std::chrono::steady_clock::now() + limit_;
    pc_http_conn *p = c.get();
    const std::lock_guard<std::mutex> l(mu_);
    conns_.emplace(p, std::move(c));
    return p;
}

void pc_http_watch::answered(pc_http_conn *c)
{
    const std::lock_guard<std::mutex> l(mu_);
    c->armed = false;
}

void pc_http_watch::finished(pc_http_conn *c)
{
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> l(mu_);
    c->armed = true;
    c->deadline = now + limit_;
}

void pc_http_watch::closed(pc_http_conn *c)
{
    const std::lock_guard<std::mutex> l(mu_);
    conns_.erase(c);
}

void pc_http_watch::start()
{
    stopping_ = false;
    t_ = std::thread([this] { run(); });
}

void pc_http_watch::stop()
{
    {
        const std::lock_guard<std::mutex> l(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (t_.joinable())
        t_.join();
}

void pc_http_watch::run()
{
    std::unique_lock<std::mutex> l(mu_);
    while (!stopping_) {
        wake_.wait_for(l, TICK, [this] { return stopping_; });
        const auto now = std::chrono::steady_clock::now();
        for (auto &e : conns_) {
            pc_http_conn *c = e.second.get();
            if (!c->armed || c->deadline > now)
                continue;
            // Only shut down, never closed: the descriptor stays the
            // daemon's, and is still open while it is in the table.
            shutdown(c->fd, SHUT_RDWR);
            c->armed = false;
        }
    }
}
