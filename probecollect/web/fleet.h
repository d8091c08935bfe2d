// The fleet as the engine holds it: each probe's newest report of the last day, from the roll-ups, behind a short-lived cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/history.h"
#include "store/schema.h"
#include "rp_addr.h"
#include "rp_datagram.h"

constexpr std::uint32_t PC_FLEET_WINDOW = 86400;  // a probe with a stored report this recent belongs to the fleet
constexpr double PC_FLEET_TTL = 1.5;              // seconds an answer of the engine is given again
constexpr double PC_FLEET_STALE = 10;             // seconds an older fleet answer stands while a newer one is asked for
constexpr double PC_FLEET_PATIENCE = 0.5;         // seconds the fleet's question is waited for once the answer held is older
constexpr int PC_FLEET_SECONDS = 3;               // the engine's limit for one fleet question
constexpr std::size_t PC_FLEET_CACHED = 1024;     // answers held at once (the fleet's and single probes')
// A stored report reaches the engine up to a batch (a second) after it
// came, and an insert may take another: the silence of a stored probe,
// judged when the engine was asked, allows for that.
constexpr double PC_STORE_LAG = 3;

// One probe's newest stored report.
struct pc_stored {
    rp_ip addr;
    std::uint16_t port;
    rp_report last;            // its header; rec[] holds the newest stored tables (the top entries only, in a fleet answer)
    std::uint32_t recv_delta;
    std::uint32_t drop_delta;
    std::uint32_t records;     // records the report carried
    char event[12];            // first, next, gap or restart
    double interval;           // seconds per report since its newest (re)start or the window's first report; 0 unknown
    bool have_tables;          // rec[] was filled from the stored records
    std::uint32_t tables_ts;   // the report those are of (an earlier one while the newest's are on their way)
    std::uint32_t tables_seq;
};

// One answer of the engine, or why there is none.
struct pc_fleet_answer {
    bool ok = false;
    std::string error;
    double asked = 0;                // wall-clock seconds of the question
    double took = 0;                 // seconds it took
    std::vector<pc_stored> probes;   // by address, then port
};

// Newest report per probe with a report at or after since, of one probe or of all.
std::string pc_fleet_reports_sql(const pc_schema &s, const pc_probe_sel &sel, std::uint32_t since);
// The newest stored tables per probe; tops: only the first entry of each table.
std::string pc_fleet_records_sql(const pc_schema &s, const pc_probe_sel &sel, std::uint32_t since, bool tops);
// The engine's answers to those, parsed; false when a line does not fit.
bool pc_parse_fleet_reports(const std::string &tsv, std::vector<pc_stored> *out);
// Fills the tables of the probes in sorted out that the answer names.
bool pc_parse_fleet_records(const std::string &tsv, std::vector<pc_stored> *out);

class pc_fleet {
public:
    pc_fleet(std::string url, pc_schema s, double ttl = PC_FLEET_TTL);
    ~pc_fleet();
    pc_fleet(const pc_fleet &) = delete;
    pc_fleet &operator=(const pc_fleet &) = delete;

    // The whole fleet, as the engine held it at most ttl seconds ago; now is
    // the wall clock the window counts back from. Unless may_wait, an
    // answer that would wait on the engine is null, with *later set.
    std::shared_ptr<const pc_fleet_answer> fleet(double now, bool may_wait = true, bool *later = nullptr) const;
    // One probe with its whole tables; no probe in the answer when the engine holds none of the window.
    std::shared_ptr<const pc_fleet_answer> probe(const rp_ip &addr, std::uint16_t port, double now,
                                                 bool may_wait = true, bool *later = nullptr) const;

private:
    struct slot {
        std::shared_ptr<const pc_fleet_answer> a;
        std::chrono::steady_clock::time_point at;
        std::chrono::steady_clock::time_point asked_at;  // when the fleet's question now out went behind
        bool asking = false;
    };
    std::shared_ptr<const pc_fleet_answer> cached(const rp_peer &key, const pc_probe_sel &sel, double now,
                                                  bool behind, bool may_wait, bool *later) const;
    std::shared_ptr<const pc_fleet_answer> ask(const pc_probe_sel &sel, double now) const;
    void ask_behind(slot &s, const rp_peer &key, const pc_probe_sel &sel, double now) const;
    void keep(const rp_peer &key, std::shared_ptr<const pc_fleet_answer> a) const;

    std::string url_;
    pc_schema s_;
    std::chrono::duration<double> ttl_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    mutable std::unordered_map<rp_peer, slot> slots_;
    mutable std::thread behind_;  // the fleet's question asked while older answers are given
};
