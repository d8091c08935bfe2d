// A webhook receiver for tests: an HTTP server on a loopback port that keeps every POST it gets.
#include "hook.h"

#include <httplib.h>

// Runs an httplib server on its own thread, answers every POST and stores its path, body and
// arrival time for the test to read. start binds before it launches the thread, so port_ is set by
// the time the caller asks for url. The handler appends to posts_ on the server's side while the
// test reads it, so each access takes m_. stop ends the listening, then joins the thread, and the
// destructor goes through it too.
hook_server::hook_server() = default;

hook_server::~hook_server()
{
    stop();
}

bool hook_server::start(std::uint16_t port)
{
    svr_ = std::make_unique<httplib::Server>();
    svr_->set_tcp_nodelay(true);
    // One request per connection: a sender that keeps its connections idle
    // (Alertmanager with thousands of groups does) would otherwise hold a
    // worker each for the keep-alive time while thousands more wait, open, in
    // the queue, until the test process runs out of descriptors.
    svr_->set_keep_alive_max_count(1);
    svr_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    svr_->Post(".*", [this](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard<std::mutex> l(m_);
            posts_.push_back({req.path, req.body, {req.headers.begin(), req.headers.end()},
                              std::chrono::steady_clock::now()});
        }
        res.status = 200;
        res.set_content("{}", "application/json");
    });
    if (port == 0) {
        const int p = svr_->bind_to_any_port("127.0.0.1");
        if (p <= 0)
            return false;
        port_ = static_cast<std::uint16_t>(p);
    } else {
        if (!svr_->bind_to_port("127.0.0.1", port))
            return false;
        port_ = port;
    }
    t_ = std::thread([this] { svr_->listen_after_bind(); });
    return true;
}

void hook_server::stop()
{
    if (svr_)
        svr_->stop();
    if (t_.joinable())
        t_.join();
}

std::string hook_server::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<hook_post> hook_server::posts() const
{
    std::lock_guard<std::mutex> l(m_);
    return posts_;
}

bool hook_server::wait_posts(std::size_t n, int timeout_ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(m_);
            if (posts_.size() >= n)
                return true;
        }
        // Tested after the count, so a timeout of 0 still gets one look at posts_.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
