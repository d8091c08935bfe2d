// The collector's HTTP server: one table of routes, so pages and an API can join /metrics and /healthz.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// What a route answers.
struct pc_http_reply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

// What the routes read: each a function so the server knows nothing of the threads behind it.
struct pc_http_sources {
    std::function<void(std::string &)> metrics;  // Prometheus text
    std::function<bool()> engine_ok;             // /healthz: the engine answers (or there is none)
    std::function<std::string()> engine_state;   // a word or two on it for /healthz's body
    // The page and its API: false when path is none of theirs.
    std::function<bool(const std::string &path, const std::multimap<std::string, std::string> &params,
                       pc_http_reply *out)>
        web;
};

class pc_http {
public:
    explicit pc_http(pc_http_sources s);
    ~pc_http();
    // Binds; false with err when it cannot.
    bool open(const std::string &host, std::uint16_t port, std::string *err);
    void start();
    void stop();

private:
    pc_http_sources src_;
    std::unique_ptr<httplib::Server> svr_;
    std::thread t_;
};
