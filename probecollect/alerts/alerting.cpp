// Alerting wired into the collector: the rules file read and read again, changes handed to the engine's queue, the destinations and the log.
#include "alerts/alerting.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "metrics.h"
#include "names.h"
#include "store/rows.h"
#include "url.h"

namespace {

// Wall clock time in seconds with its fraction. It follows the system clock and so can jump when
// that is set; ages are therefore measured on CLOCK_MONOTONIC, and this value is for stamps that
// people and other systems read.
double wall_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Fits a time into the 32 bits of a row. Both ends are tested before the cast, because casting a
// double outside the target's range is undefined: -5 gives 0, 12.9 gives 12 and 5000000000 gives
// 4294967295.
std::uint32_t seconds(double t)
{
    return t <= 0 ? 0 : t >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(std::floor(t));
}

} // namespace

// The options, the queue and the names slot are held by reference and must outlive this object.
// Nothing is read or opened until open(), and take(), start() and reload() use what open() made
// without testing for it, so they may follow only an open() that returned true.
pc_alerting::pc_alerting(const pc_options &o, pc_queue &q, bool store, const rp_probe_names_slot &names)
    : o_(o), names_(names), q_(q), store_(store)
{
}

// The deadline is already here, so a caller who wants to give the destinations time to finish
// calls stop() with a later one first.
pc_alerting::~pc_alerting()
{
    stop(std::chrono::steady_clock::now());
}

rp_probe_names_ref pc_alerting::names_in_force() const
{
    // Without -names a scope's name is an error that says there are none.
    return o_.names.empty() ? nullptr : names_.get();
}

bool pc_alerting::open(std::vector<std::string> *errs)
{
    pc_rule_set rs;
    if (!pc_rules_load(o_.rules, &rs, errs, names_in_force().get()))
        return false;
    // Counted now, since the next line moves the rules away and the closing message still needs
    // the number.
    const std::size_t n = rs.rules.size();
    alerts_ = std::make_unique<pc_alerts>(std::move(rs), o_.alerts_max);
    notify_ = std::make_unique<pc_notify>(o_.alertmanagers, o_.webhooks, o_.webhook_secret);
    std::string e;
    if (!notify_->open(&e)) {
        errs->push_back(e);
        return false;
    }
    if (!o_.state.empty()) {
        // Alerts firing before the restart go on firing: not sent again as
        // new, not resolved, and Alertmanager keeps hearing of them.
        const std::string path = o_.state + "/alerts.state";
        // A file that cannot be opened, as on a first start, is no error: the collector just
        // begins with no alerts.
        std::ifstream f(path);
        if (f) {
            std::ostringstream text;
            text << f.rdbuf();
            std::size_t taken = 0;
            timespec mono{};
            // load() turns the saved ages back into points on this process's monotonic clock, so
            // it needs both clocks as they are now.
            clock_gettime(CLOCK_MONOTONIC, &mono);
            std::vector<pc_alert> firing =
                alerts_->load(text.str(), wall_now(), static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) / 1e9,
                              &taken);
            // Named before they are seeded, so the destinations know these alerts by the labels
            // their resolves will carry. The call also fills fired_names_, where changed() looks
            // the name up when one of them resolves.
            name(firing);
            notify_->seed(firing);
            std::fprintf(stderr, "probecollect: %zu alert%s taken up from %s, %zu of them firing\n", taken,
                         taken == 1 ? "" : "s", path.c_str(), firing.size());
        }
        // Set after the load. Writing begins only with the thread that start() launches, so the
        // old file has been read by then.
        alerts_->keep_in(path);
    }
    // Both callbacks are in place before start() launches the thread that may call them.
    alerts_->on_changes([this](const std::vector<pc_alert> &c) { changed(c); });
    alerts_->on_event([this](const char *kind, const char *detail, std::uint64_t count) {
        if (!store_)
            return;
        // An event travels as a batch of one item. The text goes into fixed fields, where snprintf
        // cuts what is too long and still ends it with a null.
        std::vector<pc_item> ev(1);
        ev[0].is_event = true;
        ev[0].e.time = static_cast<std::uint32_t>(std::time(nullptr));
        std::snprintf(ev[0].e.kind, sizeof ev[0].e.kind, "%s", kind);
        std::snprintf(ev[0].e.detail, sizeof ev[0].e.detail, "%s", detail);
        ev[0].e.count = count;
        q_.push(ev);
    });
    std::fprintf(stderr, "probecollect: %zu alert rule%s from %s, at most %llu alerts tracked\n", n,
                 n == 1 ? "" : "s", o_.rules.c_str(), static_cast<unsigned long long>(o_.alerts_max));
    for (const std::string &a : o_.alertmanagers)
        std::fprintf(stderr, "probecollect: alerts go to Alertmanager at %s\n", pc_url_shown(a).c_str());
    for (const std::string &w : o_.webhooks)
        std::fprintf(stderr, "probecollect: alert changes are posted to %s%s\n", pc_url_shown(w).c_str(),
                     o_.webhook_secret.empty() ? "" : ", signed");
    return true;
}

