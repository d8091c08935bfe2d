// A literal reference of alert evaluation for tests: every rule looked at for every report, no index, no shortcut.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "alerts/evaluate.h"
#include "alerts/rules.h"

class alert_ref {
public:
    explicit alert_ref(pc_rule_set rules) : rules_(std::move(rules.rules)) {}

    // As pc_alerts::take and tick and reload; each returns the changes it made.
    std::vector<pc_alert> take(std::uint32_t addr, std::uint16_t port, const rp_report &r, rp_seq_event ev,
                               const rp_seq &s, double wall);
    std::vector<pc_alert> tick(double wall);
    std::vector<pc_alert> reload(pc_rule_set rules, double wall);
    std::vector<pc_alert> firing() const;
    // Absent keys whose bound counted: at or below the threshold towards firing, at or below clear once firing.
    std::uint64_t absent_judged() const { return absent_; }

private:
    using key = std::tuple<std::string, std::uint64_t, std::uint32_t, std::array<std::uint32_t, 4>>;
    struct state {
        bool firing = false;
        std::uint32_t run = 0;
        double value = 0, peak = 0, last = 0, started = 0;
        std::uint64_t seen = 0;  // the probe's judged report in which the key was last present or judged
    };
    // Resolves every alert of a probe with why, keys only or all, and drops their states.
    void drop(std::uint64_t probe, bool keys_only, double ts, const char *why, std::vector<pc_alert> *out);
    void forget(std::uint64_t probe, double ts, std::vector<pc_alert> *out);
    const pc_rule *rule(const std::string &name) const;
    void apply(const pc_rule &r, const key &k, double v, double ts, std::vector<pc_alert> *out);
    pc_alert alert_of(const pc_rule &r, const key &k, const state &st) const;

    std::vector<pc_rule> rules_;
    std::map<key, state> states_;
    std::map<std::uint64_t, double> heard_;
    std::map<std::uint64_t, double> last_ts_;  // time stamp of the newest in-order report
    std::map<std::uint64_t, double> interval_; // as the sequence state had it at the newest report
    std::map<std::uint64_t, std::uint64_t> reports_;  // reports judged
    std::map<std::uint64_t, double> rate_iv_;         // the interval rates are taken over
    std::uint64_t absent_ = 0;
};
