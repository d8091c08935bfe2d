// probecollect: receives the reports of many probes and stores them in the engine.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <memory>
#include <string>

#include "alerts/alerting.h"
#include "web/api.h"
#include "web/history.h"
#include "http/server.h"
#include "http/listen.h"
#include "metrics.h"
#include "names.h"
#include "options.h"
#include "store/queue.h"
#include "receive/receiver.h"
#include "receive/trust.h"
#include "store/clickhouse.h"
#include "store/schema.h"
#include "store/spill.h"
#include "store/spool.h"
#include "web/page.h"
#include "web/query.h"
#include "store/writer.h"
#include "url.h"
#include "rp_resolve.h"

namespace {

// The whole of a stop, flush included, stays within this.
constexpr auto FLUSH_TIME = std::chrono::seconds(4);

// Builds the collector from its options, runs it until a signal and shuts it down in order. The
// parts are locals of main that refer to one another by address, so the order of declaration is
// also the order of lifetime. The queue links the receiver and the alerting to the writer and the
// spill, while a callback hands reports to the history and the alerts. Everything is opened before
// the main threads of work are started, and a failed opening ends the program with status 1.
// SIGHUP reads files again; SIGINT or SIGTERM begins the stop.
int die(const std::string &msg)
{
    std::fprintf(stderr, "probecollect: %s\n", msg.c_str());
    return 1;
}

// Every secret comes from a file an option names; a password written into a
// URL on the command line still works, but anyone on the machine reads it
// in the process list, which is said once for each. False with err.
bool take_secrets(pc_options &o, std::string *err)
{
    // Points into the options, so that a URL given a password is rewritten in place and later
    // users of the options see the full one.
    struct url_secret {
        const char *option;
        std::string *file;
        std::vector<std::string *> urls;
    };
    std::vector<url_secret> all;
    all.push_back({"-clickhouse", &o.clickhouse_password_file, {}});
    if (!o.clickhouse.empty())
        all.back().urls.push_back(&o.clickhouse);
    all.push_back({"-alertmanager", &o.alertmanager_password_file, {}});
    for (std::string &u : o.alertmanagers)
        all.back().urls.push_back(&u);
    all.push_back({"-webhook", &o.webhook_password_file, {}});
    for (std::string &u : o.webhooks)
        all.back().urls.push_back(&u);
    for (url_secret &s : all) {
        std::string password;
        // One file serves all the URLs of its option. It is read even when the option has no URL,
        // so an unreadable file stops the start either way.
        if (!s.file->empty() && !pc_read_secret(*s.file, &password, err))
            return false;
        for (std::string *url : s.urls) {
            pc_url u;
            // Every URL is parsed, with or without a password file, so a malformed one is found
            // here and named by its option.
            if (!pc_url_parse(*url, 0, &u, err)) {
                *err = std::string(s.option) + " URL: " + *err;
                return false;
            }
            // A password in the URL wins over the file: the URL is left as it is, and the message
            // shows the form made by pc_url_shown.
            if (u.password_given) {
                std::fprintf(stderr,
                             "probecollect: the %s URL for %s holds a password, which every local user can read in "
                             "the process list: give it in %s-password-file instead\n",
                             s.option, pc_url_shown(u).c_str(), s.option);
                continue;
            }
            if (password.empty())
                continue;
            // A password needs a user to belong to. Without this check the file would be given and
            // there would be no name to send with it.
            if (u.user.empty()) {
                *err = std::string(s.option) + "-password-file is the password of the URL's user: name one, as in " +
                       u.scheme + "://USER@" + u.authority + "/";
                return false;
            }
            *url = pc_url_with_password(*url, password);
        }
    }
    if (!o.webhook_secret_file.empty() && !pc_read_secret(o.webhook_secret_file, &o.webhook_secret, err))
        return false;
    pc_url_set_ca_file(o.ca_file);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    pc_options o;
    char err[256];
    if (pc_parse_options(argc, argv, &o, err, sizeof err) != 0) {
        std::fprintf(stderr, "probecollect: %s\n%s", err, PC_USAGE);
        return 1;
    }
    if (o.help) {
        std::fputs(PC_USAGE, stdout);
        return 0;
    }
    {
        std::string e;
        if (!take_secrets(o, &e))
            return die(e);
    }

    // Signals are taken by the main thread alone, in sigwait; the other
    // threads are started with them blocked.
    sigset_t sigs;
    // The mask is inherited by threads at their creation, so this must stay ahead of anything that
    // may start one. sigwait also needs its signals blocked, or their default action could end the
    // process without a flush.
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Metrics and queue come first because the parts below keep using them; locals are destroyed
    // in reverse, so these two go last.
    pc_metrics m;
    pc_queue q(o.queue_rows);
    const bool store = !o.clickhouse.empty();
    if (!o.spool.empty() && !store)
        return die("-spool keeps rows for the engine: it needs -clickhouse");
    std::unique_ptr<pc_spool> spool;
    if (!o.spool.empty()) {
        spool = std::make_unique<pc_spool>(o.spool, o.spool_size);
        // Damage found in the spool is written down in events like any other loss.
        spool->on_corrupt([&q](const std::string &detail) {
            // The damage travels as a batch of one event through the same queue as other rows. The
            // callback is set before open, so it is in place for whatever open finds. snprintf
            // cuts a detail that is too long for its field.
            std::vector<pc_item> ev(1);
            ev[0].is_event = true;
            ev[0].e.time = static_cast<std::uint32_t>(std::time(nullptr));
            std::snprintf(ev[0].e.kind, sizeof ev[0].e.kind, "spool_corrupt");
            std::snprintf(ev[0].e.detail, sizeof ev[0].e.detail, "%s", detail.c_str());
            ev[0].e.count = 1;
            q.push(ev);
        });
        std::string e;
        if (!spool->open(&e))
            return die(e);
    }
    // The spill's callback reads w through a reference, so w is declared first and outlives the
    // spill. Both stay null without an engine, and the code below tests for that.
    std::unique_ptr<pc_writer> w;
    std::unique_ptr<pc_spill> spill;
    if (store) {
        pc_writer_config wc{o.clickhouse, pc_schema{o.database, o.cluster}, o.queue_rows, o.retain_days, o.writers,
                            spool.get()};
        w = std::make_unique<pc_writer>(wc, q, m);
        std::string e;
        if (!w->open(&e))
            return die(e);
        // The spill needs both an engine and a spool. The last size is held to the queue's own:
        // with room for fewer than PC_BATCH_ROWS rows, a full batch could not gather there.
        if (spool)
            spill = std::make_unique<pc_spill>(q, *spool, o.queue_rows, std::min<std::size_t>(o.queue_rows, PC_BATCH_ROWS),
                                               [&w] { return w->engine_away(); });
    }
    // A names or rules file with errors stops the start, every error said;
    // the names first, as rules may name probes.
    pc_names names(o.names);
    {
        std::vector<std::string> errs;
        if (!names.open(&errs)) {
            for (const std::string &er : errs)
                std::fprintf(stderr, "%s\n", er.c_str());
            return die("the names file " + o.names + " has " + std::to_string(errs.size()) +
                       (errs.size() == 1 ? " error" : " errors"));
        }
    }
    // The keys after the names, as a key's senders may name probes.
    pc_trust trust(o.keys);
    {
        std::vector<std::string> errs;
        // A null pointer tells the trust that no names file was given, as opposed to one that is
        // merely empty.
        if (!trust.open(names.given() ? names.slot().get().get() : nullptr, &errs)) {
            for (const std::string &er : errs)
                std::fprintf(stderr, "%s\n", er.c_str());
            return die("the keys file " + o.keys + " has " + std::to_string(errs.size()) +
                       (errs.size() == 1 ? " error" : " errors"));
        }
    }
    std::unique_ptr<pc_alerting> alerting;
    if (!o.rules.empty()) {
        // The alerting gets the slot rather than the names of this moment, since SIGHUP may read
        // the names file again.
        alerting = std::make_unique<pc_alerting>(o, q, store, names.slot());
        std::vector<std::string> errs;
        if (!alerting->open(&errs)) {
            for (const std::string &er : errs)
                std::fprintf(stderr, "%s\n", er.c_str());
            return die("the rules file " + o.rules + " has " + std::to_string(errs.size()) +
                       (errs.size() == 1 ? " error" : " errors"));
        }
    }
    pc_receiver rx(o, q, m, store);
    // Both are handed over by address and must outlive the receiver, which their place above it
    // ensures.
    rx.trust(&trust, &names.slot());
    if (trust.given() && store) {
        // What the store holds is taken already: a report sent again after
        // this start is a replay like any other.
        pc_clickhouse ch;
        // An engine URL that cannot be opened stops the start, while a failed query below only
        // gives a message and the receiver goes on without the stored epochs.
        std::string ce;
        if (!ch.open(o.clickhouse, &ce))
            return die(ce);
        ch.timeouts(5, 30);
        const pc_ch_result r = ch.query(pc_epochs_sql(pc_schema{o.database, o.cluster}));
        if (r.ok)
            std::fprintf(stderr, "probecollect: the store knows the epochs of %zu keys and probes\n",
                         rx.seed_replay(r.body));
        else if (r.status == 404 && (r.body.find("Code: 60,") != std::string::npos ||
                                     r.body.find("Code: 81,") != std::string::npos))
            std::fprintf(stderr, "probecollect: the store holds no signed reports yet\n"); // no such table or database
        else
            std::fprintf(stderr,
                         "probecollect: warning: the engine did not say which signed reports it holds (%s): "
                         "a report stored before this start and sent again may be taken again\n",
                         (r.error.empty() ? r.body.substr(0, 200) : r.error).c_str());
    }
    // Without an engine the page's charts come from memory, so only then
    // does each probe keep a ring of its recent reports.
    pc_history hist(store ? 0 : PC_RING_REPORTS);
    // Two clocks are read on purpose. The history gets the wall time; the alerts get that and the
    // monotonic time, which does not jump when the system clock is set.
    rx.on_report([&hist, &alerting](const rp_ip &addr, std::uint16_t port, const rp_report &r, rp_seq_event ev,
                                    const rp_seq &s, std::uint64_t bad) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const double wall = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        hist.take(addr, port, r, ev, s, bad, wall);
        if (alerting) {
            clock_gettime(CLOCK_MONOTONIC, &ts);
            alerting->take(addr, port, r, ev, s, wall,
                           static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
        }
    });
    pc_api_config ac;
    ac.clickhouse = o.clickhouse;
    ac.schema = pc_schema{o.database, o.cluster};
    ac.alerts = alerting ? &alerting->alerts() : nullptr;
    ac.names = &names.slot();
    if (o.resolve) {
        // The resolver is started only when asked for, and the same option decides on
        // rp_resolve_abandon at the end. Without it ac.resolve stays unset.
        rp_resolve_start(nullptr);
        ac.resolve = [](const rp_record &rec, char *buf, std::size_t n) { return rp_resolve_host(rec, buf, n); };
    }
    const pc_api api(ac, hist);
    const pc_web page(PC_CHARTJS_PATH);
    std::string e;
    if (rx.open(&e) < 0)
        return die(e);

    std::unique_ptr<pc_http> http;
    if (!o.http_host.empty()) {
        pc_http_sources src;
        // These callbacks hold references to locals of main and look at them at each call. That is
        // why http is tested inside: the pointer is still null when the callback is made, and is
        // set just after.
        src.metrics = [&](std::string &out) {
            pc_metrics_text(m, q.dropped_rows(), q.held_rows(), rx.probes(), out);
            if (spool)
                pc_spool_metrics_text(spool->stats(), out);
            rx.probe_metrics(out);
            if (alerting)
                alerting->metrics_text(out);
            names.metrics_text(out);
            pc_metric_head(out, "probecollect_http_auth_failures_total", "counter",
                           "Requests to the web server refused for a wrong user or password.");
            pc_metric_line(out, "probecollect_http_auth_failures_total", "", http ? http->auth_failures() : 0);
            trust.metrics_text(out);
        };
        src.engine_ok = [&] { return !store || m.engine_up.load(); };
        src.engine_state = [&]() -> std::string {
            if (!store)
                return "ok: receiving, no engine configured";
            return m.engine_up ? "ok: the engine answers" : "the engine does not answer";
        };
        src.web = [&](const std::string &path, const std::multimap<std::string, std::string> &params,
                      const pc_http_clock::time_point *until, pc_http_reply *out) {
            // The API has the first word on a path, and only what it does not know goes to the
            // page. PC_WEB_NONE from both means that neither has an answer.
            const pc_web_verdict v = api.answer(path, params, until, out);
            if (v != PC_WEB_NONE)
                return v;
            return page.answer(path, out) ? PC_WEB_ANSWERED : PC_WEB_NONE;
        };
        src.web_threads = o.web_queries;
        src.web_seconds = PC_QUERY_SECONDS;
        http = std::make_unique<pc_http>(src, pc_http_access{o.http_names, o.web_config});
        std::vector<std::string> errs;
        if (!http->open(o.http_host, o.http_port, &errs)) {
            // Prints all errors but the last, which die prints with the program's name. Writing i
            // + 1 on the left matters: size() - 1 would wrap round on an empty list.
            for (std::size_t i = 0; i + 1 < errs.size(); i++)
                std::fprintf(stderr, "%s\n", errs[i].c_str());
            return die(errs.empty() ? std::string("cannot start the HTTP server") : errs.back());
        }
    }

    char where[128];
    rp_listen_where(o, where, sizeof where);
    std::fprintf(stderr, "probecollect: receiving on %s\n", where);
    if (http) {
        const std::string at = pc_http_where(o.http_host, o.http_port);
        const char *scheme = http->tls() ? "https" : "http";
        std::fprintf(stderr, "probecollect: web page at %s://%s/, metrics at %s://%s/metrics\n", scheme, at.c_str(),
                     scheme, at.c_str());
    }
    if (http && !page.have_charts())
        std::fprintf(stderr, "probecollect: no chart library at %s (Debian package libjs-chart.js): the page has no charts\n",
                     page.chart_path().c_str());
    if (!store)
        std::fprintf(stderr, "probecollect: no -clickhouse given: reports are checked and counted, not stored\n");

    if (spool)
        std::fprintf(stderr, "probecollect: spool in %s, at most %llu bytes\n", spool->dir().c_str(),
                     static_cast<unsigned long long>(o.spool_size));
    // Those that empty the queue start before the receiver that fills it, and the web server comes
    // last, when what it reports on is running.
    if (w)
        w->start();
    if (spill)
        spill->start();
    if (alerting)
        alerting->start();
    rx.start();
    if (http)
        http->start();

    int sig = 0;
    // Signals are handled one at a time in ordinary code, not in a handler, so a reload may
    // allocate, lock and print. A SIGINT or SIGTERM that arrives during a reload stays pending
    // until the next sigwait.
    for (;;) {
        sigwait(&sigs, &sig);
        if (sig != SIGHUP)
            break;
        // The names before the rules, whose scopes may name probes.
        if (names.given())
            names.reload();
        // Uses the names as they stand after the reload above, so a key's senders can refer to
        // probes just added.
        if (trust.given())
            trust.reload(names.given() ? names.slot().get().get() : nullptr);
        if (alerting)
            alerting->reload();
        if (http && !o.web_config.empty()) {
            std::vector<std::string> errs;
            // The errors are printed whatever the outcome; the result only decides which closing
            // message follows.
            const bool ok = http->reload(&errs);
            for (const std::string &er : errs)
                std::fprintf(stderr, "%s\n", er.c_str());
            std::fprintf(stderr, "probecollect: SIGHUP: %s %s\n", o.web_config.c_str(),
                         ok ? "read again and in force" : "has errors: what was in force stays");
        }
        if (!names.given() && !alerting && o.web_config.empty() && !trust.given())
            std::fprintf(stderr, "probecollect: SIGHUP: no -rules, -names, -keys or -web-config file to read again\n");
    }
    // Fixed once, before anything stops, so that the steps below share one allowance instead of
    // each having its own.
    const auto deadline = std::chrono::steady_clock::now() + FLUSH_TIME;
    std::fprintf(stderr, "probecollect: signal %d: storing what is held, then stopping\n", sig);
    // Producers stop before consumers: first the receiver, then the alerting, which gets one
    // second at most and less if the deadline is nearer. Closing the queue earlier would shut out
    // their last rows.
    rx.stop();
    // The last changes reach the queue before it closes.
    if (alerting)
        alerting->stop(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    q.close();
    // finish returns the rows it counts as lost. Without an engine nothing was meant to be stored,
    // so the count stays 0.
    std::uint64_t lost = w ? w->finish(deadline) : 0;
    // After the writer, so that rows it left in the queue can still go to the spool before the
    // remainder is counted as lost.
    if (spill)
        spill->finish();
    // What memory still holds: no writer took it, and no spool did.
    if (w)
        lost += q.rows();
    // Stopped only after the flush, so metrics can still be asked for meanwhile, and before main's
    // locals, which its callbacks use, are destroyed.
    if (http)
        http->stop();
    if (o.resolve)
        rp_resolve_abandon();
    if (spool) {
        // Read after the spill has finished, so the number includes what it put there during the
        // stop.
        const pc_spool_stats ss = spool->stats();
        std::fprintf(stderr, "probecollect: %llu rows are kept in the spool %s for the next start\n",
                     static_cast<unsigned long long>(ss.rows), spool->dir().c_str());
    }
    std::fprintf(stderr,
                 "probecollect: stopped: %llu rows stored, %llu rows held in memory were lost, %llu rows dropped "
                 "earlier for want of room\n",
                 static_cast<unsigned long long>(m.rows_inserted.load()), static_cast<unsigned long long>(lost),
                 static_cast<unsigned long long>(q.dropped_rows()));
    std::fflush(stderr);
    return 0;
}
