// Alert evaluation on the stream of reports: rules indexed by what they watch, the state of each (rule, probe, key), bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alerts/rules.h"
#include "rp_addr.h"
#include "rp_datagram.h"
#include "rp_seq.h"

constexpr std::size_t PC_ALERTS_DEFAULT_MAX = 100000;  // alerts tracked at once
constexpr std::size_t PC_ALERT_HISTORY = 10000;        // changes kept in memory
constexpr std::size_t PC_ALERTS_PER_PROBE = 1000;      // alerts tracked at once for one probe
// A firing key alert whose reports have said nothing of its key for this
// many (or its clear run, if longer) resolves with "no data".
constexpr std::uint32_t PC_ALERT_NO_DATA_REPORTS = 10;
// A probe not heard for this many of its intervals (and at least
// PC_ALERT_SILENT_MIN seconds) has no data: its key alerts resolve.
constexpr double PC_ALERT_SILENT_INTERVALS = 3;
constexpr double PC_ALERT_SILENT_MIN = 3;
// A next report further than this many intervals from the one before is
// sends that failed, its number used again, not a longer interval.
constexpr double PC_ALERT_INTERVAL_SLACK = 1.5;
constexpr double PC_ALERT_GONE = 86400;     // seconds unheard after which a probe is forgotten, as the fleet does
constexpr double PC_ALERT_SAY_REFUSED = 60; // seconds between two messages about alerts not tracked, or not kept
constexpr int PC_ALERT_STATE_EVERY = 10;    // seconds between two writings of the -state file (and one at the stop)

// Puts text in place of the file at path in one step (a file of its own,
// synced, renamed over it, the directory synced); false with err.
bool pc_write_atomically(const std::string &path, const std::string &text, std::string *err);

// One alert, as it stands or as it was at a change.
struct pc_alert {
    std::string rule;
    pc_watch watch = PC_WATCH_KEY;
    rp_ip addr{};               // the probe
    std::uint16_t port = 0;
    std::string name;           // the probe's name from -names, set by whoever words the alert; "" for none
    bool has_key = false;       // false for a probe's own figures
    rp_record key{};            // type and key words
    bool firing = false;
    double threshold = 0;       // in the watch's unit
    double clear = 0;
    std::uint32_t for_n = 1;
    std::uint32_t clear_n = 1;
    double value = 0;           // firing: what made it fire; resolved: what resolved it
    double peak = 0;
    double last = 0;            // the newest value
    double started = 0;         // Unix seconds, from the report that completed for
    double ended = 0;           // 0 while firing
    double since = 0;           // the collector's wall clock when it fired
    double at = 0;              // the collector's wall clock at this change
    std::string severity;
    std::vector<std::pair<std::string, std::string>> labels;
    std::string why;            // a resolve not made by values: "rule removed", "rule changed", "no data", "gone"

    double time() const { return firing ? started : ended; }
};

// "udp:53", "host:10.0.0.1": the API's key syntax; "" without a key.
std::string pc_alert_key_text(const pc_alert &a);
// "udp 53 domain", "host 10.0.0.1": the key as the page words it; the watch's name without a key.
std::string pc_alert_label(const pc_alert &a);
// "udp 53 domain at 812 Mb/s on 10.3.0.1:40000, over 100 Mb/s for 2 reports".
std::string pc_alert_summary(const pc_alert &a);

// What the evaluation has done, for /metrics.
struct pc_alert_stats {
    std::size_t rules = 0;
    std::size_t tracked = 0;
    std::uint64_t refused = 0;      // new alerts not tracked for want of room
    std::uint64_t fired = 0;
    std::uint64_t resolved = 0;
    std::uint64_t eval_ns = 0;      // time spent evaluating reports and silence
    std::uint64_t reports = 0;      // reports evaluated
    std::vector<std::pair<std::string, std::size_t>> firing;  // per rule
};

