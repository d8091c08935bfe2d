// The writers: several streams of inserts taking batches off the spool and the queue, each batch stored exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/clickhouse.h"
#include "metrics.h"
#include "store/queue.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/spool.h"

constexpr std::size_t PC_BATCH_ROWS = 100000;  // rows per insert at most
constexpr unsigned PC_DEFAULT_WRITERS = 8;
constexpr unsigned PC_MAX_WRITERS = 64;
constexpr auto PC_BATCH_WAIT = std::chrono::seconds(1);
constexpr auto PC_BACKOFF_MIN = std::chrono::milliseconds(100);
// Between two looks for an engine that is away: it is used again within
// this of its return.
constexpr auto PC_BACKOFF_MAX = std::chrono::milliseconds(500);
constexpr auto PC_RETAIN_EVERY = std::chrono::hours(1);
// Batch ids of one look-up, as text, at most: well inside the engine's
// default limit on a query's length (256 kB), and halved for a smaller one.
constexpr std::size_t PC_LOOKUP_BYTES = 64 << 10;
// A spooled job whose look-up the engine refused waits this long, letting
// the blocks behind it go first.
constexpr auto PC_LOOKUP_HOLD_BACK = std::chrono::seconds(5);

struct pc_writer_config {
    std::string url;
    pc_schema schema;
    std::size_t queue_rows;
    std::uint32_t retain_days;  // 0: keep everything
    unsigned writers = PC_DEFAULT_WRITERS;
    pc_spool *spool = nullptr;  // none: batches wait in memory
};

// Batches worked on together: one insert per table and day.
struct pc_job {
    std::vector<pc_batch> batches;
    std::vector<bool> maybe_sent;        // per batch: ask the engine before inserting
    std::vector<std::uint64_t> tickets;  // of the spool, when they came from it
    std::size_t queue_rows = 0;          // rows taken off the memory queue
    std::size_t queue_items = 0;         // in that many items
    bool hold_back = false;              // the engine refused its look-up: others go first
};

// What a look-up found of one batch in one table: its rows in all, and on a
// cluster each shard's rows of each probe (a probe's rows go to one shard).
struct pc_found {
    unsigned long long rows = 0;
    std::vector<std::pair<std::string, unsigned long long>> shards;  // probe, rows: a line per shard holding some
};

class pc_writer {
public:
    pc_writer(const pc_writer_config &c, pc_queue &q, pc_metrics &m);
    ~pc_writer();

    // Checks the URL. The engine itself may still be away: the schema is
    // made once it answers.
    bool open(std::string *err);
    void start();
    // The queue must be closed first. Writes what is left until deadline,
    // then gives up, spooling what it holds where there is a spool; returns
    // the rows that were neither stored nor spooled.
    std::uint64_t finish(std::chrono::steady_clock::time_point deadline);

    // True while the engine is taken to be away: what arrives belongs in the spool.
    bool engine_away() const { return away_.load(); }

private:
    struct lane {
        pc_clickhouse ch;
        std::thread t;
        unsigned index = 0;
        std::chrono::steady_clock::time_point last_ping{};
    };
    enum class outcome { stored, failed, stopped };

    void run(lane &ln);
    bool next_job(lane &ln, pc_job &j, std::vector<pc_item> &items);
    outcome store(lane &ln, pc_job &j);
    outcome store_key(lane &ln, pc_job &j, pc_table table, std::uint32_t day);
    // After a failure with a spool: the job's batches go to it (those it
    // cannot take stay in j).
    void keep(pc_job &j);
    bool ensure_schema(lane &ln);
    bool wait_for_engine(lane &ln);
    void failed_attempt();
    void retain(lane &ln);
    void add_loss_events(pc_job &j);
    // Sleeps up to d; false once the stop deadline has passed.
    bool pause(std::chrono::milliseconds d);
    bool past_deadline();
    // away: the failure says the engine cannot be used now, which pauses
    // every writer; a refusal of one job's query does not.
    void note_error(const std::string &what, bool away = true);
    // Which of the batches with the given ids lie in the table, and with how
    // many rows, asked in look-ups that fit the engine's limit on a query.
    bool count_stored(lane &ln, pc_table table, const std::vector<std::uint64_t> &ids,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>> &spans,
                      std::map<std::uint64_t, pc_found> &found, pc_ch_result *failed);
    // A batch's part against what each shard holds of it.
    enum class shard_verdict { whole, partial, copies };
    static shard_verdict judge_shards(pc_table table, const pc_part &p, const pc_found &f, std::string *why);
    // More rows of a batch than it holds: said once, counted every time.
    void found_copies(pc_table table, std::size_t rows, unsigned long long found, const std::string &why);
    std::atomic<bool> said_copies_{false};

    pc_writer_config c_;
    pc_queue &q_;
    pc_metrics &m_;
    std::vector<std::unique_ptr<lane>> lanes_;
    std::size_t batch_rows_;
    // Fills the roll-ups still owed a batch's part of table t from its rows;
    // false (said) when one fails, those done already no longer owed.
    bool fill_owed(lane &ln, pc_table t, std::uint64_t id, std::uint32_t tmin, std::uint32_t tmax);

    // Roll-ups an insert failed inside, by batch and table: the failing
    // view and the views after it, which did not see the rows that its
    // source table kept.
    std::mutex owed_m_;
    std::map<std::pair<std::uint64_t, int>, std::vector<std::string>> owed_;
    std::atomic<bool> schema_ok_{false};
    std::atomic<std::size_t> lookup_bytes_{PC_LOOKUP_BYTES};
    std::atomic<bool> away_{true};
    std::atomic<std::uint64_t> lost_{0};
    std::mutex schema_m_;

    std::mutex err_m_;  // the messages about failures, and the pause between tries
    std::chrono::steady_clock::time_point last_error_msg_{};
    std::uint64_t errors_unreported_ = 0;
    std::chrono::milliseconds backoff_ = PC_BACKOFF_MIN;
    std::chrono::steady_clock::time_point next_try_{};

    std::chrono::steady_clock::time_point next_retain_{};
    std::mutex dl_m_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};
