// The receiving threads: one reads the socket, one checks every datagram, one
// keeps each probe's sequence state and queues rows; none waits for the engine.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "metrics.h"
#include "options.h"
#include "receive/handoff.h"
#include "receive/trust.h"
#include "store/queue.h"
#include "rp_probe_names.h"
#include "rp_senders.h"
#include "rp_seq.h"
#include "rp_trust.h"

constexpr std::size_t PC_MAX_PROBES = 1 << 20;   // probes tracked at once; later newcomers are counted and refused
constexpr std::size_t PC_PROBE_METRICS = 1000;   // probes with gauges of their own in /metrics
constexpr std::size_t PC_PENDING_MAX = 4096;     // senders with refused datagrams gathered between two event rows
constexpr int PC_DRAIN_MAX = 4096;               // datagrams read before the queue gets them
constexpr std::size_t PC_BATCH = 512;            // datagrams handed from one thread to the next at once
constexpr std::size_t PC_RAW_BYTES = 256 * 1024;  // their bytes, read and not yet checked; holds the largest
constexpr std::size_t PC_BATCHES_WAITING = 8;     // batches handed over and not yet taken; then a thread waits

struct pc_probe {
    rp_seq seq;
    // Refused datagrams, those from before its first good report included;
    // most probes never send one, so the counts are made at the first.
    std::unique_ptr<rp_bad_counts> badc;
};

// Called on the taking thread for every good report, with the probe's
// state after it and its count of refused datagrams; it must not block.
using pc_report_fn = std::function<void(const rp_ip &addr, std::uint16_t port, const rp_report &r, rp_seq_event ev,
                                        const rp_seq &s, std::uint64_t bad)>;

class pc_receiver {
public:
    // store: queue rows for the writer (false without an engine).
    pc_receiver(const pc_options &o, pc_queue &q, pc_metrics &m, bool store);
    ~pc_receiver();

    // Opens the socket; -1 with err filled on failure. Returns the receive
    // buffer size the kernel granted.
    int open(std::string *err);
    void start();
    // Stops reading and queues what it gathered.
    void stop();

    std::size_t probes();
    // Set before start.
    void on_report(pc_report_fn fn) { on_report_ = std::move(fn); }
    // With keys, only reports signed with one of them are taken; names give
    // the probes' names that a key's senders may list. Set before start.
    void trust(const pc_trust *t, const rp_probe_names_slot *names)
    {
        trust_ = t;
        names_ = names;
    }
    // What the store says each key and probe sent last (see pc_epochs_sql's
    // lines); before start. Returns how many lines were taken.
    std::size_t seed_replay(const std::string &tsv);
    // Per-probe gauges, for the first PC_PROBE_METRICS probes heard.
    void probe_metrics(std::string &out);

private:
    struct pending_key {
        rp_ip addr;
        std::uint16_t port;
        bool foreign;
        int verdict;
        bool operator<(const pending_key &o) const
        {
            return std::tie(addr, port, foreign, verdict) < std::tie(o.addr, o.port, o.foreign, o.verdict);
        }
    };

    // Datagrams as read, on their way to the check.
    struct raw_batch {
        struct entry {
            rp_peer from;
            std::uint32_t at;
            std::uint32_t len;
        };
        std::size_t n = 0;
        std::size_t used = 0;
        void clear() { n = used = 0; }
        std::array<entry, PC_BATCH> e;
        std::array<std::uint8_t, PC_RAW_BYTES> bytes;
    };
    // Reports that passed every check, on their way to be taken.
    struct checked {
        rp_peer from;
        rp_epoch_event epoch;
        rp_report rep;
    };
    struct checked_batch {
        std::size_t n = 0;
        void clear() { n = 0; }
        std::array<checked, PC_BATCH> items;
    };

    static void on_read_cb(void *ctx, const std::uint8_t *data, std::size_t len, const rp_peer &from);
    void on_read(const std::uint8_t *data, std::size_t len, const rp_peer &from);
    void on_datagram(const std::uint8_t *data, std::size_t len, const rp_peer &from);
    void take(const checked &c);
    void refused(const rp_ip &addr, std::uint16_t port, bool foreign, int verdict);
    void flush_pending();
    void push_out(std::vector<pc_item> &out);
    void run();
    void run_checker();
    void run_taker();

    const pc_options &o_;
    pc_queue &q_;
    pc_metrics &m_;
    bool store_;
    int fd_ = -1;
    std::thread t_;        // reads
    std::thread checker_;  // checks what was read
    std::thread taker_;    // takes what was checked
    std::atomic<bool> stop_{false};

    // Reading, checking (the signature above all) and taking run side by
    // side, each on its own thread; the batches keep the order in which the
    // datagrams came.
    pc_handoff<raw_batch> raw_{PC_BATCHES_WAITING};
    pc_handoff<checked_batch> checked_{PC_BATCHES_WAITING};
    std::unique_ptr<raw_batch> reading_;      // the reader's
    std::unique_ptr<checked_batch> filling_;  // the checker's

    std::mutex m_probes_;  // the probe table; the HTTP server reads it
    std::unordered_map<rp_peer, pc_probe> probes_;
    std::vector<rp_peer> metric_probes_;
    rp_badtab bad_;

    const pc_trust *trust_ = nullptr;
    const rp_probe_names_slot *names_ = nullptr;
    rp_keyring_ref keys_;             // the checking thread's copy of the keys in force
    std::uint64_t keys_gen_ = 0;
    rp_replay_table replay_;          // the checking thread's alone

    std::map<pending_key, std::uint64_t> pending_;  // refused datagrams not yet an event row
    std::uint64_t pending_other_ = 0;               // those past the bound of pending_
    std::vector<pc_item> refused_out_;              // the checker's rows
    std::vector<pc_item> out_;                      // the taker's rows
    pc_report_fn on_report_;
};
