// The collector's HTTP server: one table of routes, so pages and an API can join /metrics and /healthz.
#include "pc_http.h"

#include <httplib.h>

namespace {

constexpr int HTTP_THREADS = 8;  // scrapes, health checks, and a browser's few parallel requests

using handler = pc_http_reply (*)(const pc_http_sources &, const httplib::Request &);

pc_http_reply metrics(const pc_http_sources &s, const httplib::Request &)
{
    pc_http_reply r;
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    s.metrics(r.body);
    return r;
}

pc_http_reply healthz(const pc_http_sources &s, const httplib::Request &)
{
    pc_http_reply r;
    const bool ok = s.engine_ok();
    r.status = ok ? 200 : 503;
    r.body = s.engine_state() + "\n";
    return r;
}

pc_http_reply web(const pc_http_sources &s, const httplib::Request &req)
{
    pc_http_reply r;
    if (!s.web || !s.web(req.path, req.params, &r)) {
        r.status = 404;
        r.body = "nothing at " + req.path + "\n";
    }
    return r;
}

struct route {
    const char *path;
    handler fn;
};

// Every GET path the server answers.
constexpr route ROUTES[] = {
    {"/metrics", metrics},
    {"/healthz", healthz},
    {"/.*", web},  // the page and its API; last, as paths are tried in this order
};

} // namespace

pc_http::pc_http(pc_http_sources s) : src_(std::move(s)) {}

pc_http::~pc_http()
{
    stop();
}

bool pc_http::open(const std::string &host, std::uint16_t port, std::string *err)
{
    svr_ = std::make_unique<httplib::Server>();
    svr_->new_task_queue = [] { return new httplib::ThreadPool(HTTP_THREADS); };
    for (const route &r : ROUTES) {
        const handler fn = r.fn;
        svr_->Get(r.path, [this, fn](const httplib::Request &req, httplib::Response &res) {
            const pc_http_reply out = fn(src_, req);
            res.status = out.status;
            res.set_content(out.body, out.content_type.c_str());
        });
    }
    if (!svr_->bind_to_port(host.c_str(), port)) {
        *err = "cannot listen on " + host + ":" + std::to_string(port) + " for HTTP";
        return false;
    }
    return true;
}

void pc_http::start()
{
    t_ = std::thread([this] { svr_->listen_after_bind(); });
}

void pc_http::stop()
{
    if (svr_)
        svr_->stop();
    if (t_.joinable())
        t_.join();
}
