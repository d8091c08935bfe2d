// The spill thread: moves what the memory queue holds to the spool while the engine is away or behind, and syncs the spool.
#include "store/spill.h"

#include <algorithm>
#include <pthread.h>
#include <vector>

#include "store/rows.h"

namespace {

constexpr auto FULL_PAUSE = std::chrono::seconds(1);  // before trying a full spool again

} // namespace

pc_spill::pc_spill(pc_queue &q, pc_spool &s, std::size_t queue_rows, std::size_t batch_rows,
                   std::function<bool()> away)
    : q_(q), s_(s), queue_rows_(queue_rows), batch_rows_(batch_rows), away_(std::move(away))
{
}

pc_spill::~pc_spill()
{
    finish();
}

void pc_spill::start()
{
    t_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pc-spill");
        run();
    });
}

void pc_spill::finish()
{
    {
        std::lock_guard<std::mutex> l(m_);
        if (stop_ && !t_.joinable())
            return;
        stop_ = true;
    }
    q_.wake();
    if (t_.joinable())
        t_.join();
    spill_down_to(0);
    s_.sync();
}

bool pc_spill::spill_down_to(std::size_t keep)
{
    std::vector<pc_item> &items = items_;
    for (;;) {
        const std::size_t queued = q_.load();
        if (queued <= keep)
            return true;
        items.clear();
        const std::size_t want = std::min(batch_rows_, queued - keep);
        const std::size_t n = q_.take(items, 0, want, std::chrono::steady_clock::now());
        if (n == 0)
            return true;
        // One batch made again each time in the same memory: a block of
        // megabytes freed and taken anew costs the kernel fresh zeroed pages.
        pc_batch_reuse(b_);
        pc_batch &b = b_;
        b.id = pc_new_batch_id();
        b.rows_hint = n;
        for (const pc_item &it : items)
            pc_batch_add(b, it);
        if (!s_.append(b, false)) {
            // Full or failing: the rows go back, and the queue's bound drops
            // the oldest as it would without a spool.
            q_.put_back(items, n);
            return false;
        }
        q_.done(n, items.size());
        q_.wake();  // a writer waiting on the queue may drain the spool now
    }
}

void pc_spill::run()
{
    auto next_sync = std::chrono::steady_clock::now() + PC_SYNC_EVERY;
    auto next_try = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> l(m_);
            if (stop_)
                break;
        }
        const bool away = away_();
        // Woken early when memory fills faster than the passes come: a
        // quarter of the bound while the engine is away, half while it is
        // only behind.
        q_.wait_load(std::max<std::size_t>(1, away ? queue_rows_ / 4 : queue_rows_ / 2),
                     std::chrono::steady_clock::now() + PC_SPILL_EVERY);
        if (q_.closed())
            std::this_thread::sleep_for(PC_SPILL_EVERY);  // stopping: the wait no longer waits
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_try) {
            // While the engine is away, everything goes to disk, so that a
            // crash of the collector takes nothing that arrived before the
            // last pass; while it is only behind, memory past half its bound
            // goes, down to a quarter.
            bool ok = true;
            if (away_())
                ok = spill_down_to(0);
            else if (q_.load() > queue_rows_ / 2)
                ok = spill_down_to(queue_rows_ / 4);
            if (!ok)
                next_try = now + FULL_PAUSE;
        } else {
            std::this_thread::sleep_for(PC_SPILL_EVERY);
        }
        if (now >= next_sync) {
            s_.sync();
            next_sync = now + PC_SYNC_EVERY;
        }
    }
}
