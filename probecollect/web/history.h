// What the web page reads from memory: each probe's newest report and health, and a bounded ring of its recent reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rp_addr.h"
#include "rp_datagram.h"
#include "rp_seq.h"

constexpr std::size_t PC_RING_REPORTS = 3600;        // reports kept per probe: an hour at one a second
constexpr std::size_t PC_RING_BUDGET = 4000000;      // report slots for all probes together (168 bytes each)
constexpr std::size_t PC_HISTORY_KEYS = 1000000;     // distinct keys the rings may refer to, all probes together

// The health and newest report of one probe, as the fleet table shows it.
struct pc_live {
    rp_ip addr;
    std::uint16_t port;
    rp_report last;         // newest in-order report
    rp_seq seq;             // sequence state after the newest report
    double heard;           // wall-clock seconds of the newest good datagram
    double first_heard;
    std::uint64_t bad;      // refused datagrams from this sender
    std::size_t ring;       // reports held for its charts
};

// One key summed over a range, with the probes it was seen on.
struct pc_top_entry {
    rp_record rec;          // type and key words; size unused
    std::uint64_t bytes;
    std::uint64_t nprobes;
    std::vector<std::string> probes;  // some of them, at most PC_TOP_PROBES
};
constexpr std::size_t PC_TOP_PROBES = 10;

// Bytes per step of each key, over times from, from + step, ...
struct pc_series {
    std::uint32_t from;
    std::uint32_t step;
    std::size_t points;
    std::vector<rp_record> keys;
    std::vector<std::vector<std::uint64_t>> bytes;  // [key][point]
};

// Which probe a question is about: one, or all of them.
struct pc_probe_sel {
    bool all = true;
    rp_ip addr{};
    std::uint16_t port = 0;
};

class pc_history {
public:
    // ring_reports 0: no charts from memory (an engine holds the data).
    explicit pc_history(std::size_t ring_reports = PC_RING_REPORTS, std::size_t budget = PC_RING_BUDGET);

    // Called by the receiver for every good report, with the probe's state after it.
    void take(const rp_ip &addr, std::uint16_t port, const rp_report &r, rp_seq_event ev, const rp_seq &s,
              std::uint64_t bad, double wall);

    std::size_t probes() const;
    std::vector<pc_live> fleet() const;
    bool probe(const rp_ip &addr, std::uint16_t port, pc_live *out) const;
    // Newest report time stamp of one probe or of all; 0 before the first.
    std::uint32_t latest(const pc_probe_sel &sel) const;
    // Oldest time stamp still held for one probe or any; 0 when none.
    std::uint32_t oldest(const pc_probe_sel &sel) const;
    std::size_t ring_reports() const { return ring_max_; }
    bool ring_full() const { return used_.load() >= budget_; }

    // Over [from, to) of the report time stamps, from the rings. hosts picks the table.
    std::vector<pc_top_entry> top(const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, bool hosts,
                                  std::size_t limit) const;
    // keys: distinct. Each report's bytes are spread over the seconds it
    // covers (pc_spread), so reports stamped after to count in part.
    pc_series series(const pc_probe_sel &sel, std::uint32_t from, std::uint32_t to, std::uint32_t step,
                     const std::vector<rp_record> &keys) const;

    // Times the rings were emptied because they named too many distinct keys.
    std::uint64_t resets() const { return resets_.load(); }

private:
    // A key of the shared table and whether it is a host, in one word.
    static constexpr std::uint32_t HOST_BIT = 0x80000000u;
    struct slot {
        std::uint32_t ts;
        std::uint8_t n;
        std::uint16_t span;                  // seconds the report covers, ending at ts
        std::uint32_t ref[RP_MAX_RECORDS];   // HOST_BIT | index into the key table
        std::uint32_t bytes[RP_MAX_RECORDS];
    };
    struct entry {
        mutable std::mutex m;
        pc_live live{};
        std::vector<slot> ring;
        std::size_t head = 0;                // oldest slot once the ring is full
    };
    struct key_words {
        std::uint32_t w[5];                  // type, then the key words
        bool operator==(const key_words &o) const;
    };
    struct key_hash {
        std::size_t operator()(const key_words &k) const;
    };

    // The key's place in the table, added when new; false when the table is full.
    bool intern(const rp_record &rec, std::uint32_t *ref);
    // The keys of refs, for an answer; false when the table was emptied meanwhile.
    bool keys_of(std::uint64_t gen, const std::vector<std::uint32_t> &idx, std::vector<rp_record> *out) const;
    void reset_all();
    template <typename Fn> void each(const pc_probe_sel &sel, Fn fn) const;

    std::size_t ring_max_;
    std::size_t budget_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::uint64_t> resets_{0};
    mutable std::shared_mutex m_;            // the table of probes; each entry has its own lock
    std::unordered_map<rp_peer, std::unique_ptr<entry>> probes_;
    // One key table for all probes, so that questions over the fleet add up
    // plain indices. Lock order: keys, then probes, then an entry; a reader
    // never takes the keys while it holds an entry.
    mutable std::shared_mutex km_;
    std::vector<rp_record> keys_;
    std::unordered_map<key_words, std::uint32_t, key_hash> key_index_;
    std::atomic<std::uint32_t> nkeys_{0};
    std::atomic<std::uint64_t> key_gen_{0};  // goes up when the table is emptied
};

// The key words and type as a map key.
std::string pc_key_id(const rp_record &rec);
