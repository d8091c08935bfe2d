// The HTTP server's connections and the time each has to send its request: slow senders are cut off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/reply.h"

// One TCP connection of the HTTP server. The daemon's worker that owns it
// alone touches target to body, and made until made_ready says it is in;
// the watch's fields are behind its lock.
struct pc_http_conn {
    int fd = -1;
    // The request target of the request being read, as it came, before the
    // daemon cut and decoded it.
    std::size_t target = 0;        // its bytes
    std::uintptr_t target_at = 0;  // where the daemon holds it, to find a NUL byte inside it
    bool target_nul = false;       // it holds a %00
    std::size_t params = 0;        // query parameters it holds
    bool absolute = false;         // absolute-form: scheme://authority/path
    std::string scheme;            // of an absolute-form target, in lower case
    std::string authority;         // of an absolute-form target, as it came
    std::size_t body = 0;    // bytes of its body so far
    // Its password check: 0 none yet, 1 under way off the worker, then 2 plus the verdict.
    std::atomic<int> auth{0};
    // An answer made on a thread of the pool, in made before made_ready is
    // set and the connection resumed.
    pc_http_reply made;
    std::atomic<bool> made_ready{false};
    bool armed = false;      // a request is awaited and must be in by deadline
    std::chrono::steady_clock::time_point deadline;
};

// The daemon's own timeout counts only silence, which a client sending a
// byte now and then never leaves: this gives each request a whole time
// (from the connection's start or the previous answer) to arrive in, and
// shuts down the socket of one that has not. The daemon then sees the end
// of the stream and closes the connection itself.
class pc_http_watch {
public:
    explicit pc_http_watch(std::chrono::milliseconds limit);
    ~pc_http_watch();
    pc_http_watch(const pc_http_watch &) = delete;
    pc_http_watch &operator=(const pc_http_watch &) = delete;

    // A connection has been taken on fd: a request is awaited.
    pc_http_conn *opened(int fd);
    // Its request is in and answered: the answer goes out under the daemon's timeout.
    void answered(pc_http_conn *c);
    // The answer has gone out: the next request is awaited.
    void finished(pc_http_conn *c);
    // The daemon is done with it; called before the daemon closes fd, so the
    // watch never shuts down a descriptor that has passed to another file.
    void closed(pc_http_conn *c);

    void start();
    void stop();

private:
    void run();

    const std::chrono::milliseconds limit_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::unordered_map<pc_http_conn *, std::unique_ptr<pc_http_conn>> conns_;
    bool stopping_ = false;
    std::thread t_;
};
