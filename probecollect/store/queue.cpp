// The bounded queue between the receiver and the writer, bounded by the memory of its items; the oldest go first when it is full.
#include "store/queue.h"

// Keeps items in arrival order under a bound that charges PC_ITEM_CHARGE for each, however many
// rows it carries. What take() hands out still counts as in flight until done() or put_back()
// settles it, so a batch needs one of the two. When room is short the oldest queued items go
// first, and put_back() drops what no longer fits. Drops are counted in rows. One mutex guards the
// state, and the waiting calls share one condition variable.
void pc_queue::push(std::vector<pc_item> &items)
{
    if (items.empty())
        return;
    {
        std::lock_guard<std::mutex> l(m_);
        for (pc_item &it : items) {
            const std::size_t n = pc_item_rows(it);
            // With room for 10 items, 6 queued and 4 in flight, one more would make 11: the front
            // one goes, and 5 + 4 + 1 fits.
            while (!q_.empty() && (q_.size() + inflight_items_ + 1) * PC_ITEM_CHARGE > max_rows_) {
                const std::size_t old = pc_item_rows(q_.front());
                q_.pop_front();
                rows_ -= old;
                dropped_ += old;
                unreported_ += old;
            }
            if ((q_.size() + inflight_items_ + 1) * PC_ITEM_CHARGE > max_rows_) {
                // The writer's batch alone fills the bound: the newest is what goes.
                dropped_ += n;
                unreported_ += n;
                continue;
            }
            q_.push_back(std::move(it));
            rows_ += n;
        }
    }
    items.clear();
    // The writers and the spill thread wait on this, for different amounts.
    cv_.notify_all();
}

std::size_t pc_queue::take(std::vector<pc_item> &out, std::size_t rows_wanted, std::size_t max_rows,
                           std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> l(m_);
    // A count rather than a flag: each waiting thread compares it with its own copy, so one wake()
    // reaches them all and nobody has to reset it.
    const std::uint64_t woken = wakes_;
    cv_.wait_until(l, deadline, [&] { return closed_ || rows_ >= rows_wanted || wakes_ != woken; });
    std::size_t taken = 0;
    std::size_t items = 0;
    while (!q_.empty()) {
        const std::size_t n = pc_item_rows(q_.front());
        // The first item is taken whatever its size, or one larger than max_rows would block the
        // queue for good.
        if (taken > 0 && (taken + n > max_rows || (items + 1) * PC_ITEM_CHARGE > max_rows))
            break;
        out.push_back(std::move(q_.front()));
        q_.pop_front();
        rows_ -= n;
        taken += n;
        items++;
    }
    inflight_ += taken;
    inflight_items_ += items;
    return taken;
}

void pc_queue::done(std::size_t rows, std::size_t items)
{
    std::lock_guard<std::mutex> l(m_);
    // Held at zero, as an unsigned count would wrap to a huge value.
    inflight_ -= rows < inflight_ ? rows : inflight_;
    inflight_items_ -= items < inflight_items_ ? items : inflight_items_;
}

void pc_queue::put_back(std::vector<pc_item> &items, std::size_t rows)
{
    {
        std::lock_guard<std::mutex> l(m_);
        // Taken out of flight before the loop; otherwise items put back would be charged twice and
        // dropped too early.
        inflight_ -= rows < inflight_ ? rows : inflight_;
        inflight_items_ -= items.size() < inflight_items_ ? items.size() : inflight_items_;
        // Newest first onto the front, so the oldest ends up in front.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            const std::size_t n = pc_item_rows(*it);
            if ((q_.size() + inflight_items_ + 1) * PC_ITEM_CHARGE > max_rows_) {
                // Older than everything queued: these are the ones to go.
                dropped_ += n;
                unreported_ += n;
                continue;
            }
            q_.push_front(std::move(*it));
            rows_ += n;
        }
    }
    items.clear();
    cv_.notify_one();
}

void pc_queue::wait_load(std::size_t charged, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> l(m_);
    // Only queued items count here, not those in flight.
    cv_.wait_until(l, deadline, [&] { return closed_ || q_.size() * PC_ITEM_CHARGE >= charged; });
}

std::size_t pc_queue::load()
{
    std::lock_guard<std::mutex> l(m_);
    return q_.size() * PC_ITEM_CHARGE;
}

void pc_queue::wake()
{
    {
        std::lock_guard<std::mutex> l(m_);
        // Changed under the lock, so a waiter cannot test the old value and then sleep through the
        // notify.
        wakes_++;
    }
    cv_.notify_all();
}

void pc_queue::close()
{
    {
        std::lock_guard<std::mutex> l(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool pc_queue::closed()
{
    std::lock_guard<std::mutex> l(m_);
    return closed_;
}

std::size_t pc_queue::rows()
{
    std::lock_guard<std::mutex> l(m_);
    return rows_;
}

std::size_t pc_queue::held_rows()
{
    std::lock_guard<std::mutex> l(m_);
    return rows_ + inflight_;
}

std::uint64_t pc_queue::dropped_rows()
{
    std::lock_guard<std::mutex> l(m_);
    return dropped_;
}

std::uint64_t pc_queue::take_unreported_drops()
{
    std::lock_guard<std::mutex> l(m_);
    // Read and cleared under one lock, so a dropped row is handed out once; dropped_ keeps the
    // running total.
    const std::uint64_t n = unreported_;
    unreported_ = 0;
    return n;
}