// The destinations start before the silence checks, whose first tick may already have changes for
// them.
void pc_alerting::start()
{
    notify_->start();
    alerts_->start();
}

// Stopping the alerts joins their thread, so no tick can hand a change to destinations that are
// closing. Either pointer may still be null when open() failed or was not called.
void pc_alerting::stop(std::chrono::steady_clock::time_point deadline)
{
    if (alerts_)
        alerts_->stop();
    if (notify_)
        notify_->stop(deadline);
}

bool pc_alerting::reload()
{
    // The file is parsed into a set of its own, so one with errors never touches the rules in
    // force.
    pc_rule_set rs;
    std::vector<std::string> errs;
    if (!pc_rules_load(o_.rules, &rs, &errs, names_in_force().get())) {
        for (const std::string &e : errs)
            std::fprintf(stderr, "%s\n", e.c_str());
        const pc_alert_stats st = alerts_->stats();
        std::fprintf(stderr, "probecollect: SIGHUP: %zu error%s in %s: the %zu rules in force stay\n", errs.size(),
                     errs.size() == 1 ? "" : "s", o_.rules.c_str(), st.rules);
        reloads_failed_++;
        return false;
    }
    const std::size_t n = rs.rules.size();
    std::size_t kept = 0, added = 0, removed = 0;
    // Alerts of rules that were removed or changed resolve inside this call, so changed() has
    // already run for them when the message below is printed.
    alerts_->reload(std::move(rs), wall_now(), &kept, &added, &removed);
    std::fprintf(stderr,
                 "probecollect: SIGHUP: %zu rules from %s: %zu unchanged, %zu new or changed, %zu removed or "
                 "changed (their alerts resolve)\n",
                 n, o_.rules.c_str(), kept, added, removed);
    reloads_ok_++;
    return true;
}

// Prints at most PC_ALERT_LOG_PER_SEC lines in a second, over all calls together. With 50 changes
// in one second 20 are printed and 30 counted, and the line telling of the 30 comes with the first
// change in another second.
void pc_alerting::say(const std::vector<pc_alert> &changes)
{
    std::lock_guard<std::mutex> l(log_m_);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // Tested for a different second, not a later one, so a clock set back opens a new allowance as
    // well.
    if (now != log_second_) {
        if (log_unsaid_ > 0)
            std::fprintf(stderr, "probecollect: %llu more alert changes not shown\n",
                         static_cast<unsigned long long>(log_unsaid_));
        log_second_ = now;
        log_said_ = 0;
        log_unsaid_ = 0;
    }
    for (const pc_alert &a : changes) {
        if (log_said_ >= PC_ALERT_LOG_PER_SEC) {
            log_unsaid_++;
            continue;
        }
        log_said_++;
        std::fprintf(stderr, "probecollect: alert %s %s: %s\n", a.rule.c_str(), a.firing ? "firing" : "resolved",
                     pc_alert_summary(a).c_str());
    }
}

void pc_alerting::changed(const std::vector<pc_alert> &changes_in)
{
    // A copy, because name() writes into the alerts and the caller's list is const.
    std::vector<pc_alert> changes = changes_in;
    name(changes);
    if (store_) {
        std::vector<pc_item> items(changes.size());
        for (std::size_t i = 0; i < changes.size(); i++) {
            const pc_alert &a = changes[i];
            pc_alert_item &r = items[i].a;
            items[i].is_alert = true;
            r.time = seconds(a.time());
            r.addr = a.addr;
            r.port = a.port;
            r.firing = a.firing;
            std::snprintf(r.rule, sizeof r.rule, "%s", a.rule.c_str());
            std::snprintf(r.key, sizeof r.key, "%s", pc_alert_key_text(a).c_str());
            r.value = a.value;
            r.peak = a.peak;
            r.threshold = a.threshold;
            r.started = seconds(a.started);
        }
        // All rows of the batch go in one push, in the order the changes were made.
        q_.push(items);
    }
    notify_->push(changes);
    say(changes);
}

