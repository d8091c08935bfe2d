// Batches (anything with clear()) passed from one receiving thread to the next, in order, with a
// bound on how many wait: a stage that falls behind makes the one before it
// wait, and in the end the socket's buffer holds what comes meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

template <typename Batch>
class pc_handoff {
public:
    explicit pc_handoff(std::size_t max_waiting) : max_(max_waiting) {}

    // A batch to fill: one given back, or a new one. Batches are never freed
    // while the receiver runs; at most max_waiting + 2 of them exist.
    std::unique_ptr<Batch> fresh()
    {
        std::lock_guard<std::mutex> l(m_);
        return fresh_locked();
    }

    // Hands b over, waiting while max_waiting batches wait; b becomes a
    // fresh batch.
    void put(std::unique_ptr<Batch> &b)
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return waiting_.size() < max_; });
        waiting_.push_back(std::move(b));
        b = fresh_locked();
        l.unlock();
        cv_.notify_all();
    }

    // The oldest batch handed over; nullptr after wait without one, or once
    // closed and empty (then *done is set).
    std::unique_ptr<Batch> get(std::chrono::milliseconds wait, bool *done)
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, wait, [this] { return !waiting_.empty() || closed_; });
        *done = waiting_.empty() && closed_;
        if (waiting_.empty())
            return nullptr;
        std::unique_ptr<Batch> b = std::move(waiting_.front());
        waiting_.pop_front();
        l.unlock();
        cv_.notify_all();
        return b;
    }

    void give_back(std::unique_ptr<Batch> b)
    {
        std::lock_guard<std::mutex> l(m_);
        spare_.push_back(std::move(b));
    }

    // Nothing more comes; get() returns what waits, then says done.
    void close()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::unique_ptr<Batch> fresh_locked()
    {
        std::unique_ptr<Batch> b;
        if (!spare_.empty()) {
            b = std::move(spare_.back());
            spare_.pop_back();
        } else {
            b = std::make_unique<Batch>();
        }
        b->clear();
        return b;
    }

    const std::size_t max_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Batch>> waiting_;
    std::vector<std::unique_ptr<Batch>> spare_;
    bool closed_ = false;
};
