// The writer thread: takes batches off the queue and stores each exactly once, retrying with backoff.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc_clickhouse.h"
#include "pc_metrics.h"
#include "pc_queue.h"
#include "pc_rows.h"
#include "pc_schema.h"

constexpr std::size_t PC_BATCH_ROWS = 100000;  // rows per batch at most
constexpr auto PC_BATCH_WAIT = std::chrono::seconds(1);
constexpr auto PC_BACKOFF_MIN = std::chrono::milliseconds(100);
constexpr auto PC_BACKOFF_MAX = std::chrono::seconds(5);
constexpr auto PC_RETAIN_EVERY = std::chrono::hours(1);

struct pc_writer_config {
    std::string url;
    pc_schema schema;
    std::size_t queue_rows;
    std::uint32_t retain_days;  // 0: keep everything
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
    // then gives up; returns the rows that were not stored.
    std::uint64_t finish(std::chrono::steady_clock::time_point deadline);

private:
    void run();
    bool ensure_schema();
    bool store(pc_batch &b);
    bool store_part(const pc_part &p, std::uint64_t id);
    void retain();
    // Sleeps the backoff, grown for next time; false once the stop deadline has passed.
    bool back_off(std::chrono::milliseconds &delay);
    bool past_deadline();
    void note_error(const std::string &what);

    pc_writer_config c_;
    pc_queue &q_;
    pc_metrics &m_;
    pc_clickhouse ch_;
    std::thread t_;
    std::size_t batch_rows_;
    bool schema_ok_ = false;
    std::uint64_t next_id_;
    std::uint64_t lost_ = 0;
    std::chrono::steady_clock::time_point last_error_msg_{};
    std::uint64_t errors_unreported_ = 0;
    std::chrono::steady_clock::time_point next_retain_{};
    std::chrono::steady_clock::time_point last_ping_{};
    std::mutex dl_m_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};
