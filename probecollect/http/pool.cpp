// Answers that wait on something slow (the engine), made off the daemon's threads: a fixed number of threads behind a bounded queue, each answer due within a time limit.
#include "http/pool.h"

#include <algorithm>

pc_http_pool::pc_http_pool(unsigned threads, std::size_t queue, std::chrono::milliseconds limit)
    : nthreads_(threads), queue_max_(queue), limit_(limit)
{
}

pc_http_pool::~pc_http_pool()
{
    stop();
}

bool pc_http_pool::submit(pc_http_job t)
{
    auto j = std::make_shared<entry>();
    j->t = std::move(t);
    j->until = pc_http_clock::now() + limit_;
    {
        const std::lock_guard<std::mutex> l(mu_);
        // A thread still to take its job, or one still making an answer
        // that is late already, leaves the room it holds taken.
        if (stopping_ || waiting_.size() + busy_ >= nthreads_ + queue_max_)
            return false;
        waiting_.push_back(j);
        due_.push_back(std::move(j));
    }
    work_.notify_one();
    tick_.notify_one();
    return true;
}

void pc_http_pool::settle(entry &j, pc_http_reply &&r)
{
    if (j.settled)
        return;
    j.settled = true;
    j.t.deliver(std::move(r));
    // Only what the answer needs stays: the rest may hold much.
    j.t.late = pc_http_reply{};
}

void pc_http_pool::work()
{
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
        work_.wait(l, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_)
            return;
        const std::shared_ptr<entry> j = std::move(waiting_.front());
        waiting_.pop_front();
        if (j->settled)
            continue;
        const pc_http_clock::time_point until = j->until;
        busy_++;
        l.unlock();
        pc_http_reply r;
        try {
            r = j->t.make(until);
        } catch (...) {
            r = pc_http_error(500, "the collector failed to answer");
        }
        l.lock();
        busy_--;
        settle(*j, std::move(r));
        due_.erase(std::remove(due_.begin(), due_.end(), j), due_.end());
    }
}

// Answers those whose time has come with their late reply, whether a thread
// is making them or they still wait for one.
void pc_http_pool::watch()
{
    std::unique_lock<std::mutex> l(mu_);
    while (!stopping_) {
        if (due_.empty()) {
            tick_.wait(l);
            continue;
        }
        // All have the same limit: the oldest is due first.
        const pc_http_clock::time_point first = due_.front()->until;
        if (first > pc_http_clock::now()) {
            tick_.wait_until(l, first);
            continue;
        }
        const std::shared_ptr<entry> j = std::move(due_.front());
        due_.pop_front();
        settle(*j, std::move(j->t.late));
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), j), waiting_.end());
    }
}

void pc_http_pool::start()
{
    const std::lock_guard<std::mutex> l(mu_);
    if (watch_.joinable())
        return;
    stopping_ = false;
    for (unsigned i = 0; i < nthreads_; i++)
        threads_.emplace_back([this] { work(); });
    watch_ = std::thread([this] { watch(); });
}

void pc_http_pool::stop()
{
    {
        const std::lock_guard<std::mutex> l(mu_);
        stopping_ = true;
        for (const std::shared_ptr<entry> &j : due_)
            settle(*j, pc_http_error(503, "the collector is stopping"));
        due_.clear();
        waiting_.clear();
    }
    work_.notify_all();
    tick_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
    if (watch_.joinable())
        watch_.join();
}
