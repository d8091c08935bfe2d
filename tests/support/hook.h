// A webhook receiver for tests: an HTTP server on a loopback port that keeps every POST it gets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

struct hook_post {
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::chrono::steady_clock::time_point when;
};

class hook_server {
public:
    hook_server();
    hook_server(const hook_server &) = delete;
    hook_server &operator=(const hook_server &) = delete;
    ~hook_server();

    // Listens on 127.0.0.1:port (0: a free port); false when it cannot.
    bool start(std::uint16_t port = 0);
    void stop();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string &path) const;

    std::vector<hook_post> posts() const;
    // Waits until at least n POSTs have come, up to timeout_ms; true when they have.
    bool wait_posts(std::size_t n, int timeout_ms) const;

private:
    std::unique_ptr<httplib::Server> svr_;
    std::thread t_;
    std::uint16_t port_ = 0;
    mutable std::mutex m_;
    std::vector<hook_post> posts_;
};
