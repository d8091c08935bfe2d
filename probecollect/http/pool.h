// Answers that wait on something slow (the engine), made off the daemon's threads: a fixed number of threads behind a bounded queue, each answer due within a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/reply.h"

using pc_http_clock = std::chrono::steady_clock;

// One answer to make. make runs on a thread of the pool with the time it
// must be done by; deliver is called once, under the pool's lock, with
// make's reply, or with late's when the time came first (make's reply is
// then dropped), or with the pool's refusal when it stops first.
struct pc_http_job {
    std::function<pc_http_reply(pc_http_clock::time_point until)> make;
    std::function<void(pc_http_reply &&)> deliver;
    pc_http_reply late;  // the answer when make has not finished in time
};

class pc_http_pool {
public:
    // threads making answers at once; queue answers waiting for one; limit
    // the time from submit to the answer.
    pc_http_pool(unsigned threads, std::size_t queue, std::chrono::milliseconds limit);
    ~pc_http_pool();
    pc_http_pool(const pc_http_pool &) = delete;
    pc_http_pool &operator=(const pc_http_pool &) = delete;

    // Takes t, or false (and nothing of t is called) when threads plus
    // queue answers are being made or wait, or the pool stopped.
    bool submit(pc_http_job t);
    unsigned threads() const { return nthreads_; }
    std::size_t queue() const { return queue_max_; }
    std::chrono::milliseconds limit() const { return limit_; }

    void start();
    // Every answer not yet delivered is delivered now (503), then the
    // threads are joined: one in the middle of make ends when it returns.
    void stop();

private:
    struct entry {
        pc_http_job t;
        pc_http_clock::time_point until;
        bool settled = false;  // delivered, by whoever came first
    };
    void work();
    void watch();
    // Delivers r for j unless it has been; under mu_.
    void settle(entry &j, pc_http_reply &&r);

    const unsigned nthreads_;
    const std::size_t queue_max_;
    const std::chrono::milliseconds limit_;
    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable tick_;
    std::deque<std::shared_ptr<entry>> waiting_;  // not yet taken by a thread
    std::deque<std::shared_ptr<entry>> due_;      // not yet delivered, oldest first
    unsigned busy_ = 0;                         // threads making an answer
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread watch_;
};
