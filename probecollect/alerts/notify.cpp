// Delivery of alert changes: one thread per destination, Alertmanager's v2 API and webhooks, each with a bounded queue, retries and counts.
#include "alerts/notify.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "metrics.h"
#include "rp_senders.h"
#include "url.h"

using nlohmann::json;

namespace {

constexpr int CONNECT_TIMEOUT_S = 2;
constexpr int IO_TIMEOUT_S = 5;
constexpr auto COMPLAIN_QUIET = std::chrono::seconds(30);  // between two messages about one destination
constexpr auto NAP_SLICE = std::chrono::milliseconds(100);  // how soon a sleeping thread sees its stop

using clock_type = std::chrono::steady_clock;

double wall_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One alert's identity at a destination: rule, probe and key.
std::string alert_id(const pc_alert &a)
{
    return a.rule + "|" + rp_sender_text(a.addr, a.port) + "|" + pc_alert_key_text(a);
}

// Keeps the newest two changes of each alert, in the queue's order, and
// returns how many went. Two, not one: an alert that fired and resolved
// while its destination was away still reaches it as firing, then resolved;
// and the last change, which is the state it must end in, always stays.
std::size_t coalesce(std::deque<pc_alert> &q)
{
    std::unordered_map<std::string, int> later;  // changes of the alert seen after this one, walking back
    std::vector<bool> keep(q.size());
    for (std::size_t i = q.size(); i-- > 0;)
        keep[i] = later[alert_id(q[i])]++ < 2;
    std::deque<pc_alert> out;
    for (std::size_t i = 0; i < q.size(); i++)
        if (keep[i])
            out.push_back(std::move(q[i]));
    const std::size_t gone = q.size() - out.size();
    q.swap(out);
    return gone;
}

// One alert's changes not yet sent to Alertmanager: the newest two, sent
// one after the other, so that it hears of a firing that has since resolved.
void keep_unsent(std::vector<pc_alert> &v, pc_alert a)
{
    if (v.size() >= 2)
        v.erase(v.begin());
    v.push_back(std::move(a));
}

} // namespace

std::string pc_rfc3339(double t)
{
    const auto secs = static_cast<std::time_t>(std::floor(t));
    const int ms = std::clamp(static_cast<int>((t - std::floor(t)) * 1000), 0, 999);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char b[80];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return b;
}

std::string pc_am_body(const std::vector<pc_alert> &alerts, double now)
{
    json arr = json::array();
    // A firing alert that is not sent again ends by itself, as when the
    // collector is gone; it is sent again long before.
    const double expiry = PC_AM_EXPIRY_RESENDS * static_cast<double>(PC_AM_RESEND.count());
    for (const pc_alert &a : alerts) {
        json labels{{"alertname", a.rule}, {"probe", rp_sender_text(a.addr, a.port)}};
        if (!a.name.empty())
            labels["name"] = a.name;
        if (a.has_key)
            labels["key"] = pc_alert_key_text(a);
        if (!a.severity.empty())
            labels["severity"] = a.severity;
        for (const auto &[k, v] : a.labels)
            labels[k] = v;
        json ann{{"summary", pc_alert_summary(a)},
                 {"value", pc_watch_value_text(a.watch, a.value)},
                 {"peak", pc_watch_value_text(a.watch, a.peak)},
                 {"threshold", pc_watch_value_text(a.watch, a.threshold)},
                 {"started", pc_rfc3339(a.started)}};
        if (!a.firing)
            ann["ended"] = pc_rfc3339(a.ended);
        // Alertmanager compares these with its own clock: a probe's clock
        // ahead of it would keep a resolved alert active until then.
        const double since = a.since > 0 ? a.since : now;
        const double at = a.at > 0 ? a.at : now;
        const double ends = a.firing ? now + expiry : std::max(at, since);
        arr.push_back(json{{"labels", std::move(labels)},
                           {"annotations", std::move(ann)},
                           {"startsAt", pc_rfc3339(since)},
                           {"endsAt", pc_rfc3339(ends)}});
    }
    return arr.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string pc_webhook_signature(const std::string &key, const std::string &body)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(body.data()),
         body.size(), mac, &n);
    static const char HEX[] = "0123456789abcdef";
    std::string out = "sha256=";
    for (unsigned i = 0; i < n; i++) {
        out += HEX[mac[i] >> 4];
        out += HEX[mac[i] & 15];
    }
    return out;
}

