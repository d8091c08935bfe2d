// The bounded queue between the receiver and the writer, bounded by the memory of its items; the oldest go first when it is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "rp_addr.h"
#include "rp_datagram.h"
#include "rp_seq.h"

// One accepted report: its row in reports and one row per record.
struct pc_report_item {
    rp_ip addr;                // sender
    std::uint16_t port;
    rp_seq_event event;
    std::uint32_t recv_delta;  // 0 where there is nothing to take it from
    std::uint32_t drop_delta;
    std::uint32_t span;        // seconds the report covers (pc_report_span)
    rp_report rep;
};

// One row of events.
struct pc_event_item {
    std::uint32_t time;        // Unix seconds
    rp_ip addr;                // sender, all zero for the collector itself
    std::uint16_t port;
    char kind[16];             // gap, restart, duplicate, bad, foreign, dropped
    char detail[48];           // the reason of a bad datagram, ...
    std::uint64_t count;
};

// One row of alerts: a change of one alert.
struct pc_alert_item {
    std::uint32_t time;        // Unix seconds of the change
    rp_ip addr;                // the probe
    std::uint16_t port;
    bool firing;               // else resolved
    char rule[72];
    char key[48];              // "udp:53", empty for a probe's own figures
    double value;
    double peak;
    double threshold;
    std::uint32_t started;     // Unix seconds
};

struct pc_item {
    bool is_event;
    pc_report_item r;
    pc_event_item e;
    bool is_alert;             // an alert change in a, not a report or an event
    pc_alert_item a;
};

// Rows an item becomes.
inline std::size_t pc_item_rows(const pc_item &it)
{
    // A verified report adds the row of its key and epoch.
    return it.is_event || it.is_alert
               ? 1
               : 1 + static_cast<std::size_t>(it.r.rep.nproto + it.r.rep.nhost) + (it.r.rep.verified ? 1 : 0);
}

// Every item takes the memory of the largest, a report with all its records:
// the queue's bound in rows is a bound in bytes when each item is charged
// as that many rows, whatever it holds (an event, an alert, a report of a
// few records), at sizeof(pc_item) / PC_ITEM_CHARGE bytes a row.
constexpr std::size_t PC_ITEM_CHARGE = 1 + RP_MAX_RECORDS;

class pc_queue {
public:
    explicit pc_queue(std::size_t max_rows) : max_rows_(max_rows) {}

    // Adds items, dropping the oldest queued ones while the items held (the
    // writers' batches included), charged PC_ITEM_CHARGE rows each, would
    // pass the bound. Never blocks on the writer.
    void push(std::vector<pc_item> &items);

    // Waits until rows_wanted rows are queued, the deadline passes, close()
    // was called or wake(); then moves up to max_rows rows into out, and
    // no more items than max_rows charged as above, and counts them as held
    // until done(). Returns the rows taken. Several writers may take at once.
    std::size_t take(std::vector<pc_item> &out, std::size_t rows_wanted, std::size_t max_rows,
                     std::chrono::steady_clock::time_point deadline);
    // Rows taken earlier, in that many items, are stored, spooled or given up.
    void done(std::size_t rows, std::size_t items);
    // Puts taken items back in front, oldest first, as if never taken; rows
    // past the bound go as push() would drop them.
    void put_back(std::vector<pc_item> &items, std::size_t rows);
    // Waits until the queued items, charged as above, reach charged rows,
    // close() or the deadline.
    void wait_load(std::size_t charged, std::chrono::steady_clock::time_point deadline);
    std::size_t load();            // queued items charged as above, the writers' batches not included
    // Ends the waits of take() now, for work that came from elsewhere.
    void wake();

    void close();
    bool closed();

    std::size_t rows();            // queued now, the writer's batch not included
    std::size_t held_rows();       // queued plus the rows taken and not done
    std::uint64_t dropped_rows();  // dropped for want of room, all told
    // Dropped rows not yet written down as an event; reading resets it.
    std::uint64_t take_unreported_drops();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<pc_item> q_;
    std::size_t max_rows_;
    std::size_t rows_ = 0;
    std::size_t inflight_ = 0;
    std::size_t inflight_items_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t unreported_ = 0;
    std::uint64_t wakes_ = 0;
    bool closed_ = false;
};
