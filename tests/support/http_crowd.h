// A crowd of idle and slow clients held open against an HTTP server for tests, each reopened when the server closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct http_crowd_config {
    std::uint16_t port = 0;
    int idle = 0;            // connections that send nothing
    int slow = 0;            // connections that send one byte of a request head every 2 to 3 s
    int per_address = 50;    // connections from each source address
    std::string first = "127.0.1.1";  // the first source address; the next ones follow it
};

class http_crowd {
public:
    explicit http_crowd(http_crowd_config c);
    ~http_crowd();
    http_crowd(const http_crowd &) = delete;
    http_crowd &operator=(const http_crowd &) = delete;

    // Opens every connection, then keeps them open in a thread of its own.
    // False with why when one cannot be opened.
    bool start(std::string *why);
    void stop();

    int open_now() const { return open_.load(); }          // connections open at the moment
    long closed_by_server() const { return closed_.load(); } // ends the server made, all told
    long reopen_failures() const { return failed_.load(); }  // reopenings that did not connect
    long bytes_sent() const { return sent_.load(); }         // by the slow ones

private:
    struct member {
        int fd = -1;
        bool slow = false;
        std::string src;
        std::int64_t next_ms = 0;  // when a slow one sends its next byte
        std::size_t pos = 0;       // how far into its head it is
    };
    bool reopen(member &m);
    void run();

    const http_crowd_config cfg_;
    std::vector<member> members_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    std::atomic<long> closed_{0};
    std::atomic<long> failed_{0};
    std::atomic<long> sent_{0};
    unsigned rng_ = 1;
    std::thread t_;
};
