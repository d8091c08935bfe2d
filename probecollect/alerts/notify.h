// Delivery of alert changes: one thread per destination, Alertmanager's v2 API and webhooks, each with a bounded queue, retries and counts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/evaluate.h"

constexpr std::size_t PC_NOTIFY_QUEUE = 20000;        // changes waiting for one destination before they coalesce by alert
constexpr std::size_t PC_AM_BATCH = 500;              // alerts in one POST to Alertmanager
constexpr auto PC_AM_RESEND = std::chrono::seconds(60);  // firing alerts sent again this often
constexpr int PC_AM_EXPIRY_RESENDS = 4;               // a firing alert not sent again for this many resends ends
constexpr int PC_WEBHOOK_TRIES = 5;                   // a change given up after this many failed POSTs
constexpr auto PC_NOTIFY_BACKOFF_MIN = std::chrono::milliseconds(500);
constexpr auto PC_NOTIFY_BACKOFF_MAX = std::chrono::seconds(30);

enum pc_dest_kind : int { PC_DEST_ALERTMANAGER, PC_DEST_WEBHOOK };

// What one destination did, for /metrics.
struct pc_dest_stats {
    std::string where;              // scheme://host:port, never its path, query or credentials
    pc_dest_kind kind;
    std::uint64_t delivered = 0;    // alerts taken by Alertmanager, changes taken by a webhook
    std::uint64_t failed = 0;       // POSTs that failed
    std::uint64_t given_up = 0;     // changes dropped after their tries, or refused by the receiver
    std::uint64_t coalesced = 0;    // changes a newer change of their alert stood in for, in a full queue
    std::size_t queued = 0;
};

// Alertmanager's v2 body for alerts: one JSON array. now: Unix seconds of
// sending. startsAt and endsAt are the collector's clock; the probe's time
// stamps are the annotations started and ended.
std::string pc_am_body(const std::vector<pc_alert> &alerts, double now);
// A webhook's body for one change; now: Unix seconds of sending, in it as "sent".
std::string pc_webhook_body(const pc_alert &a, double now);
// The X-Probecollect-Signature value of a body: "sha256=" and the HMAC-SHA-256 of body with key, in hex.
std::string pc_webhook_signature(const std::string &key, const std::string &body);
// Unix seconds as RFC 3339 in UTC, with milliseconds.
std::string pc_rfc3339(double t);

class pc_notify {
public:
    // webhook_key: signs each webhook POST; empty: they go unsigned.
    pc_notify(const std::vector<std::string> &alertmanagers, const std::vector<std::string> &webhooks,
              const std::string &webhook_key = "");
    ~pc_notify();
    pc_notify(const pc_notify &) = delete;
    pc_notify &operator=(const pc_notify &) = delete;

    // Checks every URL; false with err naming the first that is not one.
    bool open(std::string *err);
    void start();
    // Gives each destination until deadline to send what it holds, then stops it.
    void stop(std::chrono::steady_clock::time_point deadline);

    // Before start: alerts firing already (taken up after a restart), which
    // Alertmanager is told of again as firing and webhooks are not.
    void seed(const std::vector<pc_alert> &firing);
    // Queues changes for every destination; never waits for a delivery.
    void push(const std::vector<pc_alert> &changes);
    std::vector<pc_dest_stats> stats() const;
    bool empty() const { return dests_.empty(); }

private:
    struct dest;
    void run(dest &d);
    void run_webhook(dest &d, std::unique_lock<std::mutex> &l);
    void run_alertmanager(dest &d, std::unique_lock<std::mutex> &l);

    std::vector<std::unique_ptr<dest>> dests_;
    std::string webhook_key_;
};

// Appends the delivery counters of every destination.
void pc_notify_metrics_text(const std::vector<pc_dest_stats> &s, std::string &out);
