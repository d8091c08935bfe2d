// The collector's HTTP server: one table of routes, so pages and an API can join /metrics and /healthz.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/pool.h"
#include "http/reply.h"
#include "http/webconfig.h"

struct MHD_Daemon;
class pc_http_watch;
class pc_auth;
class pc_tls;

// What the server allows a client, so that idle, slow or many clients cannot keep others out.
constexpr unsigned PC_HTTP_THREADS = 8;             // workers, each with its share of the connections
constexpr unsigned PC_HTTP_TIMEOUT = 10;            // seconds of silence, and seconds for a whole request to arrive
constexpr std::size_t PC_HTTP_HEAD_MAX = 16384;     // bytes of a request line and headers: 431 past it
constexpr std::size_t PC_HTTP_HEADERS_MAX = 100;    // header lines of a request: 431 past it
constexpr std::size_t PC_HTTP_TARGET_MAX = 8192;    // bytes of the request target (path and query): 414 past it
constexpr std::size_t PC_HTTP_PARAMS_MAX = 64;      // query parameters of a request: 400 past it
// Memory of a connection for its request's head, well past the limits above
// so that the server itself refuses what goes past them, in its own words;
// only a head past this is refused by the daemon alone (431 or 414, with
// its own text).
constexpr std::size_t PC_HTTP_MEMORY = 4 * PC_HTTP_HEAD_MAX;
constexpr std::size_t PC_HTTP_BODY_MAX = 1024;      // bytes of a request body: 413 past it
constexpr unsigned PC_HTTP_PER_ADDRESS = 64;        // connections from one address at once
constexpr unsigned PC_HTTP_CONNECTIONS = 4096;      // connections at once in all
constexpr unsigned PC_HTTP_WEB_THREADS = 8;         // answers that wait on the engine made at once
constexpr unsigned PC_HTTP_WEB_THREADS_MAX = 64;
constexpr unsigned PC_HTTP_WEB_QUEUE = 4;           // times as many wait for a thread; past them 503 at once
constexpr int PC_HTTP_ANSWER_SECONDS = 20;          // an answer that waits on the engine is due this long after its request: 503

// How the page and its API took a request.
enum pc_web_verdict : int {
    PC_WEB_NONE,      // the path is none of theirs
    PC_WEB_ANSWERED,  // *out holds the answer
    PC_WEB_LATER,     // the answer waits on the engine: to be made on a thread of the pool
};

// Who may ask, beyond the routes: the names a client may call the server by
// and the web configuration file.
struct pc_http_access {
    std::vector<std::string> hosts;  // -http-host names, besides the listening address
    std::string web_config;          // -web-config file; empty: no TLS, no passwords
};

// What the routes read: each a function so the server knows nothing of the threads behind it.
struct pc_http_sources {
    std::function<void(std::string &)> metrics;  // Prometheus text
    std::function<bool()> engine_ok;             // /healthz: the engine answers (or there is none)
    std::function<std::string()> engine_state;   // a word or two on it for /healthz's body
    // The page and its API. until is null on the daemon's threads, where
    // nothing may wait on the engine: an answer that would is PC_WEB_LATER,
    // and is asked for again on a thread of the pool with the time by which
    // it must be made.
    std::function<pc_web_verdict(const std::string &path, const std::multimap<std::string, std::string> &params,
                                 const pc_http_clock::time_point *until, pc_http_reply *out)>
        web;
    unsigned web_threads = PC_HTTP_WEB_THREADS;  // the pool's threads; PC_HTTP_WEB_QUEUE times as many wait
    int web_seconds = PC_HTTP_ANSWER_SECONDS;
};

class pc_http {
public:
    explicit pc_http(pc_http_sources s, pc_http_access a = {});
    ~pc_http();
    // Reads the web configuration, binds and starts answering, so that every
    // failure to set the server up is told here; false with errs when it cannot.
    bool open(const std::string &host, std::uint16_t port, std::vector<std::string> *errs);
    bool open(const std::string &host, std::uint16_t port, std::string *err);
    // Reads the web configuration again: its users and a renewed certificate
    // take effect for the next requests and handshakes. A file with errors
    // leaves what is in force, and errs says why.
    bool reload(std::vector<std::string> *errs);
    bool tls() const { return cfg_.tls; }
    // Requests refused for a wrong user or password.
    std::uint64_t auth_failures() const;
    // From here on, slow senders are cut off.
    void start();
    void stop();

private:
    friend struct pc_http_calls;  // the daemon's callbacks
    bool host_ok(const char *host) const;
    bool start_daemon(const std::string &host, std::uint16_t port, std::string *err);

    pc_http_sources src_;
    pc_http_access access_;
    pc_web_config cfg_;            // as read at the start; TLS cannot be turned on or off later
    std::string bound_;            // the listening address, no brackets
    bool bound_any_ = false;       // on 0.0.0.0 or ::: any address of the machine names it
    std::uint16_t port_ = 0;
    std::atomic<bool> asks_cert_{false};  // client certificates are asked for
    std::unique_ptr<pc_auth> auth_;
    std::unique_ptr<pc_tls> tls_;
    std::unique_ptr<pc_http_watch> watch_;
    std::unique_ptr<pc_http_pool> pool_;  // the answers that wait on the engine
    MHD_Daemon *daemon_ = nullptr;
    int listen_fd_ = -1;  // ours until the daemon has it
};
