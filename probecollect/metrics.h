// The collector's own counters and their Prometheus text form.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "rp_datagram.h"
#include "rp_seq.h"

// Upper bounds of the insert latency buckets, seconds.
constexpr double PC_LATENCY_BOUNDS[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr int PC_NBOUNDS = static_cast<int>(sizeof PC_LATENCY_BOUNDS / sizeof PC_LATENCY_BOUNDS[0]);

struct pc_metrics {
    std::atomic<std::uint64_t> datagrams{0};                 // every datagram read
    std::atomic<std::uint64_t> bad[RP_NVERDICTS] = {};      // refused, by reason (RP_OK unused)
    std::atomic<std::uint64_t> foreign{0};                   // from outside the -from networks
    std::atomic<std::uint64_t> reports[RP_SEQ_NEVENTS] = {}; // good reports by what they did to the sequence
    std::atomic<std::uint64_t> probes_refused{0};            // reports of new senders past the probe bound
    std::atomic<std::uint64_t> rows_queued{0};
    std::atomic<std::uint64_t> rows_inserted{0};
    std::atomic<std::uint64_t> insert_errors{0};
    std::atomic<std::uint64_t> retries_landed{0};            // retried batches found stored already
    std::atomic<std::uint64_t> lookup_copies{0};             // batches a look-up found more rows of than they hold
    std::atomic<std::uint64_t> latency_buckets[PC_NBOUNDS + 1] = {};
    std::atomic<std::uint64_t> latency_count{0};
    std::atomic<std::uint64_t> latency_sum_us{0};
    std::atomic<std::uint32_t> kernel_drops{0};              // the socket's own count
    std::atomic<bool> engine_up{false};
};

void pc_observe_latency(pc_metrics &m, double seconds);

// Appends the collector's counters. dropped and depth come from the queue, probes from the receiver.
void pc_metrics_text(const pc_metrics &m, std::uint64_t dropped_rows, std::uint64_t queue_rows, std::uint64_t probes,
                     std::string &out);

// The Prometheus text form, for every part of the collector that has figures of its own:
// the HELP and TYPE lines of a metric, then its samples, a sample being the name and its labels.
void pc_metric_head(std::string &out, const char *name, const char *type, const char *help);
void pc_metric_line(std::string &out, std::string_view sample, std::uint64_t v);
void pc_metric_line(std::string &out, const char *name, const char *labels, std::uint64_t v);
// A label value as the text form wants it between its quotes: \\, \" and \n
// escaped. Every value that comes from outside (a rule, a destination, a
// probe's name) goes through it.
std::string pc_metric_label(std::string_view v);
