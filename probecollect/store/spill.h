// The spill thread: moves what the memory queue holds to the spool while the engine is away or behind, and syncs the spool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "store/queue.h"
#include "store/rows.h"
#include "store/spool.h"

constexpr auto PC_SPILL_EVERY = std::chrono::milliseconds(100);  // how long rows wait in memory while the engine is away
constexpr auto PC_SYNC_EVERY = std::chrono::seconds(1);           // what a power loss can take of the spool

class pc_spill {
public:
    // away: whether the engine is taken to be away now.
    pc_spill(pc_queue &q, pc_spool &s, std::size_t queue_rows, std::size_t batch_rows, std::function<bool()> away);
    ~pc_spill();
    void start();
    // Spools everything still in memory, syncs, and stops.
    void finish();

private:
    void run();
    // Moves the oldest queued rows to the spool until no more than keep are
    // left in memory; false when the spool took none of a batch.
    bool spill_down_to(std::size_t keep);

    pc_queue &q_;
    pc_spool &s_;
    std::size_t queue_rows_;
    std::size_t batch_rows_;
    std::function<bool()> away_;
    std::vector<pc_item> items_;  // taken off the queue, kept with its memory between passes
    pc_batch b_;                  // the block being made, likewise
    std::thread t_;
    std::mutex m_;
    bool stop_ = false;
};