// Changes, in the order they happened: one call at a time, in the order the
// changes were made, but outside the evaluation's lock.
using pc_alert_sink = std::function<void(const std::vector<pc_alert> &changes)>;
// Losses worth an event row: kind, detail, count.
using pc_alert_event_fn = std::function<void(const char *kind, const char *detail, std::uint64_t count)>;

class pc_alerts {
public:
    pc_alerts(pc_rule_set rules, std::size_t max_alerts);
    ~pc_alerts();
    pc_alerts(const pc_alerts &) = delete;
    pc_alerts &operator=(const pc_alerts &) = delete;

    // Set before start.
    void on_changes(pc_alert_sink fn) { sink_ = std::move(fn); }
    // The file the states are kept in, every few seconds and at the stop.
    void keep_in(std::string path) { state_file_ = std::move(path); }
    void on_event(pc_alert_event_fn fn) { event_ = std::move(fn); }

    // The receiving thread, for every good report, with the probe's state
    // after it and the seconds of its arrival on the wall clock and on the
    // monotonic clock (silence and every timeout are on the latter, which
    // no clock step moves).
    void take(const rp_ip &addr, std::uint16_t port, const rp_report &r, rp_seq_event ev, const rp_seq &s,
              double wall, double mono);
    // Silence, and losses not yet written down; the alert thread calls it every second.
    void tick(double wall, double mono);
    // The thread that calls tick.
    void start();
    void stop();

    // Puts rules in force: alerts of rules whose name and meaning are the
    // same keep their state, those of removed or changed rules resolve.
    void reload(pc_rule_set rules, double wall, std::size_t *kept, std::size_t *added, std::size_t *removed);

    // Firing alerts, of one probe when all is false.
    std::vector<pc_alert> firing(bool all, const rp_ip &addr, std::uint16_t port) const;
    // The newest changes, oldest first.
    std::vector<pc_alert> history() const;
    // Severity and labels of a rule in force, for rows read back from the engine.
    bool rule_info(const std::string &name, std::string *severity,
                   std::vector<std::pair<std::string, std::string>> *labels, pc_watch *watch) const;
    pc_alert_stats stats() const;
    std::size_t max_alerts() const { return max_; }

    // The states (firing alerts and runs) and their probes' silence as text,
    // one line each; load takes them up under the rules in force, those of
    // rules gone or changed left out, and returns the firing alerts taken.
    std::string save(double wall, double mono) const;
    std::vector<pc_alert> load(const std::string &text, double wall, double mono, std::size_t *taken);

private:
    struct skey {
        std::uint32_t rule;
        std::uint32_t type;  // 0: a probe's own figure
        rp_peer probe;
        std::uint32_t id[4];
        bool operator==(const skey &o) const;
    };
    struct skey_hash {
        std::size_t operator()(const skey &k) const;
    };
    struct state {
        bool firing = false;
        std::uint32_t run = 0;    // reports in a row towards firing, or towards resolving while firing
        std::uint64_t seen = 0;   // the probe's report in which the key was last present
        double value = 0;
        double peak = 0;
        double last = 0;
        double started = 0;
        double since = 0;         // the collector's wall clock when it fired
    };
    struct probe_rt {
        std::uint64_t gen = 0;                  // rules generation the lists below were made for
        std::vector<bool> applies;              // by rule index
        std::vector<std::uint32_t> own;         // packets, drops, restart rules that apply
        std::vector<std::uint32_t> silent;      // silent rules that apply
        std::vector<skey> active;               // key alerts held, for the absence check
        std::uint32_t own_held = 0;             // alerts of its own figures held
        std::uint64_t reports = 0;              // reports evaluated
        double heard = 0;                       // wall clock of the newest good report
        double heard_mono = 0;                  // the same on the monotonic clock
        double interval = 0;                    // as its sequence state had it then
        double last_ts = 0;                     // time stamp of the newest in-order report
        double rate_interval = 0;               // the interval rates are taken over
        bool silent_firing = false;
    };
    struct prefix_ent {
        std::uint32_t w[4];  // the prefix's words
        int len;
        std::uint32_t rule;
    };
    struct prefix_len_group {
        int len;
        std::size_t begin;
        std::size_t end;
    };

