// Alerting wired into the collector: the rules file read and read again, changes handed to the engine's queue, the destinations and the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "alerts/evaluate.h"
#include "alerts/notify.h"
#include "options.h"
#include "store/queue.h"
#include "rp_probe_names.h"

constexpr int PC_ALERT_LOG_PER_SEC = 20;  // changes said on standard error each second; the rest are counted

class pc_alerting {
public:
    // store: alert changes go to the engine's queue too.
    // names: what scopes and alerts name probes by; the rules are read with
    // the names in force, so read the names first when both are read again.
    pc_alerting(const pc_options &o, pc_queue &q, bool store, const rp_probe_names_slot &names);
    ~pc_alerting();

    // Reads the rules file and checks the destinations. On a bad file every
    // error is in errs ("FILE:LINE: what is wrong"); false.
    bool open(std::vector<std::string> *errs);
    void start();
    // Stops the silence checks, then gives the destinations until deadline.
    void stop(std::chrono::steady_clock::time_point deadline);

    // The receiver's callback, for every good report.
    void take(const rp_ip &addr, std::uint16_t port, const rp_report &r, rp_seq_event ev, const rp_seq &s,
              double wall, double mono)
    {
        alerts_->take(addr, port, r, ev, s, wall, mono);
    }
    // SIGHUP: the file again; a bad one leaves the rules in force and says why.
    bool reload();

    const pc_alerts &alerts() const { return *alerts_; }
    void metrics_text(std::string &out) const;

private:
    void changed(const std::vector<pc_alert> &changes);
    rp_probe_names_ref names_in_force() const;
    // Gives each change, or alert firing already, its probe's name.
    void name(std::vector<pc_alert> &changes);
    void say(const std::vector<pc_alert> &changes);

    const pc_options &o_;
    const rp_probe_names_slot &names_;
    pc_queue &q_;
    bool store_;
    std::unique_ptr<pc_alerts> alerts_;
    std::unique_ptr<pc_notify> notify_;
    std::atomic<std::uint64_t> reloads_ok_{0};
    std::atomic<std::uint64_t> reloads_failed_{0};

    std::mutex fired_m_;  // changes come from two threads
    std::unordered_map<std::string, std::string> fired_names_;  // firing alert -> the name it fired with

    std::mutex log_m_;  // the log's allowance: changes come from two threads
    std::int64_t log_second_ = 0;
    int log_said_ = 0;
    std::uint64_t log_unsaid_ = 0;
};