std::string pc_webhook_body(const pc_alert &a, double now)
{
    json labels = json::object();
    for (const auto &[k, v] : a.labels)
        labels[k] = v;
    json j{{"status", a.firing ? "firing" : "resolved"},
           {"rule", a.rule},
           {"probe", rp_sender_text(a.addr, a.port)},
           {"label", pc_alert_label(a)},
           {"summary", pc_alert_summary(a)},
           {"unit", pc_watch_unit(a.watch)},
           {"value", a.value},
           {"peak", a.peak},
           {"threshold", a.threshold},
           {"started", static_cast<std::int64_t>(std::floor(a.started))},
           {"labels", std::move(labels)}};
    j["name"] = a.name.empty() ? json(nullptr) : json(a.name);
    j["key"] = a.has_key ? json(pc_alert_key_text(a)) : json(nullptr);
    j["ended"] = a.firing ? json(nullptr) : json(static_cast<std::int64_t>(std::floor(a.ended)));
    j["severity"] = a.severity.empty() ? json(nullptr) : json(a.severity);
    if (!a.why.empty())
        j["why"] = a.why;
    // So that a receiver can refuse a signed body sent again long after.
    j["sent"] = pc_rfc3339(now);
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct pc_notify::dest {
    pc_dest_kind kind;
    std::string url;
    pc_url u;
    std::string path;    // where the POST goes
    std::string where;   // scheme://host:port, for messages and /metrics
    const std::string *key = nullptr;  // signs each POST when set
    std::unique_ptr<httplib::Client> cli;
    std::thread t;

    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<pc_alert> q;
    std::vector<pc_alert> seed;  // firing before the start
    std::size_t coalesce_at = PC_NOTIFY_QUEUE;  // the length at which q is coalesced next
    bool stopping = false;
    clock_type::time_point deadline{};

    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> given_up{0};
    std::atomic<std::uint64_t> coalesced{0};
    std::atomic<std::size_t> held{0};  // taken off the queue, not yet delivered or given up

    clock_type::time_point last_msg{};
    std::uint64_t unreported = 0;

    // A 2xx answer; otherwise why, and the status (0 without an answer).
    bool post(const std::string &body, int *status, std::string *why)
    {
        httplib::Headers h;
        if (key != nullptr)
            h.emplace("X-Probecollect-Signature", pc_webhook_signature(*key, body));
        auto res = cli->Post(path.c_str(), h, body, "application/json");
        if (!res) {
            *status = 0;
            *why = httplib::to_string(res.error());
            return false;
        }
        *status = res->status;
        if (res->status / 100 == 2)
            return true;
        std::string first = res->body.substr(0, res->body.find('\n'));
        if (first.size() > 200)
            first.resize(200);
        *why = "HTTP " + std::to_string(res->status) + (first.empty() ? "" : ": " + first);
        return false;
    }

    void complain(const std::string &why, const char *then)
    {
        const auto now = clock_type::now();
        if (last_msg.time_since_epoch().count() != 0 && now - last_msg < COMPLAIN_QUIET) {
            unreported++;
            return;
        }
        if (unreported > 0)
            std::fprintf(stderr, "probecollect: alerts to %s: %s (%llu more failures not shown); %s\n",
                         where.c_str(), why.c_str(), static_cast<unsigned long long>(unreported), then);
        else
            std::fprintf(stderr, "probecollect: alerts to %s: %s; %s\n", where.c_str(), why.c_str(), then);
        last_msg = now;
        unreported = 0;
    }

    // Sleeps up to d with the lock held by l; false once a stop's deadline has passed.
    bool nap(std::unique_lock<std::mutex> &l, clock_type::duration d)
    {
        const auto until = clock_type::now() + d;
        for (;;) {
            if (stopping && clock_type::now() >= deadline)
                return false;
            const auto now = clock_type::now();
            if (now >= until)
                return true;
            cv.wait_for(l, std::min<clock_type::duration>(until - now, NAP_SLICE));
        }
    }
};

pc_notify::pc_notify(const std::vector<std::string> &alertmanagers, const std::vector<std::string> &webhooks,
                     const std::string &webhook_key)
    : webhook_key_(webhook_key)
{
    for (const std::string &a : alertmanagers) {
        dests_.push_back(std::make_unique<dest>());
        dests_.back()->kind = PC_DEST_ALERTMANAGER;
        dests_.back()->url = a;
    }
    for (const std::string &w : webhooks) {
        dests_.push_back(std::make_unique<dest>());
        dests_.back()->kind = PC_DEST_WEBHOOK;
        dests_.back()->url = w;
    }
}

pc_notify::~pc_notify()
{
    stop(clock_type::now());
}

bool pc_notify::open(std::string *err)
{
    for (auto &dp : dests_) {
        dest &d = *dp;
        if (!pc_url_parse(d.url, 0, &d.u, err)) {
            // The URL may hold a password: the message names it by its place.
            *err = (d.kind == PC_DEST_ALERTMANAGER ? "-alertmanager " : "-webhook ") + std::string("URL: ") + *err;
            return false;
        }
        d.where = pc_url_shown(d.u);
        d.path = d.u.path;
        if (d.kind == PC_DEST_ALERTMANAGER) {
            // The API lives under the URL's path, which a route prefix may make longer.
            std::string p = d.path.substr(0, d.path.find('?'));
            while (!p.empty() && p.back() == '/')
                p.pop_back();
            d.path = p + "/api/v2/alerts";
        } else if (!webhook_key_.empty()) {
            d.key = &webhook_key_;
        }
        d.cli = std::make_unique<httplib::Client>(d.u.scheme + "://" + d.u.authority);
        if (!d.cli->is_valid()) {
            *err = "cannot use " + d.where + " (https needs a build of the HTTP library with TLS)";
            return false;
        }
        // An https:// destination's certificate is checked, against -ca-file when given.
        if (!pc_url_ca_file().empty())
            d.cli->set_ca_cert_path(pc_url_ca_file().c_str());
        d.cli->set_connection_timeout(CONNECT_TIMEOUT_S, 0);
        d.cli->set_read_timeout(IO_TIMEOUT_S, 0);
        d.cli->set_write_timeout(IO_TIMEOUT_S, 0);
        d.cli->set_keep_alive(true);
        // A small POST goes out whole, not held back by the peer's delayed acknowledgement.
        d.cli->set_tcp_nodelay(true);
        if (!d.u.user.empty())
            d.cli->set_basic_auth(d.u.user.c_str(), d.u.password.c_str());
    }
    return true;
}

void pc_notify::start()
{
    for (auto &dp : dests_) {
        dest *d = dp.get();
        d->t = std::thread([this, d] { run(*d); });
    }
}

void pc_notify::stop(std::chrono::steady_clock::time_point deadline)
{
    for (auto &dp : dests_) {
        std::lock_guard<std::mutex> l(dp->m);
        if (!dp->stopping) {
            dp->stopping = true;
            dp->deadline = deadline;
        }
    }
    for (auto &dp : dests_) {
        dp->cv.notify_all();
        if (dp->t.joinable())
            dp->t.join();
    }
}

void pc_notify::seed(const std::vector<pc_alert> &firing)
{
    for (auto &dp : dests_)
        if (dp->kind == PC_DEST_ALERTMANAGER)
            dp->seed = firing;
}

void pc_notify::push(const std::vector<pc_alert> &changes)
{
    for (auto &dp : dests_) {
        dest &d = *dp;
        {
            std::lock_guard<std::mutex> l(d.m);
            for (const pc_alert &a : changes) {
                if (d.q.size() >= d.coalesce_at) {
                    d.coalesced += coalesce(d.q);
                    // Coalesced, the queue holds at most two changes of each
                    // alert; it is walked again after as many more changes
                    // as it holds at most otherwise.
                    d.coalesce_at = d.q.size() + PC_NOTIFY_QUEUE;
                }
                d.q.push_back(a);
            }
        }
        d.cv.notify_all();
    }
}

std::vector<pc_dest_stats> pc_notify::stats() const
{
    std::vector<pc_dest_stats> out;
    for (const auto &dp : dests_) {
        const dest &d = *dp;
        pc_dest_stats s;
        s.where = d.where;
        s.kind = d.kind;
        s.delivered = d.delivered;
        s.failed = d.failed;
        s.given_up = d.given_up;
        s.coalesced = d.coalesced;
        std::lock_guard<std::mutex> l(d.m);
        s.queued = d.q.size() + d.held;
        out.push_back(std::move(s));
    }
    return out;
}

void pc_notify::run(dest &d)
{
    std::unique_lock<std::mutex> l(d.m);
    if (d.kind == PC_DEST_WEBHOOK)
        run_webhook(d, l);
    else
        run_alertmanager(d, l);
    if (!d.q.empty() || d.held > 0)
        std::fprintf(stderr, "probecollect: alerts to %s: %zu changes not delivered at the stop\n", d.where.c_str(),
                     d.q.size() + d.held);
}

void pc_notify::run_webhook(dest &d, std::unique_lock<std::mutex> &l)
{
    for (;;) {
        d.cv.wait(l, [&] { return d.stopping || !d.q.empty(); });
        if (d.q.empty() || (d.stopping && clock_type::now() >= d.deadline))
            return;
        const pc_alert a = d.q.front();
        d.q.pop_front();
        if (d.q.empty())
            d.coalesce_at = PC_NOTIFY_QUEUE;
        d.held = 1;
        auto backoff = std::chrono::duration_cast<clock_type::duration>(PC_NOTIFY_BACKOFF_MIN);
        bool done = false;
        for (int t = 1; t <= PC_WEBHOOK_TRIES; t++) {
            int status = 0;
            std::string why;
            l.unlock();
            // Made again at each try, for the time of its own sending.
            const bool ok = d.post(pc_webhook_body(a, wall_now()), &status, &why);
            l.lock();
            if (ok) {
                d.delivered++;
                done = true;
                break;
            }
            d.failed++;
            // A refusal of the change itself will not turn into a yes.
            const bool refused = status >= 400 && status < 500 && status != 408 && status != 429;
            if (refused || t == PC_WEBHOOK_TRIES) {
                d.complain(why, "giving that change up");
                break;
            }
            d.complain(why, "trying again");
            if (!d.nap(l, backoff))
                break;
            backoff = std::min<clock_type::duration>(backoff * 2, PC_NOTIFY_BACKOFF_MAX);
        }
        if (!done)
            d.given_up++;
        d.held = 0;
    }
}

void pc_notify::run_alertmanager(dest &d, std::unique_lock<std::mutex> &l)
{
    // Alertmanager keeps what it is told and forgets firing alerts that are
    // not told again, so the thread holds every firing alert and what is
    // still to be sent, the newest change of each alert only.
    std::map<std::string, pc_alert> firing;
    std::map<std::string, std::vector<pc_alert>> unsent;
    for (pc_alert &a : d.seed) {
        const std::string id = alert_id(a);
        unsent[id].push_back(a);
        firing[id] = std::move(a);
    }
    d.seed.clear();
    auto next_resend = clock_type::now() + PC_AM_RESEND;
    auto retry_at = clock_type::now();
    auto backoff = std::chrono::duration_cast<clock_type::duration>(PC_NOTIFY_BACKOFF_MIN);
    bool saw_stop = false;
    for (;;) {
        while (!d.q.empty()) {
            pc_alert a = std::move(d.q.front());
            d.q.pop_front();
            const std::string id = alert_id(a);
            if (a.firing)
                firing[id] = a;
            else
                firing.erase(id);
            keep_unsent(unsent[id], std::move(a));
        }
        d.held = unsent.size();
        if (d.q.empty())
            d.coalesce_at = PC_NOTIFY_QUEUE;
        auto now = clock_type::now();
        if (d.stopping && (unsent.empty() || now >= d.deadline))
            return;
        if (now >= next_resend) {
            for (const auto &[id, a] : firing)
                if (unsent.find(id) == unsent.end())
                    unsent[id].push_back(a);
            next_resend = now + PC_AM_RESEND;
        }
        if (!unsent.empty() && now >= retry_at) {
            std::vector<pc_alert> batch;
            std::vector<std::string> ids;
            for (auto it = unsent.begin(); it != unsent.end() && batch.size() < PC_AM_BATCH; ++it) {
                ids.push_back(it->first);
                batch.push_back(it->second.front());
            }
            d.held = unsent.size();
            const std::string body = pc_am_body(batch, wall_now());
            int status = 0;
            std::string why;
            l.unlock();
            const bool ok = d.post(body, &status, &why);
            l.lock();
            const bool refused = !ok && status >= 400 && status < 500 && status != 408 && status != 429;
            if (ok || refused) {
                // Only this thread changes unsent, so the batch is still what it was.
                for (const std::string &id : ids) {
                    std::vector<pc_alert> &v = unsent[id];
                    v.erase(v.begin());
                    if (v.empty())
                        unsent.erase(id);
                }
                if (ok)
                    d.delivered += batch.size();
                else {
                    d.failed++;
                    d.given_up += batch.size();
                    d.complain(why, "Alertmanager refused those alerts: giving them up");
                }
                backoff = std::chrono::duration_cast<clock_type::duration>(PC_NOTIFY_BACKOFF_MIN);
                retry_at = clock_type::now();
            } else {
                d.failed++;
                d.complain(why, "keeping the alerts and trying again");
                retry_at = clock_type::now() + backoff;
                backoff = std::min<clock_type::duration>(backoff * 2, PC_NOTIFY_BACKOFF_MAX);
            }
            d.held = unsent.size();
            continue;
        }
        now = clock_type::now();
        auto until = next_resend;
        if (!unsent.empty())
            until = std::min(until, retry_at);
        if (d.stopping)
            until = std::min(until, d.deadline);
        d.cv.wait_until(l, until, [&] { return !d.q.empty() || (d.stopping && !saw_stop); });
        saw_stop = d.stopping;
    }
}

void pc_notify_metrics_text(const std::vector<pc_dest_stats> &s, std::string &out)
{
    struct counter {
        const char *name;
        const char *type;
        const char *help;
    };
    static constexpr counter COUNTERS[] = {
        {"probecollect_alert_deliveries_total", "counter",
         "Alerts taken by Alertmanager (each in each POST), alert changes taken by a webhook."},
        {"probecollect_alert_delivery_failures_total", "counter", "POSTs of alerts that failed."},
        {"probecollect_alert_delivery_given_up_total", "counter",
         "Alert changes given up after their tries, or refused by the receiver."},
        {"probecollect_alert_delivery_coalesced_total", "counter",
         "Alert changes a newer change of the same alert stood in for, in a full queue."},
        {"probecollect_alert_delivery_queue", "gauge", "Alert changes waiting for the destination."},
    };
    for (int c = 0; c < 5; c++) {
        pc_metric_head(out, COUNTERS[c].name, COUNTERS[c].type, COUNTERS[c].help);
        for (const pc_dest_stats &d : s) {
            const std::uint64_t v = c == 0   ? d.delivered
                                    : c == 1 ? d.failed
                                    : c == 2 ? d.given_up
                                    : c == 3 ? d.coalesced
                                             : d.queued;
            pc_metric_line(out,
                           std::string(COUNTERS[c].name) + "{destination=\"" + pc_metric_label(d.where) + "\",kind=\"" +
                               (d.kind == PC_DEST_ALERTMANAGER ? "alertmanager" : "webhook") + "\"}",
                           v);
        }
    }
}