    void index_rules();
    void refresh(probe_rt &p, const rp_peer &probe);
    state *find_or_make(probe_rt &p, const skey &k, double value, const pc_rule &r, bool *made);
    void judge(const skey &k, state &st, double value, double ts, bool *erase);
    void erase_state(probe_rt &p, const skey &k);
    // Room for one more state of probe p, made by dropping the oldest run
    // towards firing when the table is full; false, counted, when none.
    bool room(const probe_rt &p);
    // Resolves the key alerts of p with why and drops its key states.
    void drop_keys(probe_rt &p, double ts, const char *why);
    // Forgets a probe: every alert of it resolves with "gone".
    void forget(const rp_peer &probe, double ts);
    void key_value(probe_rt &p, const rp_peer &probe, std::uint32_t rule, const rp_record &rec, double value,
                   double ts);
    // The alert as the state stands; emit then sets what the change itself gives.
    pc_alert describe(const skey &k, const state &st) const;
    void emit(const skey &k, const state &st, bool firing, double value, double ts, const char *why);
    // Hands the changes made under l to the history and the sink, in order:
    // the next holder of the lock hands its own over only after these.
    void hand_over(std::unique_lock<std::mutex> &l);
    void run();
    void write_state();

    std::size_t max_;
    mutable std::mutex m_;  // rules, indexes, states and probes
    std::vector<pc_rule> rules_;
    std::vector<std::size_t> firing_per_rule_;
    std::uint64_t gen_ = 1;
    std::unordered_map<skey, std::vector<std::uint32_t>, skey_hash> key_index_;  // type and words: KEY rules
    std::vector<std::vector<std::uint32_t>> type_index_;                         // type code: TYPE rules
    std::vector<prefix_ent> prefix4_, prefix6_;  // sorted by length, then words
    std::vector<prefix_len_group> lens4_, lens6_;
    bool any_key_rules_ = false;
    // The lowest threshold of the KEY rules of each type, of all prefix rules
    // of v4 and of v6: below them, a probe holding no alert has nothing to look up.
    std::vector<double> key_floor_;
    double prefix4_floor_ = 0;
    double prefix6_floor_ = 0;
    std::unordered_map<skey, state, skey_hash> states_;
    std::unordered_map<rp_peer, probe_rt> probes_;
    std::unordered_map<rp_peer, std::vector<std::uint16_t>> ports_;  // by address (port 0): the probes' ports
    std::deque<skey> runs_;  // states made, oldest first: the runs a full table drops first (stale ones skipped)
    std::vector<pc_alert> pending_;  // changes made under the lock, handed on after it
    double now_ = 0;                 // the collector's wall clock of the change being made
    std::mutex out_m_;               // taken under m_ and held while changes are handed on

    std::uint64_t refused_ = 0;
    std::uint64_t refused_unreported_ = 0;
    std::uint64_t refused_unsaid_ = 0;
    double refused_said_ = -1e300;  // monotonic seconds of the last message
    std::uint64_t fired_ = 0;
    std::uint64_t resolved_ = 0;
    std::atomic<std::uint64_t> eval_ns_{0};
    std::atomic<std::uint64_t> evaluated_{0};

    mutable std::mutex hm_;  // the history alone, so readers of it never hold up evaluation
    std::deque<pc_alert> history_;

    std::string state_file_;
    double state_said_ = -1e300;  // monotonic seconds of the last message about it
    pc_alert_sink sink_;
    pc_alert_event_fn event_;
    std::thread t_;
    std::mutex tm_;
    std::condition_variable tcv_;
    bool stop_ = false;
};