// Called for new changes and for the alerts taken up at start. A firing alert stores its name in
// fired_names_, and the resolve takes it out again, so the map holds entries only for alerts still
// firing.
void pc_alerting::name(std::vector<pc_alert> &changes)
{
    if (o_.names.empty())
        return;
    // An alert resolves under the name it fired with, whatever the names
    // are by then: Alertmanager tells alerts apart by their labels, and a
    // resolve with another name label would leave the firing one standing.
    // The rows keep the address alone.
    const rp_probe_names_ref names = names_.get();
    std::lock_guard<std::mutex> l(fired_m_);
    for (pc_alert &a : changes) {
        // The id must come out the same when the alert fires and when it resolves, so it is built
        // from the rule, the sender and the key and from no value or time. For an alert without a
        // key it ends in the bare bar.
        const std::string id = a.rule + "|" + rp_sender_text(a.addr, a.port) + "|" +
                               pc_alert_key_text(a);
        const auto it = fired_names_.find(id);
        if (a.firing) {
            a.name = pc_probe_name(*names, a.addr, a.port);
            fired_names_[id] = a.name;
        } else if (it != fired_names_.end()) {
            a.name = it->second;
            fired_names_.erase(it);
        } else {
            a.name = pc_probe_name(*names, a.addr, a.port);
        }
    }
}

void pc_alerting::metrics_text(std::string &out) const
{
    // One snapshot serves all the alert figures below, so the counts by rule and the totals belong
    // to the same moment.
    const pc_alert_stats s = alerts_->stats();
    pc_metric_head(out, "probecollect_alert_rules", "gauge", "Alert rules in force.");
    pc_metric_line(out, "probecollect_alert_rules", s.rules);
    pc_metric_head(out, "probecollect_alerts_firing", "gauge", "Alerts firing, by rule.");
    // stats() lists each rule in force, so one with nothing firing shows as 0 and its series does
    // not vanish between alerts.
    for (const auto &[name, n] : s.firing)
        pc_metric_line(out, "probecollect_alerts_firing{rule=\"" + pc_metric_label(name) + "\"}", n);
    pc_metric_head(out, "probecollect_alerts_tracked", "gauge", "Alerts tracked: firing, or on their way to it.");
    pc_metric_line(out, "probecollect_alerts_tracked", s.tracked);
    pc_metric_head(out, "probecollect_alerts_max", "gauge", "Alerts that may be tracked at once (-alerts-max).");
    pc_metric_line(out, "probecollect_alerts_max", alerts_->max_alerts());
    pc_metric_head(out, "probecollect_alerts_refused_total", "counter",
         "Values over a threshold that would have started a new alert past -alerts-max.");
    pc_metric_line(out, "probecollect_alerts_refused_total", s.refused);
    pc_metric_head(out, "probecollect_alert_changes_total", "counter", "Alerts that fired and that resolved.");
    pc_metric_line(out, "probecollect_alert_changes_total{state=\"firing\"}", s.fired);
    pc_metric_line(out, "probecollect_alert_changes_total{state=\"resolved\"}", s.resolved);
    pc_metric_head(out, "probecollect_alert_reports_evaluated_total", "counter", "Reports judged against the rules.");
    pc_metric_line(out, "probecollect_alert_reports_evaluated_total", s.reports);
    pc_metric_head(out, "probecollect_alert_evaluation_seconds_total", "counter",
         "Time spent judging reports and silences against the rules.");
    // Written by hand to keep the fraction: 1500000 nanoseconds become 0.001500.
    char b[96];
    std::snprintf(b, sizeof b, "probecollect_alert_evaluation_seconds_total %.6f\n",
                  static_cast<double>(s.eval_ns) / 1e9);
    out += b;
    pc_metric_head(out, "probecollect_alert_reloads_total", "counter", "Readings of the rules file on SIGHUP, by result.");
    pc_metric_line(out, "probecollect_alert_reloads_total{result=\"ok\"}", reloads_ok_);
    pc_metric_line(out, "probecollect_alert_reloads_total{result=\"failed\"}", reloads_failed_);
    pc_notify_metrics_text(notify_->stats(), out);
}
